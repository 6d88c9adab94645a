#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DedicatedThreads.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/dispatch/Task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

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

// A hung item at the process's end: the process ends with the status given,
// after the flush, instead of waiting for the item for ever.
TEST(DedicatedThreads, AHungItemEndsTheProcessInsteadOfHangingIt)
{
    int flushed[2];
    ASSERT_EQ(::pipe(flushed), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        {
            DedicatedThreads blocking;
            blocking.post([] {
                for (;;)
                    ::pause(); // a teardown that never returns
            });
            exitNowIfBusy(blocking, 7, [&] { [[maybe_unused]] auto n = ::write(flushed[1], "f", 1); });
        }
        ::_exit(0);
    }
    ::close(flushed[1]);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    pid_t ended = 0;
    while ((ended = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    if (ended == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the process hung at its end";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);
    char mark = 0;
    EXPECT_EQ(::read(flushed[0], &mark, 1), 1) << "not flushed";
    ::close(flushed[0]);

    // Nothing running: it returns.
    DedicatedThreads idle;
    exitNowIfBusy(idle, 7, [] { FAIL() << "flushed while idle"; });
}

} // namespace
} // namespace platform
