#pragma once

// The real-time watchdog's judgement of one tick, as a pure function of
// what the tick observed, so the rule table can be tested on its own.
// AppState's watchdog loop gathers the inputs and acts on the decision.

#include "hushcaster/engine/PipelineEngine.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hushcaster {

// Why a tick did not act; numbered 0 to 5 in this order.
enum class WatchdogHoldReason { sleeping, tickGap, postWakeGrace, globalPause, notFrozenLongEnough, cooldown };

std::string_view watchdogHoldReasonName(WatchdogHoldReason reason);

enum class WatchdogVerdict { threadStuck, callbacksFailing, outputFrozen, deadSystem };

struct WatchdogConstants {
    static constexpr std::chrono::seconds kPeriod{2};
    static constexpr std::chrono::seconds kTickGap{6};
    static constexpr int kTickCounterCap = 10000;
    static constexpr int kFrozenTicks = 3;
    static constexpr double kFrozenSeconds = 5;
    static constexpr double kPostWakeGraceSeconds = 10;
    static constexpr double kCooldownSeconds = 30;
    static constexpr int kGlobalPauseTicksBeforeDeadSystem = 30;
    static constexpr int kSelfHealLivenessTicks = 2;
    static constexpr double kSelfHealAfterWillSleepSeconds = 60;
};

// What one tick saw, after the tick counters were updated.
struct WatchdogTickInputs {
    bool healthyChanged = false; // healthy count differs from the last recorded progress
    bool rawChanged = false; // raw count differs from the previous tick's
    bool gap = false; // more than 6 s of continuous time since the previous tick
    bool sleeping = false;
    std::optional<double> secondsSinceWake;
    double inputAgeSeconds = 0;
    double outputAgeSeconds = 0;
    bool cooldownOver = true;
    int ticksSinceRawAdvance = 0;
    int ticksSinceOutputAdvance = 0;
    int awakePauseTicks = 0; // before this tick
};

struct WatchdogDecision {
    enum class Kind { progress, hold, verdict };
    Kind kind = Kind::progress;
    std::optional<WatchdogHoldReason> hold;
    std::optional<WatchdogVerdict> verdict;
    int awakePauseTicks = 0; // after this tick

    friend bool operator==(const WatchdogDecision&, const WatchdogDecision&) = default;
    static WatchdogDecision progress() { return {Kind::progress, std::nullopt, std::nullopt, 0}; }
    static WatchdogDecision holding(WatchdogHoldReason r, int pauses = 0) { return {Kind::hold, r, std::nullopt, pauses}; }
    static WatchdogDecision judging(WatchdogVerdict v) { return {Kind::verdict, std::nullopt, v, 0}; }
};

// The rule table: the first matching rule wins.
WatchdogDecision decideWatchdogTick(const WatchdogTickInputs& in);

// "RT input watchdog hold: <r> (healthy frozen, raw <frozen|advancing>, output <frozen|advancing>)"
std::string watchdogHoldLine(WatchdogHoldReason reason, bool rawChanged, bool outputChanged);

// "<title>: <detail>. Reconfiguring pipeline." with the latched error suffix
// read from the engine. outputFrozenSeconds and pauseTicks fill the output-
// frozen and dead-system details.
std::string watchdogVerdictLine(
    WatchdogVerdict verdict, const PipelineEngine& engine, std::int64_t outputFrozenSeconds, int pauseTicks);

} // namespace hushcaster
