/*
 * Checks two executors with real threads: MainExecutor's order, stop and restart, and
 * ConcurrentQueue's choice by priority and its parallelism. Work writes its results to the test's
 * locals, which are read after run() returns or the pool's destructor has joined. Latches hold
 * threads at known points, so the outcome doesn't depend on timing.
 */
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/MainExecutor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(MainExecutor, RunsPostsFromAnyThreadInOrderUntilStopped)
{
    MainExecutor main;
    static constexpr int kPerProducer = 1000;
    std::vector<int> order;
    bool current = false;
    auto produce = [&](int base) {
        for (int i = 0; i < kPerProducer; ++i)
            main.post([&, v = base + i] { order.push_back(v); });
    };
    std::thread a(produce, 0), b(produce, kPerProducer);
    a.join();
    b.join();
    main.post([&] {
        current = main.isCurrent();
        main.stop();
    });
    bool afterStop = false;
    // Posted before run() starts but behind the item that calls stop(), so it is still in the
    // queue when the loop exits.
    main.post([&] { afterStop = true; });
    main.run();

    EXPECT_TRUE(current);
    EXPECT_FALSE(main.isCurrent());
    EXPECT_FALSE(afterStop) << "stop() ends run() after the item in progress";
    ASSERT_EQ(order.size(), 2u * kPerProducer);
    // The producers may interleave freely, so each is checked alone: a's values are 0 to 999, b's
    // 1000 to 1999, and each sequence must rise. The last values start one below each range.
    int lastA = -1, lastB = kPerProducer - 1;
    for (int v : order) {
        int& last = v < kPerProducer ? lastA : lastB;
        EXPECT_GT(v, last);
        last = v;
    }
    // The leftover item runs on the next run().
    main.post([&] { main.stop(); });
    main.run();
    EXPECT_TRUE(afterStop);
}

TEST(MainExecutor, StopFromAnotherThreadEndsRun)
{
    MainExecutor main;
    std::thread stopper;
    // The stop comes from a second thread while run() may still be finishing this item or may
    // already be waiting; it must return either way.
    main.post([&] { stopper = std::thread([&] { main.stop(); }); });
    main.run();
    stopper.join();
}

TEST(ConcurrentQueue, FreeThreadTakesTheHighestPriorityFirst)
{
    std::vector<std::string> order;
    std::latch blocked(1), release(1);
    {
        ConcurrentQueue pool(1);
        pool.post([&] {
            blocked.count_down();
            release.wait();
        });
        // Until the blocker is running, a more urgent item posted later could be taken ahead of
        // it.
        blocked.wait();
        // The only thread is busy: these wait and are picked by priority.
        pool.at(Priority::background).post([&] { order.push_back("background"); });
        pool.post([&] { order.push_back("medium"); }, Priority::medium);
        pool.at(Priority::utility).post([&] { order.push_back("utility"); });
        pool.at(Priority::userInitiated).post([&] { order.push_back("userInitiated"); });
        release.count_down();
        // The destructor runs what was posted, then joins.
    }
    EXPECT_EQ(order, (std::vector<std::string>{"userInitiated", "medium", "utility", "background"}));
}

TEST(ConcurrentQueue, RunsWorkInParallelOnItsOwnThreads)
{
    std::atomic<int> onPool{0};
    std::latch bothRunning(2);
    {
        ConcurrentQueue pool(2);
        EXPECT_FALSE(pool.isCurrent());
        for (int i = 0; i < 2; ++i)
            pool.post([&] {
                onPool += pool.isCurrent() ? 1 : 0;
                bothRunning.arrive_and_wait(); // deadlocks unless two threads run at once
            });
    }
    EXPECT_EQ(onPool.load(), 2);
}

} // namespace
} // namespace platform
