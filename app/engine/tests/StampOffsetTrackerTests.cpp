/*
 * Feeds the offset tracker made-up pairs of stamp and callback time and checks the offset it
 * learns between them. Each observation also returns a verdict: learned, outlier or restarted. The
 * first test runs short sequences from a table, each on a fresh tracker, and the second shows how
 * long an unusually early callback keeps its influence.
 */
#include "hushcaster/engine/StampOffsetTracker.h"

#include <gtest/gtest.h>

#include <vector>

namespace hushcaster {
namespace {

using Verdict = StampOffsetTracker::Verdict;

// 480-frame callbacks at 48 kHz (10 ms), each running 3 ms after its stamp
// unless the case says otherwise.
struct Callback {
    std::int64_t stampErrorNanos = 0; // off the timeline
    std::int64_t runsLateNanos = 0; // after the 3 ms
    std::int64_t frames = 480;
};

struct Case {
    const char* what;
    std::vector<Callback> callbacks;
    Verdict lastVerdict;
    std::int64_t offsetNanos; // learned after the last callback
};

TEST(StampOffsetTrackerTest, LearnsTheOnTimeOffsetAndForgetsWhatTheServerNoLongerDoes)
{
    const std::vector<Callback> steady(5);
    // Puts five regular callbacks in front of each tail, so that the tracker already has a
    // timeline and a 3 ms offset to judge the tail by.
    auto with = [&](std::vector<Callback> tail) {
        std::vector<Callback> all = steady;
        all.insert(all.end(), tail.begin(), tail.end());
        return all;
    };
    // The expected offset is callback time minus stamp. Stamps 2 ms later leave 3 - 2 = 1 ms,
    // accepted at the fourth in a row, and a stamp 11 ms off exceeds the 10 ms block and gives 3 -
    // 11 = -8 ms at once.
    const std::vector<Case> cases{
        {"on time", steady, Verdict::learned, 3'000'000},
        {"late callbacks teach nothing", with({{0, 900'000}, {0, 400'000}}), Verdict::learned, 3'000'000},
        {"a stamp 2 ms late is an outlier", with({{2'000'000}}), Verdict::outlier, 3'000'000},
        {"and the next one is back on the timeline", with({{2'000'000}, {}}), Verdict::learned, 3'000'000},
        {"a timeline 2 ms later for four stamps is learned anew",
            with({{2'000'000}, {2'000'000}, {2'000'000}, {2'000'000}}), Verdict::restarted, 1'000'000},
        {"a stamp more than a block off restarts at once", with({{11'000'000}}), Verdict::restarted, -8'000'000},
        {"a new buffer size restarts at once", with({{0, 0, 1024}}), Verdict::restarted, 3'000'000},
        {"a converter's frame more or less is no new buffer", with({{0, 0, 481}, {0, 0, 480}}), Verdict::learned,
            3'000'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StampOffsetTracker tracker;
        std::int64_t timeline = 1'000'000'000;
        StampOffsetTracker::Observation seen{};
        for (const Callback& callback : c.callbacks) {
            const std::int64_t stamp = timeline + callback.stampErrorNanos;
            seen = tracker.observe(stamp, timeline + 3'000'000 + callback.runsLateNanos, callback.frames, 48000);
            // Advances by the length of this callback: 480 frames give exactly 10,000,000 ns. A
            // stamp error is not carried into the timeline, so each row states its errors against
            // the true time.
            timeline += callback.frames * 1'000'000'000 / 48000;
        }
        EXPECT_EQ(seen.verdict, c.lastVerdict);
        EXPECT_EQ(tracker.offsetNanos(), c.offsetNanos);
        if (seen.verdict == Verdict::outlier) {
            // The loop has already moved the timeline on by one 10 ms callback, so the last one's
            // place lies that much earlier.
            EXPECT_EQ(seen.stampNanos, timeline - 10'000'000) << "an outlier goes by the timeline's place";
        }
    }
}

// An early callback (a server that once ran ahead) counts for a window, then
// the offset of the callbacks since stands.
TEST(StampOffsetTrackerTest, AnEarlyCallbackIsForgottenAfterTheWindow)
{
    StampOffsetTracker tracker;
    std::int64_t timeline = 0;
    auto callback = [&](std::int64_t offset) {
        tracker.observe(timeline, timeline + offset, 480, 48000);
        timeline += 10'000'000;
    };
    callback(3'000'000);
    callback(2'000'000);
    // The smallest offset stands, since a callback can be late for many reasons. The 3 ms
    // callbacks that follow do not raise it while the early one still counts.
    EXPECT_EQ(tracker.offsetNanos(), 2'000'000);
    while (timeline < 2 * StampOffsetTracker::kWindowNanos)
        callback(3'000'000);
    EXPECT_EQ(tracker.offsetNanos(), 2'000'000) << "within the window";
    while (timeline < 3 * StampOffsetTracker::kWindowNanos)
        callback(3'000'000);
    EXPECT_EQ(tracker.offsetNanos(), 3'000'000);
}

} // namespace
} // namespace hushcaster
