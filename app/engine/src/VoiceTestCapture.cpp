/*
 * Records a short voice test as two mono tracks, before and after processing, and returns them as
 * WAV images. For each block tapBefore stages frames at cursor_, then tapAfter fills the same
 * positions, advances the cursor and publishes the new count. snapshot reads up to that published
 * count and shifts the second track by the processing latency.
 */
#include "hushcaster/engine/VoiceTestCapture.h"

#include "Precondition.h"

#include <algorithm>
#include <cmath>

namespace hushcaster {

namespace {

// The channel mean, summed as 1/c times each sample in plane order.
float channelMean(const float* const* planes, int planeCount, std::int64_t frame, float scale)
{
    float sum = 0.0f;
    for (int p = 0; p < planeCount; ++p)
        sum += planes[p][frame] * scale;
    return sum;
}

// Lowest byte first, as WAV requires: 0x1234 in two bytes becomes 34 12.
void putLE(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

void putText(std::vector<std::uint8_t>& out, const char* text)
{
    while (*text)
        out.push_back(std::uint8_t(*text++));
}

// Scales by 32767 on both sides, so -32768 never occurs. The fraction is cut off: 0.5 gives 16383.
std::int16_t toPCM16(float x)
{
    if (!std::isfinite(x))
        return 0;
    if (x <= -1.0f)
        return -32767;
    return std::int16_t(std::trunc(std::min(x, 1.0f) * 32767.0f));
}

} // namespace

VoiceTestCapture::VoiceTestCapture(int sampleRate, int seconds)
    : sampleRate_(sampleRate)
    , capacity_(std::int64_t(sampleRate) * seconds)
{
    precondition(sampleRate > 0 && seconds >= 1 && seconds <= 15, "VoiceTestCapture needs a rate and 1...15 seconds");
    // Allocated after the check, so a negative size never gets this far.
    before_ = std::make_unique<float[]>(std::size_t(capacity_));
    after_ = std::make_unique<float[]>(std::size_t(capacity_));
}

void VoiceTestCapture::tapBefore(const float* const* planes, int planeCount, std::int64_t frames) noexcept
{
    // Cleared first, so that an early return here also makes the following tapAfter do nothing.
    staged_ = 0;
    if (enabled_.load() == 0 || planeCount <= 0)
        return;
    // Drops to 0 once the buffer is full, which ends the recording without an error.
    const std::int64_t k = std::max<std::int64_t>(0, std::min(frames, capacity_ - cursor_));
    staged_ = k;
    const float scale = 1.0f / float(planeCount);
    for (std::int64_t j = 0; j < k; ++j)
        before_[std::size_t(cursor_ + j)] = channelMean(planes, planeCount, j, scale);
}

void VoiceTestCapture::tapAfter(const float* const* planes, int planeCount, std::int64_t frames) noexcept
{
    if (enabled_.load() == 0 || staged_ <= 0 || planeCount <= 0)
        return;
    const std::int64_t k = std::min(frames, staged_);
    const float scale = 1.0f / float(planeCount);
    for (std::int64_t j = 0; j < k; ++j)
        after_[std::size_t(cursor_ + j)] = channelMean(planes, planeCount, j, scale);
    cursor_ += k;
    staged_ = 0;
    // Stored after the samples are in place, so the count covers finished frames of both tracks.
    published_.store(cursor_);
}

// With 48000 frames and a latency of 480, both tracks are 47520 long; the first starts at 0, the
// second at 480. A quarter second or less yields no result.
std::optional<VoiceTestResult> VoiceTestCapture::snapshot(std::int64_t latencySamples) const
{
    const std::int64_t n = published_.load();
    const std::int64_t latency = std::clamp<std::int64_t>(latencySamples, 0, n);
    const std::int64_t length = n - latency;
    if (length <= sampleRate_ / 4)
        return std::nullopt;
    return VoiceTestResult{makeWAV(before_.get(), 0, length, sampleRate_), makeWAV(after_.get(), latency, length, sampleRate_)};
}

std::vector<std::uint8_t> VoiceTestCapture::makeWAV(const float* samples, std::int64_t offset, std::int64_t count, int sampleRate)
{
    precondition(count >= 0 && 36 + 2 * count <= 0xFFFFFFFFll && sampleRate > 0, "WAV image too large");
    const auto dataBytes = std::uint32_t(2 * count);
    std::vector<std::uint8_t> out;
    out.reserve(44 + std::size_t(dataBytes));
    putText(out, "RIFF");
    // The RIFF size leaves out its own 8 leading bytes, hence 36 rather than the 44 of the full
    // header.
    putLE(out, 36 + dataBytes, 4);
    putText(out, "WAVEfmt ");
    putLE(out, 16, 4);
    putLE(out, 1, 2);
    putLE(out, 1, 2);
    putLE(out, std::uint32_t(sampleRate), 4);
    putLE(out, std::uint32_t(sampleRate) * 2, 4);
    putLE(out, 2, 2);
    putLE(out, 16, 2);
    putText(out, "data");
    putLE(out, dataBytes, 4);
    for (std::int64_t i = 0; i < count; ++i)
        putLE(out, std::uint16_t(toPCM16(samples[offset + i])), 2);
    return out;
}

} // namespace hushcaster
