/*
 * Pushes known numbers through the sample storage that delays audio, and through two block mixing
 * helpers, and compares the results exactly. LocalRingBuffer holds one SampleRing per channel.
 * DelayLine pushes a block into such storage and then pops as many frames back over it, so the
 * zeros laid down by allocate() come out first and reset() brings them back. PlanarBlock is a view
 * of the caller's samples in one of three layouts, so results are read from the arrays that were
 * passed in.
 */
#include "hcx/dsp/BlockTools.h"
#include "hcx/dsp/DelayLine.h"
#include "hcx/dsp/LocalRingBuffer.h"
#include "hcx/dsp/SampleRing.h"

#include "AllocationGuard.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace hcx {
namespace {

// Consecutive values make a lost, repeated or swapped sample show up in a comparison.
std::vector<float> ramp(std::size_t n, float first = 1.0f)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), first);
    return v;
}

TEST(SampleRing, PartialPushWritesWhatFitsAndReportsTheShortfall)
{
    SampleRing ring(4);
    const auto three = ramp(3);
    ASSERT_TRUE(ring.push(three.data(), 3));
    const float more[] = {10.0f, 11.0f};
    // One slot is left: 10 goes in and 11 is dropped. False means a partial write, not that
    // nothing was written.
    EXPECT_FALSE(ring.push(more, 2));
    EXPECT_EQ(ring.len(), 4u);
    EXPECT_EQ(ring.free(), 0u);

    std::vector<float> out(6, -1.0f);
    // pop() is partial too: it hands over the four samples held and leaves the last two slots of
    // out at -1.
    EXPECT_FALSE(ring.pop(out.data(), 6));
    EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 10, -1, -1}));
    EXPECT_EQ(ring.len(), 0u);
}

TEST(SampleRing, PositionsWrapAtTwiceTheCapacityAndKeepOrder)
{
    for (std::uint64_t capacity : {2u, 3u, 7u, 64u}) {
        SCOPED_TRACE(capacity);
        SampleRing ring(capacity);
        const auto input = ramp(3 * capacity);
        std::vector<float> output;
        // Blocks one short of the capacity start at a different slot each round, so copies get
        // split at the ring's end: with capacity 3 the second block fills slots 2 and 0. Capacity
        // 1 would give an empty block and a loop that never advances.
        std::vector<float> block(capacity - 1);
        for (std::size_t at = 0; at < input.size(); at += block.size()) {
            const std::size_t n = std::min(block.size(), input.size() - at);
            ASSERT_TRUE(ring.push(input.data() + at, n));
            // A full ring is told apart from an empty one.
            EXPECT_EQ(ring.len(), n);
            ASSERT_TRUE(ring.pop(block.data(), n));
            // The last round can be short (capacity 7: 6, 6, 6, then 3), and block still holds
            // older samples past n.
            output.insert(output.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n));
        }
        EXPECT_EQ(output, input);
    }
}

TEST(SampleRing, StridedPushAndPopGatherAndScatter)
{
    SampleRing ring(5);
    // Channel 1 of a 3-channel interleaved block, twice, so the copy wraps.
    const float interleaved[] = {0, 1, 2, 10, 11, 12, 20, 21, 22};
    ASSERT_TRUE(ring.push(interleaved + 1, 3, 3));
    float skip[2];
    ASSERT_TRUE(ring.pop(skip, 2));
    // 21 is still in slot 2, so 1, 11 and 21 go to slots 3, 4 and 0.
    ASSERT_TRUE(ring.push(interleaved + 1, 3, 3));
    float out[8] = {};
    ASSERT_TRUE(ring.pop(out, 4, 2));
    EXPECT_EQ(std::vector<float>(out, out + 8), (std::vector<float>{21, 0, 1, 0, 11, 0, 21, 0}));
}

