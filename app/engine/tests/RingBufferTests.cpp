/*
 * Checks the audio ring buffer: planar frames go in through write and come out interleaved through
 * read or peek. A read names two counts, the frames to produce and the stored frames to consume,
 * and resamples when they differ. The tests cover partial writes, mapping of planes to channels,
 * short reads, interpolation and storage that wraps round. The last one runs a producer and a
 * consumer thread against each other. Frames are mostly ramps, so a lost, repeated or misplaced
 * frame shows up as a wrong value.
 */
#include "hushcaster/engine/AudioRingBuffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>
#include <thread>
#include <vector>

namespace hushcaster {
namespace {

using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A mono ring holding frames with values base, base+1, …
void writeRamp(AudioRingBuffer& ring, int frames, float base = 0)
{
    // A count of 0 is allowed and stores nothing, which the wrap tests use for an offset of 0.
    std::vector<float> plane(static_cast<std::size_t>(frames));
    std::iota(plane.begin(), plane.end(), base);
    const float* planes[] = {plane.data()};
    ASSERT_EQ(ring.write(planes, 1, frames), frames);
}

TEST(AudioRingBuffer, WriteStoresWhatFitsAndNothingForEmptyWrites)
{
    AudioRingBuffer ring(1, 1024);
    writeRamp(ring, 512);
    std::vector<float> plane(600, 1.0f);
    const float* planes[] = {plane.data()};
    EXPECT_EQ(ring.write(planes, 0, 10), 0);
    EXPECT_EQ(ring.write(planes, 1, 0), 0);
    EXPECT_EQ(ring.fillLevel(), 512);
    // Of 600 frames offered only 1024 - 512 = 512 fit. The write stores those and reports the
    // number, leaving the rest to the caller.
    EXPECT_EQ(ring.write(planes, 1, 600), 512);
    EXPECT_EQ(ring.fillLevel(), 1024);
    EXPECT_EQ(ring.write(planes, 1, 1), 0);
}

TEST(AudioRingBuffer, PlanesMapOntoRingChannels)
{
    struct Case {
        int planes;
        int ringChannels;
        std::vector<float> expectedFrame;
    };
    // Plane p holds p + 1 everywhere.
    const Case cases[] = {
        {2, 1, {1.5f}}, // two planes into mono: (a + b) × 0.5
        {1, 2, {1.0f, 1.0f}}, // mono into stereo: duplicated
        {3, 2, {2.0f, 2.0f}}, // three planes into stereo: their average in both
        {2, 2, {1.0f, 2.0f}}, // one to one
        {2, 3, {1.0f, 2.0f, 2.0f}}, // extra ring channels repeat the last plane
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.planes << " planes into " << c.ringChannels << " channels");
        std::vector<std::vector<float>> storage;
        std::vector<const float*> planes;
        for (int p = 0; p < c.planes; ++p)
            storage.emplace_back(4, float(p + 1));
        for (auto& s : storage)
            planes.push_back(s.data());
        AudioRingBuffer ring(c.ringChannels, 16);
        ASSERT_EQ(ring.write(planes.data(), c.planes, 4), 4);
        // Sized for interleaved output, four frames of one sample per ring channel. The check
        // below looks at the first frame only, as a plane holds the same value throughout.
        std::vector<float> out(std::size_t(4 * c.ringChannels));
        ASSERT_EQ(ring.read(out.data(), 4, 4), 4);
        EXPECT_THAT(std::vector<float>(out.begin(), out.begin() + c.ringChannels), ElementsAreArray(c.expectedFrame));
    }
}

TEST(AudioRingBuffer, ShortReadWritesSilenceAndConsumesNothing)
{
    AudioRingBuffer ring(2, 64);
    std::vector<float> plane(10, 0.5f);
    const float* planes[] = {plane.data()};
    ring.write(planes, 1, 10);
    std::vector<float> out(32, 9.0f);
    // Asks to consume 11 frames with 10 stored. The read is all or nothing: it returns 0, fills
    // all 16 × 2 output samples with silence and keeps the ten frames.
    EXPECT_EQ(ring.read(out.data(), 16, 11), 0);
    EXPECT_THAT(out, Each(0.0f));
    EXPECT_EQ(ring.fillLevel(), 10);
    // A zero in either count also returns 0 and leaves the ring alone.
    EXPECT_EQ(ring.read(out.data(), 0, 1), 0);
    EXPECT_EQ(ring.read(out.data(), 1, 0), 0);
    EXPECT_EQ(ring.fillLevel(), 10);
}

TEST(AudioRingBuffer, StretchAndCompressKeepTheEndsAndInterpolateBetween)
{
    struct Case {
        int produce;
        int consume;
    };
    // Consuming more than is produced compresses, consuming less stretches. For produce 4 and
    // consume 5 the step is 4/3, so the output is 100, 101.33, 102.67, 104: first and last stored
    // frames exact, the others in between.
    for (const Case c : {Case{256, 257}, Case{256, 255}, Case{256, 256}, Case{4, 5}, Case{4, 3}}) {
        SCOPED_TRACE(::testing::Message() << "produce " << c.produce << " consume " << c.consume);
        AudioRingBuffer ring(1, 1024);
        writeRamp(ring, 600, 100);
        std::vector<float> out(std::size_t(c.produce));
        ASSERT_EQ(ring.read(out.data(), c.produce, c.consume), c.consume);
        EXPECT_EQ(ring.fillLevel(), 600 - c.consume);
        EXPECT_EQ(out.front(), 100.0f);
        EXPECT_FLOAT_EQ(out.back(), 100.0f + float(c.consume - 1));
        // A ramp stays a ramp: equal steps of (consume − 1)/(produce − 1).
        const float step = float(c.consume - 1) / float(c.produce - 1);
        for (int i = 0; i < c.produce; ++i)
            EXPECT_NEAR(out[std::size_t(i)], 100.0f + step * float(i), 1e-3f) << i;
    }
}

TEST(AudioRingBuffer, SingleFrameReadCopiesTheFirstConsumedFrame)
{
    AudioRingBuffer ring(1, 16);
    writeRamp(ring, 4, 7);
    float out = -1;
    EXPECT_EQ(ring.read(&out, 1, 1), 1);
    EXPECT_EQ(out, 7.0f);
    // One output frame for two stored ones: 8 is played, 9 is dropped and 10 remains. The step
    // formula would divide by produce - 1 = 0 here, so this case needs its own handling.
    EXPECT_EQ(ring.read(&out, 1, 2), 2);
    EXPECT_EQ(out, 8.0f);
    EXPECT_EQ(ring.fillLevel(), 1);
}

TEST(AudioRingBuffer, FramesAcrossTheEndOfStorageComeBackInOrderAndResetEmpties)
{
    AudioRingBuffer ring(2, 10);
    std::vector<float> out(20);
    // Moves the read and write positions to slot 7 of 10, so that the next eight frames run over
    // the end of storage.
    writeRamp(ring, 7);
    ASSERT_EQ(ring.read(out.data(), 7, 7), 7);
    writeRamp(ring, 8, 50); // slots 7, 8, 9, 0, 1, …
    ASSERT_EQ(ring.read(out.data(), 8, 8), 8);
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[std::size_t(2 * i)], 50.0f + float(i));
        EXPECT_EQ(out[std::size_t(2 * i + 1)], 50.0f + float(i));
    }
    writeRamp(ring, 5, 1);
    // Five frames are still stored at this point, so the reset has something to drop.
    ring.reset();
    EXPECT_EQ(ring.fillLevel(), 0);
    EXPECT_EQ(ring.read(out.data(), 1, 1), 0);
    // A full ring after the reset: all ten slots free again.
    writeRamp(ring, 10, 200);
    ASSERT_EQ(ring.read(out.data(), 10, 10), 10);
    EXPECT_EQ(out[0], 200.0f);
    // Sample 18 is the first channel of frame 9, the last of the ten: 200 + 9.
    EXPECT_EQ(out[18], 209.0f);
}

