/*
 * Wraps a noise suppressor so that it can be switched on and off while audio runs, calling it only
 * when enabled. The unprocessed signal always goes through a delay line as long as the wrapped
 * suppressor's latency, so both paths line up and switching does not shift the audio. After
 * switching on, process puts out delayed raw audio for the warm-up, then fades to the processed
 * signal; switching off returns to raw at once.
 */
#include "hushcaster/engine/DemandGatedSuppressor.h"

#include "Precondition.h"

#include <algorithm>
#include <cstddef>

namespace hushcaster {

DemandGatedSuppressor::DemandGatedSuppressor(std::shared_ptr<NoiseSuppressor> wrapping, bool initiallyEnabled)
    : wrapped_(std::move(wrapping))
    , enabled_(initiallyEnabled ? 1 : 0)
{
    precondition(wrapped_ != nullptr, "DemandGatedSuppressor needs a suppressor to wrap");
    precondition(wrapped_->channelCount() >= 1, "the wrapped suppressor has no channel");
    precondition(wrapped_->optimalFrameCount() >= 1, "the wrapped suppressor has no optimal frame count");
    // The scratch is allocated once, at the optimal frame count, so a suppressor with unbounded
    // calls could not be served.
    precondition(wrapped_->frameMode() != NoiseSuppressorFrameMode::variable,
        "the wrapped suppressor must bound its frames per call");
    channels_ = wrapped_->channelCount();
    scratchCapacity_ = wrapped_->optimalFrameCount();
    rawDelaySamples_ = std::max(wrapped_->outputDelaySamples(), 0);
    rtObservedEnabled_ = initiallyEnabled;
    warmupFramesRemaining_ = initiallyEnabled ? rawDelaySamples_ : 0;

    processStorage_.assign(std::size_t(channels_) * std::size_t(scratchCapacity_), 0.0f);
    processScratch_.resize(std::size_t(channels_));
    // These pointers lead into processStorage_, which must not be resized afterwards.
    for (int c = 0; c < channels_; ++c)
        processScratch_[std::size_t(c)] = processStorage_.data() + std::size_t(c) * std::size_t(scratchCapacity_);
    rawDelay_.assign(std::size_t(channels_) * std::size_t(rawDelaySamples_), 0.0f);
}

// Works in place and returns 0 on success. A wrong channel or frame count is refused before the
// planes, the delay line or the gate state change.
std::int32_t DemandGatedSuppressor::process(float* const* planes, int planeCount, int frameCount)
{
    lastCallInvokedWrappedProcessor_ = false;
    if (planeCount != channels_)
        return kChannelCountMismatch;
    if (frameCount < 1 || frameCount > scratchCapacity_)
        return kNotReady;
    const int n = frameCount;

    // Read once per call, so a whole block sees one setting. On a change the wrapped suppressor is
    // reset so that it does not carry on from audio heard before the gap.
    const bool gate = enabled_.load() != 0;
    if (gate != rtObservedEnabled_) {
        wrapped_->reset();
        rtObservedEnabled_ = gate;
        warmupFramesRemaining_ = gate ? rawDelaySamples_ : 0;
        crossfadeFramesRemaining_ = gate ? wrapped_->optimalFrameCount() : 0;
    }

    // Split: the undelayed input goes to the scratch, the planes carry the
    // input delayed by the wrapped suppressor's latency, so raw and processed
    // stay time-aligned.
    for (int c = 0; c < channels_; ++c)
        std::copy_n(planes[c], n, processScratch_[std::size_t(c)]);
    // Each sample swaps places with the one stored a full delay earlier. With a delay of 3, start
    // 1 and 4 frames, the slots are 1, 2, 0, 1 and the next start is (1 + 4) % 3 = 2. This runs
    // while disabled too, so the line already holds recent audio when the gate opens.
    if (rawDelaySamples_ >= 1) {
        const int start = rawDelayIndex_;
        for (int c = 0; c < channels_; ++c) {
            float* line = rawDelay_.data() + std::size_t(c) * std::size_t(rawDelaySamples_);
            float* plane = planes[c];
            int index = start;
            for (int i = 0; i < n; ++i) {
                const float x = plane[i];
                plane[i] = line[index];
                line[index] = x;
                if (++index == rawDelaySamples_)
                    index = 0;
            }
        }
        rawDelayIndex_ = int((std::int64_t(start) + n) % rawDelaySamples_);
    }

    if (!gate)
        return 0;

    lastCallInvokedWrappedProcessor_ = true;
    const std::int32_t status = wrapped_->process(processScratch_.data(), channels_, n);
    // On failure the planes already hold the delayed raw audio, and the warm-up and fade counts do
    // not advance.
    if (status != 0)
        return status;

    if (warmupFramesRemaining_ >= 1) {
        // A block in which the warm-up ends is still raw throughout: with 100 frames left and a
        // block of 480, processed audio begins with the next call.
        warmupFramesRemaining_ = std::max(warmupFramesRemaining_ - n, 0);
        return 0;
    }

    if (crossfadeFramesRemaining_ >= 1) {
        const int d = wrapped_->optimalFrameCount();
        const float span = float(d);
        int r = crossfadeFramesRemaining_;
        for (int j = 0; j < n; ++j) {
            if (r >= 1) {
                // The weight rises from 1/d to 1. With d = 4 it is 0.25, 0.5, 0.75, 1. The
                // remaining count is kept between calls, so shorter blocks continue the same ramp.
                const float x = float(d - r + 1) / span;
                for (int c = 0; c < channels_; ++c) {
                    const float raw = planes[c][j];
                    planes[c][j] = (1.0f - x) * raw + x * processScratch_[std::size_t(c)][std::size_t(j)];
                }
                --r;
            } else {
                for (int c = 0; c < channels_; ++c)
                    planes[c][j] = processScratch_[std::size_t(c)][std::size_t(j)];
            }
        }
        crossfadeFramesRemaining_ = r;
        return 0;
    }

    for (int c = 0; c < channels_; ++c)
        if (planes[c] != processScratch_[std::size_t(c)])
            std::copy_n(processScratch_[std::size_t(c)], n, planes[c]);
    return 0;
}

void DemandGatedSuppressor::reset()
{
    wrapped_->reset();
    std::fill(rawDelay_.begin(), rawDelay_.end(), 0.0f);
    rawDelayIndex_ = 0;
    const bool gate = enabled_.load() != 0;
    // Adopting the current setting keeps the next process call from seeing a switch. An enabled
    // suppressor therefore warms up again but goes to processed audio without a fade.
    rtObservedEnabled_ = gate;
    warmupFramesRemaining_ = gate ? rawDelaySamples_ : 0;
    crossfadeFramesRemaining_ = 0;
    lastCallInvokedWrappedProcessor_ = false;
}

} // namespace hushcaster
