/*
 * Tests the clock, the work queue and the log through their public functions. The ManualSystem
 * tests move time by hand and run work on the test thread, so their results are exact. The
 * RealSystem tests use the actual clock and worker thread, and can only bound the timing.
 */
#include "platform/audio/plugin/PlugInSystem.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace platform {
namespace {

class ManualSystem : public ::testing::Test {
protected:
    // At 125/3 ns per tick, 24 ticks make a microsecond.
    void SetUp() override { PlugInSystemControl::useManual({125, 3}, 1000); }
    void TearDown() override { PlugInSystemControl::useReal(); }
};

TEST_F(ManualSystem, ClockStandsStillUntilAdvancedAndConvertsByItsTimeBase)
{
    EXPECT_EQ(hostClockNow(), 1000u);
    PlugInSystemControl::advanceClock(24);
    EXPECT_EQ(hostClockNow(), 1024u);
    EXPECT_EQ(hostClockTimeBase().numer, 125u);
    EXPECT_EQ(hostClockTicksForNanoseconds(2'000'000'000), 48'000'000u); // 24 MHz
}

TEST_F(ManualSystem, QueuedWorkRunsWhenDueInDueOrder)
{
    std::vector<int> ran;
    globalQueueAfter(1'000, [&] { ran.push_back(2); }); // 24 ticks
    globalQueueAsync([&] {
        ran.push_back(1);
        globalQueueAsync([&] { ran.push_back(3); });
    });
    globalQueueAsync([&] { ran.push_back(4); });
    // Items 1 and 4 are due at tick 1000. Item 1 posts 3 with the same due time, so it lands
    // behind 4 yet runs in this call; item 2 waits for tick 1024.
    EXPECT_EQ(PlugInSystemControl::runGlobalQueue(), 3u);
    EXPECT_EQ(ran, (std::vector<int>{1, 4, 3}));
    // Stops at tick 1023, one short of due.
    PlugInSystemControl::advanceClock(23);
    EXPECT_EQ(PlugInSystemControl::runGlobalQueue(), 0u);
    PlugInSystemControl::advanceClock(1);
    EXPECT_EQ(PlugInSystemControl::runGlobalQueue(), 1u);
    EXPECT_EQ(ran.back(), 2);
}

TEST_F(ManualSystem, FlushRunsEverythingEvenWhatIsNotDue)
{
    int ran = 0;
    globalQueueAfter(60'000'000'000, [&] { ++ran; });
    PlugInSystemControl::flushGlobalQueue();
    EXPECT_EQ(ran, 1);
    EXPECT_EQ(PlugInSystemControl::pendingGlobalWork(), 0u);
}

TEST(RealSystem, QueueRunsOnItsOwnThreadAfterTheDelay)
{
    PlugInSystemControl::useReal();
    std::atomic<int> ran{0};
    const auto start = std::chrono::steady_clock::now();
    globalQueueAfter(20'000'000, [&] { ran = 1; });
    // Polls for at least 2.5 seconds before giving up, and stops as soon as the work has run.
    for (int i = 0; i < 500 && ran == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ran, 1);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
}

TEST(RealSystem, LogKeepsNoticeLinesForTheHost)
{
    // Discards lines left by earlier tests in this process.
    PlugInSystemControl::takeLogLines();
    systemLogNotice("one");
    systemLogNotice("two");
    EXPECT_EQ(PlugInSystemControl::takeLogLines(), (std::vector<std::string>{"one", "two"}));
}

} // namespace
} // namespace platform