TEST(LocalRingBuffer, AllocateAndResetLeaveExactlyTheLatencyZeros)
{
    LocalRingBuffer rings;
    // The arguments are channels, frame capacity and latency. A latency equal to the capacity is
    // refused too, as it would leave no room for a new frame.
    EXPECT_THROW(rings.allocate(2, 4, 4), std::invalid_argument);
    try {
        rings.allocate(1, 3, 5);
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "assertion failed: latency < frame_capacity");
    }
    EXPECT_THROW(rings.allocate(0, 4, 1), std::invalid_argument);

    rings.allocate(2, 8, 0);
    EXPECT_EQ(rings.len(), 0u);

    rings.allocate(2, 8, 3);
    EXPECT_EQ(rings.len(), 3u);
    std::vector<float> a = ramp(4), b = ramp(4, 100.0f);
    float* pointers[] = {a.data(), b.data()};
    ASSERT_TRUE(rings.push_block(PlanarBlock::planar(pointers, 2, 4)));
    EXPECT_EQ(rings.len(), 7u);
    rings.reset();
    for (SampleRing& ring : rings.rings()) {
        std::vector<float> out(8, -1.0f);
        // Asking for one more than the latency shows that the four pushed samples are gone and
        // three zeros are all that is left.
        EXPECT_FALSE(ring.pop(out.data(), 4));
        EXPECT_EQ(out, (std::vector<float>{0, 0, 0, -1, -1, -1, -1, -1}));
    }
}

TEST(LocalRingBuffer, BlocksMoveOnlyTheChannelsBothSidesHave)
{
    LocalRingBuffer rings;
    rings.allocate(2, 4, 0);
    // Three interleaved channels into two rings: channel 2 is not read.
    std::vector<float> block = {1, 10, 100, 2, 20, 200};
    EXPECT_TRUE(rings.push_block(PlanarBlock::interleaved(block.data(), 3, 2)));
    // One sequential channel out: ring 1 keeps its samples.
    std::vector<float> one(2);
    EXPECT_TRUE(rings.pop_block(PlanarBlock::sequential(one.data(), 1, 2)));
    EXPECT_EQ(one, (std::vector<float>{1, 2}));
    float rest[2];
    EXPECT_TRUE(rings.rings()[1].pop(rest, 2));
    EXPECT_EQ(std::vector<float>(rest, rest + 2), (std::vector<float>{10, 20}));

    // A block bigger than the free space: the ring takes what fits.
    std::vector<float> big = ramp(5);
    // Ring 0 was emptied above and takes 1 to 4. len() gives 4 although ring 1 is empty, so it
    // does not report the shortest ring.
    EXPECT_FALSE(rings.push_block(PlanarBlock::sequential(big.data(), 1, 5)));
    EXPECT_EQ(rings.len(), 4u);
}

TEST(DelayLine, OutputsTheInputDelayedAcrossBlocksAndAfterReset)
{
    DelayLine line;
    line.allocate(1, 8, 3);
    std::vector<float> block = ramp(5);
    // Three zeros and five new frames fill the capacity of 8 exactly; 3, 4 and 5 stay behind for
    // the next call.
    line.process(PlanarBlock::sequential(block.data(), 1, 5));
    EXPECT_EQ(block, (std::vector<float>{0, 0, 0, 1, 2}));
    block = {6, 7, 8};
    line.process(PlanarBlock::sequential(block.data(), 1, 3));
    EXPECT_EQ(block, (std::vector<float>{3, 4, 5}));

    line.reset();
    block = {9, 9, 9, 9};
    line.process(PlanarBlock::sequential(block.data(), 1, 4));
    EXPECT_EQ(block, (std::vector<float>{0, 0, 0, 9}));

    // A block longer than capacity - delay breaks the delay line's invariant.
    std::vector<float> too_long(6);
    try {
        // 3 + 6 frames exceed 8, so the push falls short and process() throws.
        line.process(PlanarBlock::sequential(too_long.data(), 1, 6));
        ADD_FAILURE() << "expected a broken invariant";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "assertion failed: self.rb.push_block(block)");
    }
}