// A look at the next frames, wherever the end of storage falls among them,
// shows what a read would play and leaves them stored; it never shows more
// than is stored.
TEST(AudioRingBuffer, PeekShowsTheNextFramesAcrossTheEndOfStorageAndConsumesNothing)
{
    // Six frames from slot 0 or 3 stay in one piece. From slot 7 they split three and three, and
    // from slot 9 one and five.
    for (const int offset : {0, 3, 7, 9}) {
        SCOPED_TRACE(offset);
        AudioRingBuffer ring(2, 10);
        writeRamp(ring, offset);
        // Writing and discarding the same number of frames moves both positions on and leaves the
        // ring empty.
        ASSERT_EQ(ring.discard(offset), offset);
        writeRamp(ring, 6, 100);
        std::vector<float> seen(16, -1.0f);
        // Asks for 8 with 6 stored: peek reports 6 and, unlike a short read, leaves the unused
        // part of the output as it was instead of writing silence.
        EXPECT_EQ(ring.peek(seen.data(), 8), 6);
        EXPECT_THAT(std::vector<float>(seen.begin(), seen.begin() + 12),
            ElementsAre(100, 100, 101, 101, 102, 102, 103, 103, 104, 104, 105, 105));
        EXPECT_THAT(std::vector<float>(seen.begin() + 12, seen.end()), Each(-1.0f));
        EXPECT_EQ(ring.fillLevel(), 6);
        std::vector<float> read(8);
        ASSERT_EQ(ring.read(read.data(), 4, 4), 4);
        EXPECT_THAT(read, ElementsAre(100, 100, 101, 101, 102, 102, 103, 103));
    }
}

