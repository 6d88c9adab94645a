#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace hushcaster {

// Carries processed audio from the input render thread (the one producer) to
// the output render thread (the one consumer) without locks or allocation.
//
// Frames are stored interleaved in the output's channel layout. The indices
// count frames ever written and consumed (64-bit, never wrapped); the fill
// level is write − read, between 0 and capacityFrames. Each side loads its
// own index plainly, the other's with acquire, and publishes its own with
// release after the samples are in place.
//
// write() and read() are real-time safe. reset() runs only while neither
// render callback can run.
class AudioRingBuffer {
public:
    // Both arguments must be greater than 0 (a programming error otherwise).
    AudioRingBuffer(int channelCount, std::int64_t capacityFrames);
    AudioRingBuffer(const AudioRingBuffer&) = delete;
    AudioRingBuffer& operator=(const AudioRingBuffer&) = delete;

    int channelCount() const { return channelCount_; }
    std::int64_t capacityFrames() const { return capacityFrames_; }

    // Producer: stores up to `frames` frames of `planeCount` planes; returns
    // how many fitted. More planes than ring channels mix down to their
    // average; fewer repeat the last plane.
    std::int64_t write(const float* const* planes, int planeCount, std::int64_t frames);

    // Consumer: fills `frames` interleaved frames of `destination` from the
    // next `consuming` stored frames, stretched or compressed by linear
    // interpolation when the two differ. Returns `consuming`, or 0 (after
    // writing silence, consuming nothing) when fewer frames are stored.
    std::int64_t read(float* destination, std::int64_t frames, std::int64_t consuming);

    // Consumer: consumes up to `frames` stored frames without copying them;
    // returns how many it consumed.
    std::int64_t discard(std::int64_t frames);

    // Consumer: copies up to `frames` of the next stored frames, interleaved,
    // to `destination` without consuming them; returns how many it copied.
    std::int64_t peek(float* destination, std::int64_t frames) const;

    // Consumer: frames stored and not yet consumed.
    std::int64_t fillLevel() const;

    // Zeroes the samples, then the read index, then the write index.
    void reset();

private:
    int channelCount_;
    std::int64_t capacityFrames_;
    std::unique_ptr<float[]> storage_;
    std::unique_ptr<std::atomic<std::int64_t>> writeIndex_;
    std::unique_ptr<std::atomic<std::int64_t>> readIndex_;
};

} // namespace hushcaster
