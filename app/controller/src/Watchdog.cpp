/*
 * Decides on each tick whether the audio callbacks have frozen and whether the pipeline has to be
 * reconfigured, and words the result for the log. decideWatchdogTick() works only on the counters
 * and ages its caller has gathered, and returns progress, a hold with its reason, or a verdict.
 * The checks run from top to bottom and the first match wins, so their order is part of the rules.
 * The two line builders decide nothing.
 */
#include "hushcaster/controller/Watchdog.h"

namespace hushcaster {

std::string_view watchdogHoldReasonName(WatchdogHoldReason reason)
{
    switch (reason) {
    case WatchdogHoldReason::sleeping: return "sleeping";
    case WatchdogHoldReason::tickGap: return "tickGap";
    case WatchdogHoldReason::postWakeGrace: return "postWakeGrace";
    case WatchdogHoldReason::globalPause: return "globalPause";
    case WatchdogHoldReason::notFrozenLongEnough: return "notFrozenLongEnough";
    case WatchdogHoldReason::cooldown: return "cooldown";
    }
    // Reached only by a value outside the enumeration. With no default case, compilers can warn
    // about a reason that has no name yet.
    return "";
}

WatchdogDecision decideWatchdogTick(const WatchdogTickInputs& in)
{
    using C = WatchdogConstants;
    using D = WatchdogDecision;
    // No recorded wake counts as being past the grace period.
    const bool pastWakeGrace = !in.secondsSinceWake || *in.secondsSinceWake >= C::kPostWakeGraceSeconds;
    const bool bothFrozen = in.ticksSinceRawAdvance >= C::kFrozenTicks && in.ticksSinceOutputAdvance >= C::kFrozenTicks;

    // Comes before the output check, because the output's age across a sleep or a tick gap is no
    // evidence of a freeze.
    if (in.healthyChanged && (in.sleeping || in.gap))
        return D::progress();
    // The input is healthy here, so an old output age points at the output alone. During the grace
    // period or the cooldown the same age falls through to progress.
    if (in.healthyChanged && pastWakeGrace && in.outputAgeSeconds >= C::kFrozenSeconds && in.cooldownOver)
        return D::judging(WatchdogVerdict::outputFrozen);
    if (in.healthyChanged)
        return D::progress();
    // From here on the healthy input count has not moved since the last tick.
    if (in.gap)
        return D::holding(WatchdogHoldReason::tickGap);
    // Raw callbacks that still arrive show a running device, so such a tick goes on to the checks
    // below.
    if (in.sleeping && !in.rawChanged)
        return D::holding(WatchdogHoldReason::sleeping);
    // Both sides standing still may be a pause of the whole system, so it becomes a verdict only
    // after enough awake ticks.
    if (bothFrozen && in.awakePauseTicks >= C::kGlobalPauseTicksBeforeDeadSystem && in.cooldownOver)
        return D::judging(WatchdogVerdict::deadSystem);
    // The hold carries the raised count, 0 becoming 1, and the caller has to pass it back as
    // awakePauseTicks on the next tick. It goes on rising while a cooldown delays the verdict.
    if (bothFrozen)
        return D::holding(WatchdogHoldReason::globalPause, in.awakePauseTicks + 1);
    if (!pastWakeGrace)
        return D::holding(WatchdogHoldReason::postWakeGrace);
    if (in.inputAgeSeconds < C::kFrozenSeconds)
        return D::holding(WatchdogHoldReason::notFrozenLongEnough);
    if (!in.cooldownOver)
        return D::holding(WatchdogHoldReason::cooldown);
    // Raw callbacks that stopped mean a stuck thread; if they came recently, they are arriving but
    // failing.
    if (in.ticksSinceRawAdvance >= C::kFrozenTicks)
        return D::judging(WatchdogVerdict::threadStuck);
    return D::judging(WatchdogVerdict::callbacksFailing);
}

std::string watchdogHoldLine(WatchdogHoldReason reason, bool rawChanged, bool outputChanged)
{
    return "RT input watchdog hold: " + std::string(watchdogHoldReasonName(reason)) + " (healthy frozen, raw "
        + (rawChanged ? "advancing" : "frozen") + ", output " + (outputChanged ? "advancing" : "frozen") + ")";
}

std::string watchdogVerdictLine(
    WatchdogVerdict verdict, const PipelineEngine& engine, std::int64_t outputFrozenSeconds, int pauseTicks)
{
    std::string inputSuffix;
    // The error codes are shown only when an error was counted, since without one they would say
    // nothing.
    if (engine.inputRenderErrCount() != 0 || engine.inputProcessErrCount() != 0)
        inputSuffix = " [latched errs: renderStatus=" + std::to_string(engine.lastRenderErrStatus())
            + " processCode=" + std::to_string(engine.lastProcessErrCode())
            + " renderErrs=" + std::to_string(engine.inputRenderErrCount())
            + " processErrs=" + std::to_string(engine.inputProcessErrCount()) + "]";
    std::string title = "RT input watchdog";
    std::string detail;
    switch (verdict) {
    case WatchdogVerdict::threadStuck:
        detail = "thread stuck (stalled process() / dead device; recent output = awake)" + inputSuffix;
        break;
    case WatchdogVerdict::callbacksFailing:
        detail = "callbacks firing but all failing" + inputSuffix;
        break;
    case WatchdogVerdict::outputFrozen:
        title = "RT output watchdog";
        detail = "input healthy but virtual-output callback frozen for " + std::to_string(outputFrozenSeconds) + "s";
        if (engine.outputBufferErrCount() != 0)
            detail += " [latched output errs: code=" + std::to_string(engine.lastOutputErrCode())
                + " count=" + std::to_string(engine.outputBufferErrCount()) + "]";
        break;
    case WatchdogVerdict::deadSystem:
        detail = "no callbacks on EITHER unit for " + std::to_string(pauseTicks)
            + " consecutive awake ticks — audio system dead (coreaudiod hung?)" + inputSuffix;
        break;
    }
    return title + ": " + detail + ". Reconfiguring pipeline.";
}

} // namespace hushcaster
