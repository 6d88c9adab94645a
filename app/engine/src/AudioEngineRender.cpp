// The two real-time audio threads of an engine. Nothing here allocates,
// locks, logs, throws or blocks; the only calls that may take time are the
// audio unit render call and the suppressor.

#include "hushcaster/engine/AudioEngine.h"

#include "platform/audio/AudioUnits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

namespace hushcaster {

using namespace platform;

namespace {

std::uint64_t monotonicRawNanos() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

float peakOf(const float* samples, std::int64_t count, std::int64_t stride = 1) noexcept
{
    float peak = 0.0f;
    for (std::int64_t i = 0; i < count; ++i)
        peak = std::max(peak, std::fabs(samples[i * stride]));
    return peak;
}

} // namespace

bool AudioEngine::runSuppressor(float* const* planes, std::int64_t frames) noexcept
{
    const int planeCount = inputChannelCount_;
    if (offlineDump_)
        offlineDump_->tapPre(planes[0], frames);
    if (voiceTestCapture_)
        voiceTestCapture_->tapBefore(planes, planeCount, frames);
    const std::uint64_t t0 = monotonicRawNanos();
    const std::int32_t status = suppressor_->process(planes, planeCount, int(frames));
    if (status != 0) {
        inputProcessErrCount_.add(1);
        lastProcessErrCode_.set(status);
        return false;
    }
    const std::uint64_t t1 = monotonicRawNanos();
    if (demandGatedSuppressor_ == nullptr || demandGatedSuppressor_->lastCallInvokedWrappedProcessor()) {
        const std::uint64_t elapsed = t1 - t0;
        totalProcessNanos_.add(elapsed);
        maxProcessNanos_.raise(elapsed);
        processCallCount_.add(1);
    }
    callbackProcessedPeak_ = std::max(callbackProcessedPeak_, peakOf(planes[0], frames));
    if (offlineDump_)
        offlineDump_->tapPost(planes[0], frames);
    if (voiceTestCapture_)
        voiceTestCapture_->tapAfter(planes, planeCount, frames);
    return true;
}

void AudioEngine::writeToRing(const float* const* planes, std::int64_t frames) noexcept
{
    const std::int64_t stored = ringBuffer_->write(planes, inputChannelCount_, frames);
    if (stored < frames)
        ringOverrunFrames_.add(frames - stored);
}

OSStatus AudioEngine::handleInput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, UInt32 bus,
    UInt32 frames) noexcept
{
    inputCallbackCount_.add(1);
    if (inputUnit_ == nullptr || !inputScratch_ || !ringBuffer_ || frames == 0)
        return noErr;
    InputScratch& scratch = *inputScratch_;
    if (std::int64_t(frames) > scratch.capacityFrames) {
        inputRenderErrCount_.add(1);
        lastRenderErrStatus_.set(kAudioUnitErr_TooManyFramesToProcess);
        return kAudioUnitErr_TooManyFramesToProcess;
    }
    scratch.prepare(frames);
    if (const OSStatus status = AudioUnitRender(inputUnit_, ioActionFlags, timeStamp, bus, frames, scratch.abl); status != noErr) {
        inputRenderErrCount_.add(1);
        lastRenderErrStatus_.set(status);
        return status;
    }
    const std::int64_t F = frames;
    const int channels = inputChannelCount_;

    float loudest = 0.0f;
    float rawPeak = 0.0f;
    for (int c = 0; c < channels; ++c) {
        const float* plane = scratch.planar[std::size_t(c)];
        float sum = 0.0f;
        for (std::int64_t i = 0; i < F; ++i)
            sum += plane[i] * plane[i];
        loudest = std::max(loudest, sum / float(F));
        rawPeak = std::max(rawPeak, peakOf(plane, F));
    }
    currentInputMeanSquare_.set(loudest);

    const std::int64_t generation = metricsResetGeneration_.load();
    if (generation != inputAppliedMetricsResetGeneration_.load()) {
        ringOverrunFrames_.set(0);
        inputFrames_.set(0);
        totalProcessNanos_.set(0);
        maxProcessNanos_.set(0);
        processCallCount_.set(0);
        inputPeakSinceFlush_.set(0);
        rawInputPeakSinceFlush_.set(0);
        inputAppliedMetricsResetGeneration_.set(generation);
    }
    rawInputPeakSinceFlush_.raise(rawPeak);
    inputFrames_.add(F);

    callbackProcessedPeak_ = 0.0f;
    const NoiseSuppressorFrameMode mode = suppressor_->frameMode();
    if (mode == NoiseSuppressorFrameMode::chunkedVariable) {
        const std::int64_t chunk = std::max(1, suppressor_->optimalFrameCount());
        for (std::int64_t u = 0; u < F; u += chunk) {
            const std::int64_t v = std::min(chunk, F - u);
            for (int c = 0; c < channels; ++c)
                scratch.shifted[std::size_t(c)] = scratch.planar[std::size_t(c)] + u;
            if (!runSuppressor(scratch.shifted.data(), v))
                return noErr;
        }
        writeToRing(scratch.planar.data(), F);
    } else if (mode == NoiseSuppressorFrameMode::exactOptimal && inputReblocker_) {
        PlanarInputReblocker& reblocker = *inputReblocker_;
        std::int64_t u = 0;
        while (u < F) {
            const std::int64_t w = std::min<std::int64_t>(reblocker.blockFrames - reblocker.pendingFrames, F - u);
            for (int c = 0; c < channels; ++c)
                std::memcpy(reblocker.planar[std::size_t(c)] + reblocker.pendingFrames, scratch.planar[std::size_t(c)] + u,
                    std::size_t(w) * sizeof(float));
            reblocker.pendingFrames += int(w);
            u += w;
            if (reblocker.pendingFrames == reblocker.blockFrames) {
                if (!runSuppressor(reblocker.planar.data(), reblocker.blockFrames)) {
                    reblocker.pendingFrames = 0;
                    return noErr;
                }
                writeToRing(reblocker.planar.data(), reblocker.blockFrames);
                reblocker.pendingFrames = 0;
            }
        }
    } else {
        if (!runSuppressor(scratch.planar.data(), F))
            return noErr;
        writeToRing(scratch.planar.data(), F);
    }
    inputPeakSinceFlush_.raise(callbackProcessedPeak_);
    inputHealthyCallbackCount_.add(1);
    return noErr;
}