TEST(DelayLine, DelaysEveryLayoutAlikeWithoutAllocating)
{
    // Two channels of 4 frames in the three layouts, through delay lines of 2.
    const std::vector<float> left = {1, 2, 3, 4}, right = {5, 6, 7, 8};
    std::vector<float> l = left, r = right;
    float* pointers[] = {l.data(), r.data()};
    std::vector<float> interleaved = {1, 5, 2, 6, 3, 7, 4, 8};
    std::vector<float> sequential = {1, 2, 3, 4, 5, 6, 7, 8};
    const PlanarBlock blocks[] = {PlanarBlock::planar(pointers, 2, 4),
                                  PlanarBlock::interleaved(interleaved.data(), 2, 4),
                                  PlanarBlock::sequential(sequential.data(), 2, 4)};
    for (const PlanarBlock& block : blocks) {
        DelayLine line;
        // Capacity 6 is just the delay of 2 plus 4 frames. Allocation happens before the guard
        // starts, so process() alone must not allocate.
        line.allocate(2, 6, 2);
        {
            testing::AllocationGuard guard;
            line.process(block);
            EXPECT_EQ(guard.allocations(), 0u);
        }
        for (std::uint16_t c = 0; c < 2; ++c) {
            const auto& source = c == 0 ? left : right;
            EXPECT_EQ(block.at(c, 0), 0.0f);
            EXPECT_EQ(block.at(c, 1), 0.0f);
            EXPECT_EQ(block.at(c, 2), source[0]);
            EXPECT_EQ(block.at(c, 3), source[1]);
        }
    }
}

TEST(BlockTools, DownmixIsTheMeanInSinglePrecision)
{
    std::vector<float> one = {1.5f, -2.0f};
    std::vector<float> mono(2);
    block_tools::downmix(PlanarBlock::sequential(one.data(), 1, 2), mono);
    EXPECT_EQ(mono, one);

    std::vector<float> two = {1.0f, 3.0f};
    std::vector<float> m1(1);
    block_tools::downmix(PlanarBlock::interleaved(two.data(), 2, 1), m1);
    EXPECT_EQ(m1[0], 2.0f);

    // Three channels: summed in order, then times (float)(1/3), not divided.
    std::vector<float> three = {0.1f, 0.7f, 0.3f};
    // Another order of summing, or a division, can round differently, and the comparison is exact.
    block_tools::downmix(PlanarBlock::sequential(three.data(), 3, 1), m1);
    EXPECT_EQ(m1[0], ((0.1f + 0.7f) + 0.3f) * (1.0f / 3.0f));

    // The output needs one slot per frame, and mono has two for a single frame. With zero channels
    // there is no mean to take.
    EXPECT_THROW(block_tools::downmix(PlanarBlock::sequential(three.data(), 3, 1), mono), std::invalid_argument);
    EXPECT_THROW(block_tools::downmix(PlanarBlock::sequential(three.data(), 0, 1), m1), std::invalid_argument);
}

TEST(BlockTools, CrossfadeMixesEveryChannelAndZeroTouchesNothing)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> mono = {nan, 1.0f};
    std::vector<float> block = {0.25f, -nan, 0.5f, 2.0f};
    const std::vector<float> before = block;
    // 0 * NaN is NaN, so computing the mix would spoil frame 0 of both channels; x == 0 has to
    // skip the arithmetic.
    block_tools::crossfade(mono, PlanarBlock::sequential(block.data(), 2, 2), 0.0f);
    // NaN never equals itself, so the bits are compared, which also covers the sign of -nan.
    for (std::size_t i = 0; i < block.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(block[i]), std::bit_cast<std::uint32_t>(before[i]));
    // x == 0 reads nothing, so a length mismatch is not an error either.
    block_tools::crossfade(std::span<const float>(), PlanarBlock::sequential(block.data(), 2, 2), 0.0f);

    const std::vector<float> wet = {1.0f, 0.3f};
    std::vector<float> dry = {0.2f, 0.9f, -0.2f, 0.4f};
    block_tools::crossfade(wet, PlanarBlock::sequential(dry.data(), 2, 2), 0.3f);
    const float keep = 1.0f - 0.3f;
    // The volatile read keeps the products with x from being folded at compile time.
    const float volatile x = 0.3f;
    // Channel 0, frame 1 gives 0.09 + 0.63 = 0.72; dry[2] is channel 1, frame 0, and gives 0.3 -
    // 0.14 = 0.16.
    EXPECT_EQ(dry[1], x * 0.3f + keep * 0.9f);
    EXPECT_EQ(dry[2], x * 1.0f + keep * -0.2f);

    std::vector<float> replaced = {5.0f, 6.0f};
    block_tools::crossfade(wet, PlanarBlock::interleaved(replaced.data(), 1, 2), 1.0f);
    EXPECT_EQ(replaced, wet);
    EXPECT_THROW(block_tools::crossfade(wet, PlanarBlock::sequential(dry.data(), 1, 4), 0.5f), std::invalid_argument);
}

} // namespace
} // namespace hcx
