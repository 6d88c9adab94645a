/*
 * Pins the watchdog's decision for one tick and the wording of its log lines, both as tables of
 * expected results. The first test starts each row from frozen(), applies the row's change and
 * compares what decideWatchdogTick() returns, so a row whose inputs fit several rules also fixes
 * which rule wins. The second passes verdicts and fake engines, with or without latched errors, to
 * the line functions and compares whole strings. Times are plain numbers in the inputs, so no
 * clock has to run.
 */
#include "hushcaster/controller/Watchdog.h"
#include "hushcaster/controller/testing/FakePipelineEngine.h"

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using D = WatchdogDecision;
using R = WatchdogHoldReason;
using V = WatchdogVerdict;

// A frozen, awake pipeline well past any wake, cooldown over: the base every
// row changes.
WatchdogTickInputs frozen()
{
    // Fields not set here keep the defaults of WatchdogTickInputs, so the rows depend on those
    // defaults too.
    WatchdogTickInputs in;
    in.inputAgeSeconds = 6;
    in.outputAgeSeconds = 6;
    // Input callbacks have stood still for 3 ticks while the output advanced on this one, which
    // gives threadStuck when a row changes nothing. Setting the output count to 3 as well turns
    // the same tick into a global pause.
    in.ticksSinceRawAdvance = 3;
    in.ticksSinceOutputAdvance = 0;
    return in;
}

