#include "platform/dispatch/Clocks.h"
#include "platform/dispatch/Task.h"
#include "platform/dispatch/VirtualScheduler.h"
#include "platform/dispatch/WorkExecutors.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The application's wiring: with as many blocking items queued as the pool
// has threads (an upload and an update feed read that hang), a 2-s deadline
// sleeping on the short-work executor still wakes at 2 s.
TEST(WorkExecutors, ADeadlineFiresOnTimeWhileBlockingItemsAreQueued)
{
    VirtualClocks clocks;
    VirtualScheduler scheduler(clocks);
    std::promise<bool> woke;
    WorkExecutors executors(2);

    spawn(executors.shortWork(), scheduler, [&]() -> Task<void> { woke.set_value(co_await sleepFor(2s)); });
    // Generous bounds: only work that can never run fails them.
    const auto bound = std::chrono::steady_clock::now() + 30s;
    while (!scheduler.nextDeadline() && std::chrono::steady_clock::now() < bound)
        std::this_thread::yield();
    ASSERT_TRUE(scheduler.nextDeadline()) << "the deadline never started sleeping";

    constexpr int kBlocked = 2;
    std::latch started(kBlocked);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    for (int i = 0; i < kBlocked; ++i)
        executors.blocking().post([&started, released] {
            started.count_down();
            released.wait();
        });
    started.wait();

    clocks.advance(2s);
    scheduler.fireDue();
    auto outcome = woke.get_future();
    const bool fired = outcome.wait_for(30s) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(fired) << "the deadline waited for the blocking work";
    EXPECT_TRUE(outcome.get());
}

} // namespace
} // namespace platform
