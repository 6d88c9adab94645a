/*
 * Checks that ManualExecutor runs nothing until told to, keeps each producer's order, and is
 * current only from inside its own work. The producers are joined before the queue is run, and the
 * items then run on the test's thread.
 */
#include "platform/dispatch/ManualExecutor.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace platform {
namespace {

TEST(ManualExecutor, RunsInPostOrderAcrossProducers)
{
    ManualExecutor executor;
    std::vector<int> order;
    static constexpr int kPerProducer = 1000;
    std::thread a([&] { for (int i = 0; i < kPerProducer; ++i) executor.post([&order, i] { order.push_back(i); }); });
    std::thread b([&] { for (int i = 0; i < kPerProducer; ++i) executor.post([&order, i] { order.push_back(kPerProducer + i); }); });
    a.join();
    b.join();
    EXPECT_EQ(executor.runUntilIdle(), 2u * kPerProducer);

    // Each producer's items keep their relative order.
    int lastA = -1, lastB = kPerProducer - 1;
    for (int v : order) {
        if (v < kPerProducer) { EXPECT_GT(v, lastA); lastA = v; }
        else { EXPECT_GT(v, lastB); lastB = v; }
    }
}

TEST(ManualExecutor, IsCurrentOnlyWhileRunningAndNeverRunsInline)
{
    ManualExecutor executor;
    bool ranInside = false, currentInside = false;
    executor.post([&] {
        currentInside = executor.isCurrent();
        // Posted from inside a running item: it must wait its turn, yet the same runUntilIdle()
        // call picks it up, because the queue is looked at again after each item.
        executor.post([&] { ranInside = true; });
        EXPECT_FALSE(ranInside);
    });
    EXPECT_FALSE(executor.isCurrent());
    executor.runUntilIdle();
    EXPECT_TRUE(currentInside);
    EXPECT_TRUE(ranInside);
    EXPECT_FALSE(executor.isCurrent());
}

} // namespace
} // namespace platform
