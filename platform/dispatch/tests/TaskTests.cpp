/*
 * Checks coroutine tasks: joining, cancelling, sleeping, sharing results, moving between executors
 * and resuming through continuations. The tests with a Harness step virtual time by hand, so tasks
 * make progress inside runUntilIdle() or runFor() and times can be compared exactly. Two tests use
 * SystemScheduler with real queues instead and wait on promises. Tasks report by writing to locals
 * of the test that they capture by reference.
 */
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/Harness.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Seconds of virtual uptime since the harness started.
double elapsed(Harness& h, UptimeTime start)
{
    return std::chrono::duration<double>(h.clocks().uptime() - start).count();
}

TEST(Task, CancellationNeverPropagatesAndJoinIgnoresTheWaitersCancellation)
{
    struct Case {
        const char* name;
        bool cancelParent;
        bool cancelChild;
    };
    const Case cases[] = {
        {"parent cancelled while joining", true, false},
        {"child cancelled", false, true},
        {"both cancelled", true, true},
        {"neither", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const UptimeTime start = h.clocks().uptime();
        TaskHandle<bool> child;
        std::optional<bool> childSlept, parentSlept;
        // Negative, so that a join that never returns can't be mistaken for one that ended at 0 s.
        double joinedAt = -1;

        auto parent = spawn(h.main(), h.scheduler(), [&]() -> Task<> {
            CurrentTask self = co_await thisTask();
            child = spawn(self.executor(), self.scheduler(), [&]() -> Task<bool> {
                childSlept = co_await sleepFor(1s);
                co_return (co_await thisTask()).isCancelled();
            });
            // Not cut short by the parent's own cancellation. In the first case the parent is
            // cancelled at 0 s, yet this returns at 1 s, and the parent's sleep below then returns
            // false at once.
            co_await child.join();
            joinedAt = elapsed(h, start);
            parentSlept = co_await sleepFor(1s);
        });
        // Brings both tasks to their waits at virtual time 0, the parent in join() and the child
        // in its sleep, so the cancellations below reach tasks that are already suspended.
        h.runUntilIdle();
        if (c.cancelParent)
            parent.cancel();
        if (c.cancelChild)
            child.cancel();
        h.runFor(5s);

        ASSERT_TRUE(parent.done());
        ASSERT_TRUE(child.done());
        EXPECT_EQ(child.get(), c.cancelChild) << "the child sees only its own flag";
        EXPECT_EQ(parent.isCancelled(), c.cancelParent);
        EXPECT_EQ(childSlept, !c.cancelChild);
        EXPECT_EQ(parentSlept, !c.cancelParent);
        // The join lasts as long as the child, whatever happened to the parent.
        EXPECT_DOUBLE_EQ(joinedAt, c.cancelChild ? 0.0 : 1.0);
    }
}

TEST(Task, SleepEndsAtItsDeadlineOrAtCancellation)
{
    enum class Cancel { never, beforeStart, during };
    struct Case {
        const char* name;
        Cancel cancel;
        bool expected;
        double wokeAt;
    };
    const Case cases[] = {
        {"runs out", Cancel::never, true, 3.0},
        {"cancelled before the sleep", Cancel::beforeStart, false, 0.0},
        {"cancelled 1.2 s into the sleep", Cancel::during, false, 1.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        const UptimeTime start = h.clocks().uptime();
        std::optional<bool> slept;
        double wokeAt = -1;
        auto task = spawn(h.main(), h.scheduler(), [&]() -> Task<> {
            slept = co_await sleepFor(3s);
            wokeAt = elapsed(h, start);
        });
        // The harness has run nothing yet, so the flag is set before the sleep is reached. The
        // sleep then can't arm its waker and ends at 0 s with false.
        if (c.cancel == Cancel::beforeStart)
            task.cancel();
        if (c.cancel == Cancel::during) {
            // Stops with 1.8 s of the sleep left. The cancelled task then resumes in the runFor()
            // below before virtual time moves on, so it notes 1.2 s.
            h.runFor(1200ms);
            task.cancel();
        }
        h.runFor(10s);
        EXPECT_EQ(slept, c.expected);
        EXPECT_DOUBLE_EQ(wokeAt, c.wokeAt);
    }
}

TEST(Task, ResultIsAwaitableManyTimesAndCarriesExceptions)
{
    Harness h;
    auto answer = spawn(h.background(), h.scheduler(), []() -> Task<int> {
        co_await sleepFor(1s);
        co_return 42;
    });
    auto failing = spawn(h.background(), h.scheduler(), []() -> Task<int> {
        co_await sleepFor(1s);
        throw std::runtime_error("no answer");
    });
    std::vector<std::string> seen;
    auto reader = [&]() -> Task<> {
        seen.push_back(std::to_string(co_await answer.result()));
        try {
            co_await failing.result();
        } catch (const std::runtime_error& e) {
            seen.push_back(e.what());
        }
    };
    spawn(h.main(), h.scheduler(), reader); // waits
    spawn(h.main(), h.scheduler(), reader); // waits
    h.runFor(2s);
    spawn(h.main(), h.scheduler(), reader); // after completion: no wait
    h.runUntilIdle();
    // The readers' entries don't interleave: when a waiter resumes with 42, the failing task has
    // ended too, so its second await has no need to wait.
    EXPECT_EQ(seen, (std::vector<std::string>{"42", "no answer", "42", "no answer", "42", "no answer"}));
    EXPECT_EQ(answer.get(), 42);
    EXPECT_THROW(failing.get(), std::runtime_error);
}

// Doubles the value, or throws CancellationError if the task is cancelled. It is awaited rather
// than spawned, so thisTask() gives it the caller's task and with it the caller's flag.
Task<int> innerStep(int value)
{
    CurrentTask self = co_await thisTask();
    self.checkCancellation();
    co_return value * 2;
}

TEST(Task, AwaitedCoroutinesRunInsideTheCallingTask)
{
    Harness h;
    std::vector<std::string> log;
    auto task = spawn(h.main(), h.scheduler(), [&]() -> Task<> {
        log.push_back(std::to_string(co_await innerStep(21)));
        co_await sleepFor(1s); // cancelled meanwhile
        try {
            co_await innerStep(1);
        } catch (const CancellationError&) {
            log.push_back("inner step saw the caller's cancellation");
        }
    });
    // Runs up to the sleep: 42 has been logged and nothing moves the clock, so it is the
    // cancellation, not the timer, that ends the sleep.
    h.runUntilIdle();
    task.cancel();
    h.runUntilIdle();
    EXPECT_EQ(log, (std::vector<std::string>{"42", "inner step saw the caller's cancellation"}));
}

TEST(Task, OnExecutorHopsAndLaterResumptionsFollow)
{
    Harness h;
    std::vector<std::string> log;
    auto where = [&] { return h.main().isCurrent() ? "main" : h.background().isCurrent() ? "background" : "elsewhere"; };
    spawn(h.main(), h.scheduler(), [&]() -> Task<> {
        log.push_back(where());
        co_await onExecutor(h.background());
        log.push_back(where());
        // The timer fires on the executor the task is on when it goes to sleep. After the hop that
        // is background, so the third entry is background again, not main, where the task was
        // spawned.
        co_await sleepFor(1s);
        log.push_back(where());
        co_await onExecutor(h.main());
        log.push_back(where());
    });
    h.runFor(2s);
    EXPECT_EQ(log, (std::vector<std::string>{"main", "background", "background", "main"}));
}

TEST(Task, ContinuationResumedFromAForeignThreadContinuesOnTheTasksExecutor)
{
    Harness h;
    std::optional<Continuation<int>> pending;
    std::optional<int> received;
    std::thread::id resumedOn;
    bool onMain = false;
    spawn(h.main(), h.scheduler(), [&]() -> Task<> {
        // Hands the continuation out and leaves the task suspended until the test resumes it by
        // hand.
        received = co_await withContinuation<int>([&](Continuation<int> c) { pending = c; });
        resumedOn = std::this_thread::get_id();
        onMain = h.main().isCurrent();
    });
    h.runUntilIdle();
    ASSERT_TRUE(pending);
    // After join() the call to resume() is complete, but it has only queued the task's next step.
    // This thread runs that step through the harness, which is why received is still empty here
    // and resumedOn is later this thread.
    std::thread([&] { pending->resume(7); }).join();
    EXPECT_FALSE(received) << "the resumption waits for the task's executor";
    h.runUntilIdle();
    EXPECT_EQ(received, 7);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
    EXPECT_TRUE(onMain);
}

TEST(Task, ContinuationOnARealQueueResumesOnThatQueue)
{
    SerialQueue queue("test.continuation");
    SystemScheduler scheduler;
    std::promise<Continuation<void>> handedOver;
    std::promise<bool> finished;
    auto task = spawn(queue, scheduler, [&]() -> Task<> {
        co_await withContinuation<void>([&](Continuation<void> c) { handedOver.set_value(c); });
        finished.set_value(queue.isCurrent());
    });
    // The capture is evaluated on the test's thread and blocks until the task has handed its
    // continuation over. That happens inside the callback, so resume() may arrive before the
    // callback has returned.
    std::thread foreign([c = handedOver.get_future().get()] { c.resume(); });
    EXPECT_TRUE(finished.get_future().get());
    foreign.join();
    // The task sets finished before its coroutine ends. Draining waits for the queue item still
    // running it, after which done() must be true.
    queue.drain();
    EXPECT_TRUE(task.done());
}

TEST(Task, ContinuationThrowsIntoTheTask)
{
    Harness h;
    std::string error;
    spawn(h.main(), h.scheduler(), [&]() -> Task<> {
        try {
            // Resumed from inside the callback, before the task has been left waiting; the
            // exception must still come out of the co_await.
            co_await withContinuation<int>([](Continuation<int> c) {
                c.resumeThrowing(std::make_exception_ptr(std::runtime_error("denied")));
            });
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
    });
    h.runUntilIdle();
    EXPECT_EQ(error, "denied");
}

TEST(TaskDeathTest, SecondResumeOfAContinuationIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            Harness h;
            std::optional<Continuation<void>> pending;
            spawn(h.main(), h.scheduler(), [&]() -> Task<> {
                co_await withContinuation<void>([&](Continuation<void> c) { pending = c; });
            });
            h.runUntilIdle();
            pending->resume();
            pending->resume();
        },
        "resumed more than once");
}

// Many tasks on a real pool, each cancelled from a foreign thread at an
// arbitrary moment of its sleep: each ends exactly once, either way.
TEST(Task, CancellingRealSleepsFromForeignThreadsEndsEachSleepOnce)
{
    constexpr int kTasks = 64;
    std::vector<std::promise<bool>> ended(kTasks);
    // Destroyed in reverse: timers stop first, then the pool finishes its work.
    ConcurrentQueue pool(3);
    SystemScheduler scheduler;
    std::vector<TaskHandle<>> tasks;
    for (int i = 0; i < kTasks; ++i)
        tasks.push_back(spawn(pool, scheduler, [&ended, i]() -> Task<> {
            // Sleeps last 0 to 350 microseconds in steps of 50, so a cancellation can land before,
            // during or after one. Both outcomes are accepted; the test needs only that each sleep
            // ends.
            ended[i].set_value(co_await sleepFor(std::chrono::microseconds(50 * (i % 8))));
        }));
    std::thread canceller([&] {
        for (auto& t : tasks)
            t.cancel();
    });
    canceller.join();
    for (auto& e : ended)
        e.get_future().get(); // a double resumption would throw or crash
}

} // namespace
} // namespace platform
