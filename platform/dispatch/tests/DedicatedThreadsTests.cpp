#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DedicatedThreads.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>

namespace platform {
namespace {

using namespace std::chrono_literals;

// More blocked items than the pool has threads: the pool's timers and short
// tasks still run, because the blocking work holds threads of its own.
TEST(DedicatedThreads, BlockedWorkLeavesThePoolAndItsTimersFree)
{
    ConcurrentQueue pool(4);
    SystemScheduler scheduler;
    DedicatedThreads blocking;
    constexpr int kBlocked = 6;
    std::latch started(kBlocked);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> onOwnThread{0};
    for (int i = 0; i < kBlocked; ++i) {
        blocking.post([&, released] {
            if (blocking.isCurrent() && !pool.isCurrent())
                ++onOwnThread;
            started.count_down();
            released.wait(); // a hung engine stop
        });
    }
    started.wait();
    EXPECT_EQ(blocking.running(), std::size_t(kBlocked));

    std::promise<bool> woke;
    spawn(pool.at(Priority::utility), scheduler, [&]() -> Task<void> {
        woke.set_value(co_await sleepFor(10ms));
    });
    auto outcome = woke.get_future();
    // Generous: only a sleep that can never wake fails here.
    ASSERT_EQ(outcome.wait_for(30s), std::future_status::ready) << "the pool's sleep never woke";
    EXPECT_TRUE(outcome.get());
    EXPECT_FALSE(blocking.isCurrent());

    release.set_value();
    // The destructor waits for the released items.
}

TEST(DedicatedThreads, DestructorWaitsForEveryItem)
{
    std::atomic<int> finished{0};
    {
        DedicatedThreads blocking;
        for (int i = 0; i < 3; ++i)
            blocking.post([&] {
                std::this_thread::sleep_for(5ms);
                ++finished;
            });
    }
    EXPECT_EQ(finished.load(), 3);
}

} // namespace
} // namespace platform