TEST(WatchdogRules, FirstMatchingRuleWins)
{
    struct Case {
        const char* name;
        std::function<void(WatchdogTickInputs&)> change;
        D expected;
    };
    // Rows that set healthyChanged keep the output age of 6 s unless they change it, so they show
    // what outranks or suppresses outputFrozen. The number in a globalPause hold counts this tick
    // too: 4 earlier pauses give 5, and 30 give 31 when the cooldown blocks the deadSystem
    // verdict.
    const Case cases[] = {
        {"healthy progress", [](auto& in) { in.healthyChanged = true; in.outputAgeSeconds = 0; }, D::progress()},
        {"progress while asleep beats a frozen output",
            [](auto& in) { in.healthyChanged = true; in.sleeping = true; }, D::progress()},
        {"progress after a tick gap beats a frozen output", [](auto& in) { in.healthyChanged = true; in.gap = true; },
            D::progress()},
        {"input healthy, output frozen 5 s", [](auto& in) { in.healthyChanged = true; in.outputAgeSeconds = 5; },
            D::judging(V::outputFrozen)},
        {"output frozen 4.9 s is progress", [](auto& in) { in.healthyChanged = true; in.outputAgeSeconds = 4.9; },
            D::progress()},
        {"output frozen within 10 s of a wake is progress",
            [](auto& in) { in.healthyChanged = true; in.secondsSinceWake = 9.9; }, D::progress()},
        {"output frozen, exactly 10 s after a wake",
            [](auto& in) { in.healthyChanged = true; in.secondsSinceWake = 10; }, D::judging(V::outputFrozen)},
        {"output frozen during the cooldown is progress",
            [](auto& in) { in.healthyChanged = true; in.cooldownOver = false; }, D::progress()},
        {"a tick gap holds", [](auto& in) { in.gap = true; }, D::holding(R::tickGap)},
        {"asleep with raw frozen holds", [](auto& in) { in.sleeping = true; }, D::holding(R::sleeping)},
        {"asleep with raw advancing judges", [](auto& in) { in.sleeping = true; in.rawChanged = true; in.ticksSinceRawAdvance = 0; },
            D::judging(V::callbacksFailing)},
        {"both units frozen: a global pause", [](auto& in) { in.ticksSinceOutputAdvance = 3; in.awakePauseTicks = 4; },
            D::holding(R::globalPause, 5)},
        {"30 pauses: the audio system is dead",
            [](auto& in) { in.ticksSinceOutputAdvance = 3; in.awakePauseTicks = 30; }, D::judging(V::deadSystem)},
        {"30 pauses during the cooldown keep pausing",
            [](auto& in) { in.ticksSinceOutputAdvance = 3; in.awakePauseTicks = 30; in.cooldownOver = false; },
            D::holding(R::globalPause, 31)},
        {"within 10 s of a wake", [](auto& in) { in.secondsSinceWake = 9; }, D::holding(R::postWakeGrace)},
        {"input frozen 4.9 s", [](auto& in) { in.inputAgeSeconds = 4.9; }, D::holding(R::notFrozenLongEnough)},
        {"a verdict within 30 s of the last", [](auto& in) { in.cooldownOver = false; }, D::holding(R::cooldown)},
        {"no input callbacks for 3 ticks", [](auto&) {}, D::judging(V::threadStuck)},
        {"input callbacks firing but failing", [](auto& in) { in.ticksSinceRawAdvance = 0; in.rawChanged = true; },
            D::judging(V::callbacksFailing)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh base for each row keeps one row's changes out of the next.
        WatchdogTickInputs in = frozen();
        c.change(in);
        EXPECT_EQ(decideWatchdogTick(in), c.expected);
    }
}

TEST(WatchdogRules, LinesNameTheReasonAndTheLatchedErrors)
{
    // The first flag selects "raw advancing" or "raw frozen"; the second is false in both calls,
    // which gives "output frozen".
    EXPECT_EQ(watchdogHoldLine(R::globalPause, false, false),
        "RT input watchdog hold: globalPause (healthy frozen, raw frozen, output frozen)");
    EXPECT_EQ(watchdogHoldLine(R::postWakeGrace, true, false),
        "RT input watchdog hold: postWakeGrace (healthy frozen, raw advancing, output frozen)");

    testing::FakePipelineEngine clean;
    testing::FakePipelineEngine failing;
    // The input verdicts quote the render and process errors, outputFrozen the output ones. No
    // process error count is set, so the expected text has processCode=-1 beside processErrs=0: a
    // latched code is printed even when its count is zero.
    failing.inputRenderErrs = 4;
    failing.lastRenderErr = -10863;
    failing.lastProcessErr = -1;
    failing.outputBufferErrs = 2;
    failing.lastOutputErr = -50;
    struct Case {
        V verdict;
        const testing::FakePipelineEngine* engine;
        std::string line;
    };
    const Case cases[] = {
        {V::threadStuck, &clean,
            "RT input watchdog: thread stuck (stalled process() / dead device; recent output = awake). Reconfiguring "
            "pipeline."},
        {V::threadStuck, &failing,
            "RT input watchdog: thread stuck (stalled process() / dead device; recent output = awake) [latched errs: "
            "renderStatus=-10863 processCode=-1 renderErrs=4 processErrs=0]. Reconfiguring pipeline."},
        {V::callbacksFailing, &failing,
            "RT input watchdog: callbacks firing but all failing [latched errs: renderStatus=-10863 processCode=-1 "
            "renderErrs=4 processErrs=0]. Reconfiguring pipeline."},
        {V::outputFrozen, &clean,
            "RT output watchdog: input healthy but virtual-output callback frozen for 7s. Reconfiguring pipeline."},
        {V::outputFrozen, &failing,
            "RT output watchdog: input healthy but virtual-output callback frozen for 7s [latched output errs: code=-50 "
            "count=2]. Reconfiguring pipeline."},
        {V::deadSystem, &clean,
            "RT input watchdog: no callbacks on EITHER unit for 30 consecutive awake ticks \u2014 audio system dead "
            "(coreaudiod hung?). Reconfiguring pipeline."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // The same 7 and 30 go to each row, but only outputFrozen shows the 7 seconds and only
        // deadSystem the 30 ticks.
        EXPECT_EQ(watchdogVerdictLine(c.verdict, *c.engine, 7, 30), c.line);
    }
}

} // namespace
} // namespace hushcaster
