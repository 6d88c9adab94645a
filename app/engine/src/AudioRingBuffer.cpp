/*
 * Passes audio frames from one writer to one reader through a fixed circular buffer, without
 * locks. Planar input is stored interleaved, and reads can stretch or squeeze what they consume to
 * fit the requested length. Two frame counters keep growing and are reduced modulo the capacity
 * only to find a slot, so their difference is the fill. Each side stores only its own counter,
 * with release order after touching the samples, and loads the other's with acquire; reset alone
 * stores both.
 */
#include "hushcaster/engine/AudioRingBuffer.h"

#include "Precondition.h"

#include <algorithm>

namespace hushcaster {

AudioRingBuffer::AudioRingBuffer(int channelCount, std::int64_t capacityFrames)
    : channelCount_(channelCount)
    , capacityFrames_(capacityFrames)
{
    precondition(channelCount > 0 && capacityFrames > 0, "AudioRingBuffer needs channels and capacity");
    storage_ = std::make_unique<float[]>(std::size_t(capacityFrames) * std::size_t(channelCount));
    writeIndex_ = std::make_unique<std::atomic<std::int64_t>>(0);
    readIndex_ = std::make_unique<std::atomic<std::int64_t>>(0);
}

// Stores as many frames as fit and returns that count; the rest is left to the caller. With
// capacity 8, w = 10 and r = 4, six frames are unread, so a write of 5 stores 2, starting at slot
// 2.
std::int64_t AudioRingBuffer::write(const float* const* planes, int planeCount, std::int64_t frames)
{
    if (planeCount <= 0 || frames <= 0)
        return 0;
    const std::int64_t w = writeIndex_->load(std::memory_order_relaxed);
    const std::int64_t r = readIndex_->load(std::memory_order_acquire);
    const std::int64_t n = std::min(capacityFrames_ - (w - r), frames);
    const int channels = channelCount_;
    float* const storage = storage_.get();
    // The slot index wraps by a comparison, not a division per frame.
    std::int64_t at = w % capacityFrames_;
    // With more planes than channels, each channel gets the average of all planes: 0.5 and 0.1
    // give 0.3.
    if (channels < planeCount) {
        const float scale = 1.0f / float(planeCount);
        for (std::int64_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (int p = 0; p < planeCount; ++p)
                sum += planes[p][i];
            const float value = sum * scale;
            float* slot = storage + at * channels;
            for (int c = 0; c < channels; ++c)
                slot[c] = value;
            if (++at == capacityFrames_)
                at = 0;
        }
    } else {
        for (std::int64_t i = 0; i < n; ++i) {
            float* slot = storage + at * channels;
            // With fewer planes than channels, the last plane is repeated, so mono input fills
            // both channels of a stereo buffer.
            for (int c = 0; c < channels; ++c)
                slot[c] = planes[std::min(c, planeCount - 1)][i];
            if (++at == capacityFrames_)
                at = 0;
        }
    }
    // Published only after the samples are written, so a reader that sees the new index also sees
    // the frames.
    writeIndex_->store(w + n, std::memory_order_release);
    return n;
}

// Takes consuming frames and spreads them over frames output frames. It is all or nothing: if too
// few are stored, the output is silence, the result is 0 and nothing is consumed.
std::int64_t AudioRingBuffer::read(float* destination, std::int64_t frames, std::int64_t consuming)
{
    if (frames <= 0 || consuming <= 0)
        return 0;
    const std::int64_t w = writeIndex_->load(std::memory_order_acquire);
    const std::int64_t r = readIndex_->load(std::memory_order_relaxed);
    const int channels = channelCount_;
    if (w - r < consuming) {
        std::fill_n(destination, std::size_t(frames) * std::size_t(channels), 0.0f);
        return 0;
    }
    const float* const storage = storage_.get();
    // k < consuming <= the fill, so r + k lies at most one turn past r's slot.
    const std::int64_t first = r % capacityFrames_;
    auto frameAt = [&](std::int64_t k) {
        const std::int64_t slot = first + k;
        return storage + (slot < capacityFrames_ ? slot : slot - capacityFrames_) * channels;
    };
    // One output frame takes the first stored one, which avoids dividing by frames - 1 = 0 below;
    // all consuming frames are still used up.
    if (frames == 1) {
        std::copy_n(frameAt(0), channels, destination);
    } else if (frames == consuming) {
        // As stored: at most two spans, the second from the start of storage.
        const std::int64_t head = std::min(frames, capacityFrames_ - first);
        std::copy_n(storage + first * channels, std::size_t(head) * std::size_t(channels), destination);
        std::copy_n(storage, std::size_t(frames - head) * std::size_t(channels), destination + head * channels);
    } else {
        // Linear interpolation that maps the first and last output frames to the first and last
        // consumed. For 5 frames into 9 the step is 0.5, so output 3 lies halfway between frames 1
        // and 2. At the end k1 is held at frame 4, so no frame beyond those consumed is read.
        const float step = float(consuming - 1) / float(frames - 1);
        for (std::int64_t i = 0; i < frames; ++i) {
            const float pos = step * float(i);
            const auto k = std::int64_t(pos);
            const std::int64_t k1 = std::min(k + 1, consuming - 1);
            const float frac = pos - float(k);
            const float* s0 = frameAt(k);
            const float* s1 = frameAt(k1);
            for (int c = 0; c < channels; ++c)
                destination[i * channels + c] = s0[c] + frac * (s1[c] - s0[c]);
        }
    }
    readIndex_->store(r + consuming, std::memory_order_release);
    return consuming;
}

// Belongs to the reader's side, since it moves the read index. The count is clamped to the fill,
// and a negative one drops nothing.
std::int64_t AudioRingBuffer::discard(std::int64_t frames)
{
    const std::int64_t w = writeIndex_->load(std::memory_order_acquire);
    const std::int64_t r = readIndex_->load(std::memory_order_relaxed);
    const std::int64_t n = std::clamp<std::int64_t>(frames, 0, w - r);
    readIndex_->store(r + n, std::memory_order_release);
    return n;
}

// Copies without consuming. Unlike read, it delivers a partial amount and leaves the destination
// beyond the returned count untouched.
std::int64_t AudioRingBuffer::peek(float* destination, std::int64_t frames) const
{
    const std::int64_t w = writeIndex_->load(std::memory_order_acquire);
    const std::int64_t r = readIndex_->load(std::memory_order_relaxed);
    const std::int64_t n = std::clamp<std::int64_t>(frames, 0, w - r);
    const std::size_t channels = std::size_t(channelCount_);
    const std::int64_t first = r % capacityFrames_;
    const std::int64_t head = std::min(n, capacityFrames_ - first);
    std::copy_n(storage_.get() + std::size_t(first) * channels, std::size_t(head) * channels, destination);
    std::copy_n(storage_.get(), std::size_t(n - head) * channels, destination + std::size_t(head) * channels);
    return n;
}

std::int64_t AudioRingBuffer::fillLevel() const
{
    // On the reader's side this is a lower bound, as only the writer can change it meanwhile, and
    // only upward.
    return writeIndex_->load(std::memory_order_acquire) - readIndex_->load(std::memory_order_relaxed);
}

// Rewrites the samples and both indices, which breaks the rule of one owner per index, so neither
// side may be active.
void AudioRingBuffer::reset()
{
    std::fill_n(storage_.get(), std::size_t(capacityFrames_) * std::size_t(channelCount_), 0.0f);
    readIndex_->store(0, std::memory_order_release);
    writeIndex_->store(0, std::memory_order_release);
}

} // namespace hushcaster
