#pragma once

#include "hushcaster/engine/RTAtomicWord.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace hushcaster {

// The two recordings of one voice test as complete 16-bit mono PCM WAV
// files, of the same length and aligned in time.
struct VoiceTestResult {
    std::vector<std::uint8_t> before;
    std::vector<std::uint8_t> after;
};

// The before/after recording of one voice test: the engine's input render
// thread writes it, the main actor reads it.
//
// Threads: the real-time taps (tapBefore/tapAfter) run only on the input
// render thread of the one engine holding the capture; they are its only
// writer (buffers, cursor, staged, published) and are real-time safe. The
// main actor stores 0 into enabled() to stop, and calls snapshot().
// `published` is stored with release after both buffers hold the samples;
// readers load it with acquire and read only below it.
// Ownership: the capture owns both buffers. The engine that records keeps a
// reference for its whole life, so the buffers outlive its callbacks.
class VoiceTestCapture {
public:
    // sampleRate > 0 and 1 ≤ seconds ≤ 15 (the process stops otherwise).
    // Allocates and zeroes both buffers; the capture starts enabled.
    VoiceTestCapture(int sampleRate, int seconds);
    VoiceTestCapture(const VoiceTestCapture&) = delete;
    VoiceTestCapture& operator=(const VoiceTestCapture&) = delete;

    int sampleRate() const { return sampleRate_; }
    std::int64_t capacity() const { return capacity_; }
    const float* before() const { return before_.get(); }
    const float* after() const { return after_.get(); }
    RTAtomicWord& published() { return published_; }
    RTAtomicWord& enabled() { return enabled_; }

    // Real-time taps around one suppressor call over `frames` frames of
    // `planeCount` planes: before the call (the raw block) and after a
    // successful call (the processed block). A failed call simply skips
    // tapAfter; the staged samples are overwritten by the next block.
    void tapBefore(const float* const* planes, int planeCount, std::int64_t frames) noexcept;
    void tapAfter(const float* const* planes, int planeCount, std::int64_t frames) noexcept;

    // Main actor: the published recording as two WAV images, `after` read
    // latencySamples later so that both line up; none when a quarter of a
    // second or less remains. Does not change the capture.
    std::optional<VoiceTestResult> snapshot(std::int64_t latencySamples) const;

    // A 44-byte-header 16-bit mono PCM WAV image of samples[offset, offset+count).
    static std::vector<std::uint8_t> makeWAV(const float* samples, std::int64_t offset, std::int64_t count, int sampleRate);

private:
    int sampleRate_;
    std::int64_t capacity_;
    std::unique_ptr<float[]> before_;
    std::unique_ptr<float[]> after_;
    RTAtomicWord published_{0};
    RTAtomicWord enabled_{1};
    std::int64_t cursor_ = 0;
    std::int64_t staged_ = 0;
};

} // namespace hushcaster