void AudioEngine::renderSilence(AudioUnitRenderActionFlags* ioActionFlags, AudioBufferList* ioData) noexcept
{
    if (ioActionFlags != nullptr)
        *ioActionFlags |= kAudioUnitRenderAction_OutputIsSilence;
    if (ioData == nullptr)
        return;
    for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i)
        if (ioData->mBuffers[i].mData != nullptr)
            std::memset(ioData->mBuffers[i].mData, 0, ioData->mBuffers[i].mDataByteSize);
}

void AudioEngine::handleOutput(AudioBufferList* ioData, UInt32 frames) noexcept
{
    outputCallbackCount_.add(1);
    const std::int64_t F = frames;
    const std::int64_t C = outputChannelCount_;
    if (outputMaximumFramesPerSlice_ != 0 && outputMaximumFramesPerSlice_ < frames)
        lastOutputErrCode_.set(-4);

    const std::int64_t generation = metricsResetGeneration_.load();
    if (generation != outputAppliedMetricsResetGeneration_.load()) {
        outputFrames_.set(0);
        ringUnderrunFrames_.set(0);
        cushionSkipFrames_.set(0);
        driftDropFrames_.set(0);
        driftRepeatFrames_.set(0);
        outputPeakSinceFlush_.set(0);
        outputAppliedMetricsResetGeneration_.set(generation);
    }

    const bool usable = ioData->mNumberBuffers >= 1 && ioData->mBuffers[0].mData != nullptr
        && std::int64_t(ioData->mBuffers[0].mDataByteSize / 4) >= F * C;
    if (!usable) {
        for (UInt32 i = 0; i < ioData->mNumberBuffers; ++i)
            if (ioData->mBuffers[i].mData != nullptr)
                std::memset(ioData->mBuffers[i].mData, 0, ioData->mBuffers[i].mDataByteSize);
        outputBufferErrCount_.add(1);
        lastOutputErrCode_.set(-1);
        currentOutputMeanSquare_.set(0);
        return;
    }
    float* out = static_cast<float*>(ioData->mBuffers[0].mData);
    auto silence = [&] { std::fill_n(out, std::size_t(F * C), 0.0f); };

    outputFrames_.add(F);
    if (!ringBuffer_) {
        silence();
        outputBufferErrCount_.add(1);
        lastOutputErrCode_.set(-2);
        currentOutputMeanSquare_.set(0);
        return;
    }
    const std::int64_t available = ringBuffer_->fillLevel();
    const std::int64_t cushion = cushionFrames();

    if (!cushionWarmedUp_) {
        if (available < cushion + F) {
            silence();
            cushionSkipFrames_.add(F);
            currentOutputMeanSquare_.set(0);
            return;
        }
        cushionWarmedUp_ = true;
    }
    if (available < (F >= 2 ? F - 1 : F)) {
        silence();
        cushionSkipFrames_.add(F);
        ringUnderrunFrames_.add(std::max<std::int64_t>(F - available, 0));
        cushionWarmedUp_ = false;
        currentOutputMeanSquare_.set(0);
        return;
    }

    std::int64_t consume = F;
    if (F >= 2) {
        const std::int64_t B = F < 256 ? 8 : F / 32;
        const std::int64_t margin = std::max<std::int64_t>(B, useVoiceProcessing_ ? std::int64_t(inputMaximumFramesPerSlice_) : 0);
        const std::int64_t excess = available - F;
        if (excess > cushion + margin)
            consume = F + 1;
        else if (excess < cushion - B)
            consume = F - 1;
    }
    if (ringBuffer_->read(out, F, consume) != consume) {
        outputBufferErrCount_.add(1);
        lastOutputErrCode_.set(-3);
        cushionWarmedUp_ = false;
        currentOutputMeanSquare_.set(0);
        return;
    }
    if (consume == F + 1)
        driftDropFrames_.add(1);
    else if (consume == F - 1)
        driftRepeatFrames_.add(1);

    if (muteState_.load() != 0)
        silence();
    for (std::int64_t i = 0; i < F * C; ++i)
        out[i] = std::clamp(out[i], -1.0f, 1.0f);

    float sum = 0.0f;
    for (std::int64_t i = 0; i < F; ++i)
        sum += out[i * C] * out[i * C];
    currentOutputMeanSquare_.set(F == 0 ? 0.0f : sum / float(F));
    outputPeakSinceFlush_.raise(peakOf(out, F, C));
    outputHealthyCallbackCount_.add(1);
}

} // namespace hushcaster
