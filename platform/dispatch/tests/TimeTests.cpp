/*
 * Checks the clocks, the two schedulers and tasks that sleep on them. The virtual tests move time
 * by hand and can name the moment of a firing; SystemScheduler's tests run in real time, so they
 * check order, count or arrival instead. Firing a timer posts its work to the executor given with
 * it, and running that work is a separate step, which several tests rely on.
 */
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Harness.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClocks, EachMoveShiftsOnlyItsClocks)
{
    struct Case {
        const char* name;
        void (VirtualClocks::*move)(Duration);
        Duration by;
        Duration wall, continuous, uptime;
    };
    const Case cases[] = {
        {"advance", &VirtualClocks::advance, 5s, 5s, 5s, 5s},
        {"systemSleep", &VirtualClocks::systemSleep, 8h, 8h, 8h, 0s},
        {"jumpWall forward", &VirtualClocks::jumpWall, 1h, 1h, 0s, 0s},
        {"jumpWall back", &VirtualClocks::jumpWall, -1h, -1h, 0s, 0s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClocks clocks;
        const auto wall = clocks.wall();
        const auto continuous = clocks.continuous();
        const auto uptime = clocks.uptime();
        (clocks.*c.move)(c.by);
        EXPECT_EQ(clocks.wall() - wall, c.wall);
        EXPECT_EQ(clocks.continuous() - continuous, c.continuous);
        EXPECT_EQ(clocks.uptime() - uptime, c.uptime);
    }
}

TEST(SystemClocks, ContinuousCountsAtLeastAsMuchAsUptime)
{
    SystemClocks clocks;
    const auto uptime = clocks.uptime();
    // Read after uptime on purpose: time passing between the two reads can then only add to the
    // continuous side of the comparison.
    const auto continuous = clocks.continuous();
    EXPECT_GE(continuous.time_since_epoch(), uptime.time_since_epoch());
    EXPECT_GE(clocks.uptime(), uptime);
}

TEST(VirtualScheduler, TimersFireInDeadlineOrderThenInsertionOrder)
{
    Harness h;
    std::string fired;
    // Given out of order, with two ties: a before b at 1 s and c before d at 2 s show insertion
    // order. The 10 s timer must stay silent, as the test ends at 7 s.
    const std::pair<Duration, char> timers[] = {
        {3s, 'e'}, {1s, 'a'}, {2s, 'c'}, {1s, 'b'}, {2s, 'd'}, {0s, '0'}, {10s, 'x'},
    };
    for (auto [delay, name] : timers)
        h.scheduler().after(delay, h.main(), [&fired, name = name] { fired += name; });
    h.runUntilIdle();
    EXPECT_EQ(fired, "0");
    h.runFor(1999ms);
    EXPECT_EQ(fired, "0ab");
    h.runFor(1ms);
    EXPECT_EQ(fired, "0abcd");
    h.runFor(5s);
    EXPECT_EQ(fired, "0abcde");
}

TEST(VirtualScheduler, RepeatingTimerKeepsItsGridAndStopsWhenCancelled)
{
    Harness h;
    const UptimeTime start = h.clocks().uptime();
    std::vector<Duration> firings;
    Cancellation timer = h.scheduler().every(2s, h.main(), [&] { firings.push_back(h.clocks().uptime() - start); });
    h.runFor(7s);
    EXPECT_EQ(firings, (std::vector<Duration>{2s, 4s, 6s}));
    // At 7 s the next firing, due at 8 s, is still ahead; cancelling must drop it and those after
    // it.
    timer.cancel();
    h.runFor(10s);
    EXPECT_EQ(firings.size(), 3u);
}

TEST(VirtualScheduler, CancelSkipsAFiringAlreadyPosted)
{
    Harness h;
    bool ran = false;
    Cancellation timer = h.scheduler().after(1s, h.main(), [&] { ran = true; });
    h.clocks().advance(1s);
    // Called directly rather than through runFor(), so the firing is posted to the main executor
    // but not yet run. The cancellation falls in that gap.
    h.scheduler().fireDue();
    EXPECT_EQ(h.main().pending(), 1u);
    timer.cancel();
    h.runUntilIdle();
    EXPECT_FALSE(ran);
    EXPECT_TRUE(timer.isCancelled());
}

TEST(VirtualScheduler, SystemSleepDoesNotRunUptimeTimers)
{
    Harness h;
    bool fired = false;
    h.scheduler().after(5s, h.main(), [&] { fired = true; });
    // Moves the wall and continuous clocks by an hour but leaves uptime alone, so all 5 s of the
    // timer are still to go.
    h.clocks().systemSleep(1h);
    h.runUntilIdle();
    EXPECT_FALSE(fired);
    h.runFor(5s);
    EXPECT_TRUE(fired);
}

// A continuous deadline counts time asleep: one the machine slept through
// fires at the first look after waking; awake, it fires when reached.
TEST(VirtualScheduler, ContinuousDeadlinesCountTimeAsleep)
{
    Harness h;
    std::vector<std::string> fired;
    const ContinuousTime start = h.clocks().continuous();
    h.scheduler().atContinuous(start + 45s, h.main(), [&] { fired.push_back("slept through"); });
    h.scheduler().atContinuous(start + 2h, h.main(), [&] { fired.push_back("awake"); });
    h.scheduler().atContinuous(start + 3h, h.main(), [&] { fired.push_back("cancelled"); }).cancel();
    h.runFor(10s);
    EXPECT_TRUE(fired.empty());
    // Continuous time is now start + 1 h 10 s, past the 45 s deadline but short of 2 h. The
    // remaining 59 min 50 s pass inside the runFor(3h) below.
    h.clocks().systemSleep(1h);
    h.runUntilIdle();
    EXPECT_EQ(fired, std::vector<std::string>{"slept through"});
    const UptimeTime before = h.clocks().uptime();
    h.runFor(3h);
    EXPECT_EQ(fired, (std::vector<std::string>{"slept through", "awake"}));
    EXPECT_EQ(h.clocks().uptime() - before, Duration(3h)) << "runFor went on to its end";
}

TEST(Task, SleepUntilAContinuousTimeEndsEarlyWhenCancelled)
{
    Harness h;
    std::vector<bool> outcomes;
    auto sleeper = [&](Duration d) {
        return spawn(h.main(), h.scheduler(), [&, until = h.clocks().continuous() + d]() -> Task<void> {
            outcomes.push_back(co_await sleepUntil(until));
        });
    };
    sleeper(30s);
    auto cancelled = sleeper(60s);
    h.runFor(1s);
    // Continuous time reaches 41 s, past the 30 s deadline but short of 60 s, so only the first
    // sleeper has an outcome.
    h.clocks().systemSleep(40s);
    h.runUntilIdle();
    EXPECT_EQ(outcomes, std::vector<bool>{true});
    cancelled.cancel();
    h.runUntilIdle();
    EXPECT_EQ(outcomes, (std::vector<bool>{true, false}));
}

TEST(SystemScheduler, FiresAContinuousDeadline)
{
    ConcurrentQueue pool(1);
    SystemScheduler scheduler;
    std::promise<void> fired;
    scheduler.atContinuous(ContinuousClock::now() + 20ms, pool, [&] { fired.set_value(); });
    EXPECT_EQ(fired.get_future().wait_for(30s), std::future_status::ready);
}

// Half an hour of a watchdog-like 2-second loop and a 2-second timer.
TEST(Harness, ThirtyMinutesOfTwoSecondTimersOnVirtualTime)
{
    Harness h;
    int ticks = 0, loops = 0;
    h.scheduler().every(2s, h.main(), [&] { ++ticks; });
    auto loop = spawn(h.main(), h.scheduler(), [&]() -> Task<> {
        // Each sleep starts when the last one ends and no virtual time passes in between, so the
        // loop doesn't drift: 1800 s in steps of 2 s gives 900 rounds, the last at the very end of
        // the run.
        while (co_await sleepFor(2s))
            ++loops;
    });
    h.runFor(30min);
    EXPECT_EQ(ticks, 900);
    EXPECT_EQ(loops, 900);
    // The loop is suspended in its 901st sleep; cancelling makes that return false, which ends the
    // while.
    loop.cancel();
    h.runUntilIdle();
    EXPECT_TRUE(loop.done());
}

TEST(SystemScheduler, FiresOnTheExecutorInDeadlineOrder)
{
    SerialQueue queue("test.timers");
    std::string fired;
    std::promise<void> last;
    {
        SystemScheduler scheduler;
        scheduler.after(20ms, queue, [&] {
            fired += 'b';
            last.set_value();
        });
        scheduler.after(1ms, queue, [&] { fired += queue.isCurrent() ? 'a' : '?'; });
        // Due between the other two, so an x would stand between a and b if cancelling had no
        // effect.
        Cancellation never = scheduler.after(5ms, queue, [&] { fired += 'x'; });
        never.cancel();
        last.get_future().wait();
    }
    queue.drain();
    EXPECT_EQ(fired, "ab");
}

TEST(SystemScheduler, RepeatsUntilCancelled)
{
    SerialQueue queue("test.repeat");
    SystemScheduler scheduler;
    int count = 0;
    std::promise<void> third;
    Cancellation timer;
    // The timer is created from work on its own queue, so its firings, which use the handle, can't
    // run there until the handle has been assigned.
    queue.sync([&] {
        timer = scheduler.every(1ms, queue, [&] {
            if (++count == 3) {
                timer.cancel();
                third.set_value();
            }
        });
    });
    third.get_future().wait();
    queue.drain();
    EXPECT_EQ(count, 3);
}

} // namespace
} // namespace platform