// Wherever the end of storage falls in a block, a block mixed down from two
// planes and read back stretched, compressed or as written comes back as it
// does from the start of storage.
TEST(AudioRingBuffer, MixedAndDriftCorrectedBlocksAcrossTheEndOfStorageMatchUnwrappedOnes)
{
    constexpr int kCapacity = 16;
    constexpr int kFrames = 9;
    std::vector<float> left(kFrames), right(kFrames);
    // Neither the squares nor their mix with the second plane form a straight line, so
    // interpolating between the wrong neighbours changes the result, which a ramp might hide.
    for (int i = 0; i < kFrames; ++i) {
        left[std::size_t(i)] = float(i * i);
        right[std::size_t(i)] = float(3 * i);
    }
    const float* planes[] = {left.data(), right.data()};
    // Writes and discards offset frames to move the start of the block, then stores the two planes
    // mixed to mono and reads them back with the given counts.
    auto blockRead = [&](int offset, int produce, int consume) {
        AudioRingBuffer ring(1, kCapacity);
        std::vector<float> skip(static_cast<std::size_t>(offset));
        const float* skipPlanes[] = {skip.data()};
        ring.write(skipPlanes, 1, offset);
        ring.discard(offset);
        EXPECT_EQ(ring.write(planes, 2, kFrames), kFrames);
        std::vector<float> out(static_cast<std::size_t>(produce));
        EXPECT_EQ(ring.read(out.data(), produce, consume), consume);
        return out;
    };
    struct Case {
        int produce;
        int consume;
    };
    for (const Case c : {Case{kFrames, kFrames}, Case{kFrames + 1, kFrames}, Case{kFrames - 1, kFrames},
             Case{kFrames, kFrames - 1}, Case{1, 2}}) {
        const std::vector<float> unwrapped = blockRead(0, c.produce, c.consume);
        // Starts at 16 - 9 + 1 = 8, the first offset where nine frames no longer fit before the
        // end, and goes up to 15, so the split falls at each possible place in the block.
        for (int offset = kCapacity - kFrames + 1; offset < kCapacity; ++offset) {
            SCOPED_TRACE(::testing::Message() << "offset " << offset << " produce " << c.produce << " consume "
                                              << c.consume);
            EXPECT_THAT(blockRead(offset, c.produce, c.consume), ElementsAreArray(unwrapped));
        }
    }
}

// One producer and one consumer on their own threads: every frame arrives
// once, in order, and nothing is invented.
TEST(AudioRingBuffer, ProducerAndConsumerThreadsSeeEveryFrameInOrder)
{
    // 257 is prime and no multiple of the block sizes 61 and 53, so the blocks meet the end of
    // storage at varying places.
    AudioRingBuffer ring(1, 257);
    // Far below 2^24, so each frame number is exact as a float and can be compared for equality.
    constexpr int kFrames = 400000;
    std::thread producer([&] {
        std::vector<float> block(61);
        const float* planes[] = {block.data()};
        int next = 0;
        while (next < kFrames) {
            const int n = std::min<int>(61, kFrames - next);
            for (int i = 0; i < n; ++i)
                block[std::size_t(i)] = float(next + i);
            const auto stored = ring.write(planes, 1, n);
            // A write may store part of the block. Only that part is counted, and the next round
            // builds its block from the first frame not yet stored.
            next += int(stored);
            if (stored == 0)
                std::this_thread::yield();
        }
    });
    std::vector<float> received;
    received.reserve(kFrames);
    std::vector<float> out(53);
    while (int(received.size()) < kFrames) {
        // Whole blocks of 53 reach 53 × 7547 = 399991, so the last read asks for 9. Asking for 53
        // there would never succeed, because a short read returns nothing.
        const int n = std::min<int>(53, kFrames - int(received.size()));
        if (ring.read(out.data(), n, n) == n)
            received.insert(received.end(), out.begin(), out.begin() + n);
        else
            std::this_thread::yield();
    }
    // Joined before the checks, since a failed ASSERT returns from the test and destroying a
    // joinable thread ends the process.
    producer.join();
    for (int i = 0; i < kFrames; ++i)
        ASSERT_EQ(received[std::size_t(i)], float(i)) << i;
}

} // namespace
} // namespace hushcaster
