// Slow callbacks counted by their timers, alone and one inside another on
// the same thread (a stream's cycle around the engine's callback).

#include "platform/audio/SlowCallbackTimer.h"

#include <gtest/gtest.h>

#include <ctime>

namespace platform {
namespace {

// 96 frames at 48 kHz: a 2-ms period, slow from 1 ms on.
constexpr std::uint32_t kFrames = 96;
constexpr double kRate = 48000;
constexpr std::uint64_t kThreeQuarters = 1'500'000;

// On the processor for that long (a callback at work).
void work(std::uint64_t nanos)
{
    const std::uint64_t from = threadProcessorNanos();
    while (threadProcessorNanos() - from < nanos) {
    }
}

// Off the processor for that long (a thread the machine holds up).
void heldUp(std::uint64_t nanos)
{
    const timespec pause{time_t(nanos / 1'000'000'000), long(nanos % 1'000'000'000)};
    nanosleep(&pause, nullptr);
}

struct Counts {
    RTCounter<std::int64_t> slow;
    RTCounter<std::int64_t> own;
};

TEST(SlowCallbackTimer, ANestedCallbackCountsAsSlowAndOwnAsItsThreadRan)
{
    enum class How { onTime, working, heldUp };
    struct Case {
        const char* name;
        How how;
        bool slow;
        bool own;
    };
    for (const Case c : {Case{"on time", How::onTime, false, false}, Case{"working", How::working, true, true},
             Case{"held up", How::heldUp, true, false}}) {
        SCOPED_TRACE(c.name);
        // A machine that takes the processor from the thread while it is
        // held up can count that time as the thread's own (a virtual
        // machine's stolen time): such a round is run again, up to five.
        Counts outer, inner;
        for (int round = 0; round < 5; ++round) {
            for (Counts* counts : {&outer, &inner}) {
                counts->slow.set(0);
                counts->own.set(0);
            }
            {
                const SlowCallbackTimer cycle(outer.slow, outer.own, kFrames, kRate);
                const SlowCallbackTimer callback(inner.slow, inner.own, kFrames, kRate);
                if (c.how == How::working)
                    work(kThreeQuarters);
                else if (c.how == How::heldUp)
                    heldUp(kThreeQuarters);
            }
            if (c.own || (outer.own.load() == 0 && inner.own.load() == 0))
                break;
        }
        // A busy machine may hold up a callback on time, never do its work.
        for (const Counts* counts : {&outer, &inner}) {
            if (c.slow) {
                EXPECT_EQ(counts->slow.load(), 1);
            }
            EXPECT_EQ(counts->own.load(), c.own ? 1 : 0);
        }
    }
}

// Once the timers of a cycle have ended, the next callback's timer reads its
// own start: the thread's work between cycles is not the callback's. A
// machine that takes the processor from the thread while a timer runs can
// count that time as the thread's own (a virtual machine's stolen time), so
// the cycle is run again, up to five rounds, until one was not stalled so;
// a timer that read a stale start counts the work between cycles in every
// round.
TEST(SlowCallbackTimer, ACallbackAfterANestedCycleCountsOnlyItsOwnProcessorTime)
{
    std::int64_t own = 0, innerOwn = 0;
    for (int round = 0; round < 5; ++round) {
        Counts first, firstInner, next, nextInner;
        {
            const SlowCallbackTimer cycle(first.slow, first.own, kFrames, kRate);
            const SlowCallbackTimer callback(firstInner.slow, firstInner.own, kFrames, kRate);
        }
        work(kThreeQuarters); // outside any callback
        {
            const SlowCallbackTimer cycle(next.slow, next.own, kFrames, kRate);
            const SlowCallbackTimer callback(nextInner.slow, nextInner.own, kFrames, kRate);
            heldUp(kThreeQuarters);
        }
        {
            const SlowCallbackTimer alone(next.slow, next.own, kFrames, kRate);
            heldUp(kThreeQuarters);
        }
        EXPECT_EQ(next.slow.load(), 2);
        EXPECT_EQ(nextInner.slow.load(), 1);
        own = next.own.load();
        innerOwn = nextInner.own.load();
        if (own == 0 && innerOwn == 0)
            break;
    }
    EXPECT_EQ(own, 0);
    EXPECT_EQ(innerOwn, 0);
}

} // namespace
} // namespace platform
