// The two real-time audio threads of an engine. Nothing here allocates,
// locks, logs, throws or blocks; the only calls that may take time are the
// audio unit render call and the suppressor.

#include "hushcaster/engine/AudioEngine.h"

#include "platform/audio/AudioUnits.h"
#include "platform/audio/HostTime.h"
#include "platform/audio/SlowCallbackTimer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numeric>
#include <cstring>
#include <utility>

namespace hushcaster {

using namespace platform;

namespace {

std::int64_t hostNanosNow() noexcept
{
    return std::int64_t(AudioConvertHostTimeToNanos(AudioGetCurrentHostTime()));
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
    inputStoredFrames_ += stored;
    if (stored < frames)
        ringOverrunFrames_.add(frames - stored);
}

bool AudioEngine::takeIn(std::int64_t frames) noexcept
{
    InputScratch& scratch = *inputScratch_;
    const std::int64_t F = frames;
    const int channels = inputChannelCount_;
    const NoiseSuppressorFrameMode mode = suppressor_->frameMode();
    if (mode == NoiseSuppressorFrameMode::chunkedVariable) {
        const std::int64_t chunk = std::max(1, suppressor_->optimalFrameCount());
        for (std::int64_t u = 0; u < F; u += chunk) {
            const std::int64_t v = std::min(chunk, F - u);
            for (int c = 0; c < channels; ++c)
                scratch.shifted[std::size_t(c)] = scratch.planar[std::size_t(c)] + u;
            if (!runSuppressor(scratch.shifted.data(), v))
                return false;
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
                    return false;
                }
                writeToRing(reblocker.planar.data(), reblocker.blockFrames);
                reblocker.pendingFrames = 0;
            }
        }
    } else {
        if (!runSuppressor(scratch.planar.data(), F))
            return false;
        writeToRing(scratch.planar.data(), F);
    }
    return true;
}

bool AudioEngine::conceal(std::int64_t frames) noexcept
{
    InputScratch& scratch = *inputScratch_;
    for (std::int64_t u = 0; u < frames;) {
        const std::int64_t v = std::min<std::int64_t>(frames - u, scratch.capacityFrames);
        scratch.prepare(UInt32(v));
        for (int c = 0; c < inputChannelCount_; ++c)
            std::fill_n(scratch.planar[std::size_t(c)], std::size_t(v), 0.0f);
        if (!takeIn(v))
            return false;
        u += v;
    }
    return true;
}

OSStatus AudioEngine::handleInput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp, UInt32 bus,
    UInt32 frames) noexcept
{
    inputCallbackCount_.add(1);
    const SlowCallbackTimer timing(slowInputCallbacks_, slowInputCallbacksOnProcessor_, frames, sampleRate_);
    if (inputUnit_ == nullptr || !inputScratch_ || !ringBuffer_ || frames == 0)
        return noErr;
    InputScratch& scratch = *inputScratch_;
    if (std::int64_t(frames) > scratch.capacityFrames) {
        inputRenderErrCount_.add(1);
        lastRenderErrStatus_.set(kAudioUnitErr_TooManyFramesToProcess);
        return kAudioUnitErr_TooManyFramesToProcess;
    }
    const std::int64_t F = frames;
    const int channels = inputChannelCount_;

    const std::int64_t generation = metricsResetGeneration_.load();
    if (generation != inputAppliedMetricsResetGeneration_.load()) {
        ringOverrunFrames_.set(0);
        inputFrames_.set(0);
        totalProcessNanos_.set(0);
        maxProcessNanos_.set(0);
        processCallCount_.set(0);
        inputPeakSinceFlush_.set(0);
        rawInputPeakSinceFlush_.set(0);
        concealedFrames_.set(0);
        slowInputCallbacks_.set(0);
        slowInputCallbacksOnProcessor_.set(0);
        inputAppliedMetricsResetGeneration_.set(generation);
    }

    // A graph cycle this side was woken too late for (the machine busy) never
    // brought its frames, and the stamps from then on lie that many frames
    // further on than the last stamp and its frames say. Left out, the ring
    // would hold that much less than the cushion from then on, the output's
    // estimate would take the gap for a slow microphone and repeat frames
    // until it was made up, and a block a little late meanwhile would run
    // the ring dry. Silence goes in their place, through the suppressor and
    // into the ring as the microphone's frames would, so that both timelines
    // stay with the clock and the cushion stays whole. Only a gap of about a
    // block or more counts (a stamp a little off its place is the server's
    // jitter, see StampOffsetTracker), at most kMaxConcealedBlocks blocks
    // (beyond: a new timeline), and never at a change of buffer size (the
    // stamps follow the new blocks).
    // One stamp that far on proves nothing, though: a callback woken a cycle
    // late reads the clock of the cycle then running for the buffer of the
    // one it missed, whose frames are all there, and the next buffer comes
    // with that same stamp. So that stamp stands at its place on the
    // timeline and the next callback decides: back on the timeline, nothing
    // was lost (the callback before ran that late); as far on again, the
    // timeline moved. Nor did the ring lose what the output was not asked
    // for meanwhile: a thread held up for a cycle misses it on both sides
    // (one client runs both streams), the ring neither gained nor lost a
    // frame, and silence put in would be a block too many, which the drift
    // correction then drops a frame per buffer (at 256 frames on a busy
    // machine a call did so dozens of times a minute, and the voice moved
    // against itself by 5 ms each time). So only the frames the input lost
    // beyond those the output missed go in, one block after their place
    // (the cushion covers the one cycle in between). The other way round,
    // frames the output was not asked for while the input lost none are a
    // block the ring holds too many: once they have stood a callback (a
    // stamp that comes back took none), the output lets them go at once,
    // where it would otherwise drop them a frame per buffer and play the
    // voice that much later meanwhile.
    const bool stamped = timeStamp != nullptr && (timeStamp->mFlags & kAudioTimeStampHostTimeValid) != 0;
    std::int64_t stampNanos = stamped ? std::int64_t(AudioConvertHostTimeToNanos(timeStamp->mHostTime)) : 0;
    const std::int64_t outputMissed = outputMissedFrames_.load();
    bool jumped = false;
    if (stamped && inputStamps_.known() && lastInputCallbackFrames_ != 0 && std::llabs(F - lastInputCallbackFrames_) <= 1) {
        const std::int64_t expected = inputStamps_.expectedNanos(sampleRate_);
        const auto missed = std::int64_t(std::llround(double(stampNanos - expected) * sampleRate_ * 1e-9));
        jumped = isMissedCycles(missed, F);
        if (std::exchange(unconfirmedGapFrames_, 0) != 0) {
            if (jumped) {
                jumped = false;
                // How late the callback before ran, on the timeline as it moved.
                inputLateWindow_.add(
                    std::clamp<std::int64_t>(unconfirmedGapLateFrames_ - missed, 0, inputBlockFrames_.load()),
                    hostNanosNow());
                inputLateFrames_.set(inputLateWindow_.value());
                inputStamps_.skip(missed);
                const std::int64_t taken = std::clamp<std::int64_t>(outputMissed - outputMissedTaken_, 0, missed);
                outputMissedTaken_ += taken;
                const std::int64_t lost = missed - taken;
                if (lost > 0) {
                    concealedFrames_.add(lost);
                    if (!conceal(lost))
                        return noErr;
                }
            } else if (std::llabs(stampNanos - expected) <= StampOffsetTracker::kToleranceNanos) {
                // The callback before ran that late.
                inputLateWindow_.add(std::min(unconfirmedGapLateFrames_, inputBlockFrames_.load()), hostNanosNow());
                inputLateFrames_.set(inputLateWindow_.value());
            }
        }
        if (jumped) {
            unconfirmedGapFrames_ = missed;
            stampNanos = expected;
        }
    } else {
        unconfirmedGapFrames_ = 0;
    }
    if (unconfirmedGapFrames_ == 0) {
        if (const std::int64_t standing = std::min(outputMissedSeen_, outputMissed) - outputMissedTaken_; standing > 0) {
            outputMissedTaken_ += standing;
            outputLetGoFrames_.add(standing);
        }
    }
    outputMissedSeen_ = outputMissed;

    scratch.prepare(frames);
    if (const OSStatus status = AudioUnitRender(inputUnit_, ioActionFlags, timeStamp, bus, frames, scratch.abl); status != noErr) {
        inputRenderErrCount_.add(1);
        lastRenderErrStatus_.set(status);
        return status;
    }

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
    rawInputPeakSinceFlush_.raise(rawPeak);
    inputFrames_.add(F);

    callbackProcessedPeak_ = 0.0f;
    const NoiseSuppressorFrameMode mode = suppressor_->frameMode();
    if (!takeIn(F))
        return noErr;
    inputPeakSinceFlush_.raise(callbackProcessedPeak_);
    inputHealthyCallbackCount_.add(1);

    // What the output needs to see the fill level without this side's block
    // phase: how many frames the input path has taken in (stored, or pending
    // in the reblocker) as of this callback's host time, and the most it
    // ever holds back from the ring.
    const std::int64_t pending = inputReblocker_ && mode == NoiseSuppressorFrameMode::exactOptimal
        ? std::int64_t(inputReblocker_->pendingFrames)
        : 0;
    const std::int64_t now = hostNanosNow();
    // A new buffer size (the device's, or the graph's quantum) makes what the
    // side held back before meaningless: the largest block starts again from
    // the new one, with what the reblocker can keep pending behind it. So
    // does a first callback unlike the buffer the device claimed (a server
    // whose graph runs its own quantum).
    const std::int64_t previous = lastInputCallbackFrames_ != 0 ? lastInputCallbackFrames_ : preparedInputCallbackFrames_;
    if (previous != 0 && std::llabs(F - previous) > 1) {
        inputBlockWindow_.reset();
        const std::int64_t block = inputReblocker_ && mode == NoiseSuppressorFrameMode::exactOptimal
            ? std::int64_t(inputReblocker_->blockFrames)
            : 0;
        inputBlockFloor_ = F + (block > 0 ? block - std::gcd(F, block) : 0);
    }
    lastInputCallbackFrames_ = F;
    inputBlockWindow_.add(F + pending, now);
    inputBlockFrames_.set(std::max(inputBlockFloor_, inputBlockWindow_.value()));
    if (stamped) {
        // The stamp is the capture time of the callback's first frame, which
        // lies some way before the callback; how far depends on the server
        // (buffer, safety offset, quantum), so the least distance of the last
        // seconds stands in for it: the callback's own time, without its
        // scheduling jitter (see StampOffsetTracker). How much later than
        // that a callback has run (at most a block) tells the output which
        // of its cycles a late block would miss.
        const auto seen = inputStamps_.observe(stampNanos, now, F, sampleRate_);
        const std::int64_t stamp = seen.stampNanos;
        const std::int64_t lag = inputStamps_.offsetNanos();
        const auto late = std::int64_t(double(now - stamp - lag) * sampleRate_ * 1e-9);
        // Behind a stamp a block or more on, how late this callback ran is
        // known only once the next tells whether the timeline moved.
        if (jumped)
            unconfirmedGapLateFrames_ = std::max<std::int64_t>(late, 0);
        else
            inputLateWindow_.add(std::clamp<std::int64_t>(late, 0, inputBlockFrames_.load()), now);
        inputLateFrames_.set(inputLateWindow_.value());
        const double takenIn = double(inputStoredFrames_ + pending);
        inputProductionOrigin_.store(stamp + lag - std::llround(takenIn * 1e9 / sampleRate_));
    }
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

// The output's fill level and its drift band.
//
// The input reaches the ring in blocks (a callback's frames, or reblocked
// suppressor blocks), so the frames stored when an output buffer is due
// depend on where that buffer falls between two input blocks: they swing by
// up to a block from one callback to the next (a 44.1 kHz microphone gives
// 522- or 523-frame blocks against 480-frame output buffers), and at equal
// block sizes they jump by a whole block each time the two clocks' cycles
// slip past each other. The drift decision therefore looks at the fill the
// output would see if the input arrived continuously: the frames the input
// path has taken in by this buffer's host time ((t − origin) × rate, see
// inputProductionOrigin_) minus the frames consumed, kept between the stored
// frames (less what came in after the cycle's time when the callback runs
// late) and the stored frames plus one input block and the input's
// lateness (a block that is due but late). Drops and repeats then
// follow the real clock difference, not the block phase. The two stamps mean
// different instants (the input's first frame captured, the output's first
// frame played), so each side measures its callbacks against the host clock
// and the estimate holds whatever constant lies between the two.
//
// Held within the band, that fill never falls below cushion + F − B − 1, and
// the stored frames lie at most one input block below it; the cushion is
// therefore at least one input block plus B, so that F − 1 frames are
// always stored (no underrun, however the blocks fall). An input callback
// can run late, though (a graph that wakes its clients late): an output
// cycle that comes p frames after a block was due finds it missing when the
// block is more than p frames late, and then stores a block and p frames
// fewer. Once the input has run later than p, the cushion therefore holds
// p more (the greatest such p of the last seconds): nothing where the
// output's cycles lie further from the input's than the input has run late,
// as at equal block sizes on one clock, up to the lateness seen where they
// slip past each other. The cushion is thus sized from the jitter measured
// (the input's lateness over the last seconds, at most a block), not from a
// count of blocks; a late cycle grows it by what it measured, and a calm
// machine gets it back once the window has forgotten the lateness. A cycle
// the input missed altogether (woken too late for it) takes a whole block
// from the stored frames once; once the next stamp shows it lost, the input
// puts silence in its place (see handleInput), so that the frames taken in,
// the origin and the fill follow the clock as before and the cushion is whole
// again. A cycle both sides missed takes nothing from it: the output was not
// asked for the frames the input did not bring. One the output alone missed
// leaves a block too many, which it lets go at once (counted apart from the
// drift drops) rather than a frame per buffer. With callbacks on time:
//   - 48 kHz, 480-frame input blocks and output buffers: B = 15, cushion =
//     480 + 15 = 495; the fill is held between 960 and 990 frames and never
//     stores fewer than 479.
//   - a graph at a 256-frame quantum: B = 8, cushion 264 (5.5 ms).
//   - a 44.1 kHz microphone with 480-frame buffers (522–523-frame blocks
//     after conversion) into 480-frame output buffers: cushion 523 + 15 =
//     538.
//   - a reblocker of 480-frame blocks behind 512-frame callbacks keeps up to
//     448 frames pending: 512 + 448 + 15 = 975.
// The largest block is known from the microphone's buffer before the units
// start: a cushion that grew after the output warmed up would leave the
// fill below the band, and the latency would creep up a frame per buffer
// (or the ring run dry) until it caught up. Where the microphone's buffer
// cannot be read, or the callbacks bring other blocks than it says, the
// first callback's block counts from the start (before the output warms up).
// When the buffer changes while the engine runs (a server's quantum
// follows its clients), the blocks, the stamps' offsets and the lateness
// are learned again from the new callbacks on: a larger block can leave
// the ring short once, at the change, and the output then warms up again
// with the new cushion; a smaller one gives its frames back a frame per
// buffer.
void AudioEngine::handleOutput(const AudioTimeStamp* timeStamp, AudioBufferList* ioData, UInt32 frames) noexcept
{
    outputCallbackCount_.add(1);
    const SlowCallbackTimer timing(slowOutputCallbacks_, slowOutputCallbacksOnProcessor_, frames, sampleRate_);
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
        letGoFrames_.set(0);
        driftRepeatFrames_.set(0);
        warmUpDiscardFrames_.set(0);
        outputPeakSinceFlush_.set(0);
        slowOutputCallbacks_.set(0);
        slowOutputCallbacksOnProcessor_.set(0);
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
    // A stamp a block or more past where the last one and its frames put it:
    // a cycle this side was not asked for (its thread held up), or, when the
    // next comes back as far, a callback that read the next cycle's clock.
    // The input side nets its own lost frames against these (handleInput).
    if (timeStamp != nullptr && (timeStamp->mFlags & kAudioTimeStampHostTimeValid) != 0) {
        const auto stamp = std::int64_t(AudioConvertHostTimeToNanos(timeStamp->mHostTime));
        if (lastOutputStampNanos_ != 0 && std::llabs(F - lastOutputStampFrames_) <= 1) {
            const std::int64_t moved
                = std::llround(double(stamp - lastOutputStampNanos_) * sampleRate_ * 1e-9) - lastOutputStampFrames_;
            if (isMissedCycles(std::llabs(moved), F)) {
                outputMissedFrames_.add(moved);
                unconfirmedOutputMoveFrames_ = std::max<std::int64_t>(moved, 0);
            } else {
                // The timeline stayed where the stamp before moved it (which
                // stood as an outlier, see StampOffsetTracker): the cycles
                // were missed, and the stamps go on from there.
                if (unconfirmedOutputMoveFrames_ != 0 && std::llabs(moved) < F / 4)
                    outputStamps_.skip(unconfirmedOutputMoveFrames_);
                unconfirmedOutputMoveFrames_ = 0;
            }
        }
        lastOutputStampNanos_ = stamp;
        lastOutputStampFrames_ = F;
    }
    // The origin first: the ring then holds at least what it accounts for.
    const std::int64_t origin = inputProductionOrigin_.load();
    std::int64_t available = ringBuffer_->fillLevel();
    const std::int64_t inputBlock = inputBlockFrames_.load();
    std::int64_t fill = available;
    if (origin != kNoOrigin && timeStamp != nullptr && (timeStamp->mFlags & kAudioTimeStampHostTimeValid) != 0) {
        // The stamp is the time the buffer's first frame will play, some way
        // after the callback: the greatest distance of the last seconds
        // places the callback on the input's timeline, whatever the stamps'
        // convention (see StampOffsetTracker).
        const std::int64_t now = hostNanosNow();
        const auto seen = outputStamps_.observe(
            std::int64_t(AudioConvertHostTimeToNanos(timeStamp->mHostTime)), now, F, sampleRate_);
        if (seen.verdict == StampOffsetTracker::Verdict::restarted)
            unconfirmedOutputMoveFrames_ = 0; // it took the new timeline at once
        const std::int64_t onTime = seen.stampNanos + outputStamps_.offsetNanos();
        const double takenIn = double(onTime - origin) * sampleRate_ * 1e-9;
        const auto estimate = std::int64_t(std::llround(takenIn)) - outputConsumedFrames_;
        const std::int64_t late = inputLateFrames_.load();
        // A callback that runs late (its thread woken late, the stamp still
        // the cycle's) may find blocks stored that the input took in after
        // the cycle's time: the fill at that time may then lie as many
        // blocks below the stored frames. Held at the stored frames, it
        // would drop a frame now and repeat one once the callbacks were on
        // time again, in turn for as long as the output's wake-ups jitter.
        const auto outputLate = std::int64_t(double(now - onTime) * sampleRate_ * 1e-9);
        const std::int64_t storedSince
            = outputLate > 0 && inputBlock > 0 ? inputBlock * ((outputLate + inputBlock - 1) / inputBlock) : 0;
        fill = std::clamp(estimate, std::max<std::int64_t>(available - storedSince, 0), available + inputBlock + late);
        // How far this cycle lies past the last input block it received: a
        // block that late would have missed it, so the cushion holds that
        // much more while the input runs that late (the input's lateness
        // of the last seconds).
        const std::int64_t phase = std::max<std::int64_t>(fill - available, 0);
        lateAllowanceWindow_.add(phase < late ? phase : 0, now);
        lateAllowanceFrames_.set(std::clamp<std::int64_t>(lateAllowanceWindow_.value(), 0, late));
    }
    const std::int64_t cushion = cushionFrames(F);

    if (!cushionWarmedUp_) {
        if (fill < cushion + F) {
            silence();
            cushionSkipFrames_.add(F);
            currentOutputMeanSquare_.set(0);
            return;
        }
        cushionWarmedUp_ = true;
        lastReadShort_ = false;
        // Start inside the band, at the cushion: frames beyond it are skipped
        // before the first sound rather than dropped one per buffer.
        const std::int64_t skipped = ringBuffer_->discard(fill - (cushion + F));
        warmUpDiscardFrames_.add(skipped);
        outputConsumedFrames_ += skipped;
        available -= skipped;
        fill -= skipped;
    }
    // Frames the input found this side was not asked for (see handleInput):
    // as many as the fill holds beyond the cushion, never below a buffer.
    // They are let go once the fill shows them (the output's stamps may show
    // the cycle it missed a callback later than the input's do), all that
    // is owed at once: what the fill does not show then was never too many.
    // Cut there, the voice would jump from one instant to another a block
    // on (a click). So the frames that would have played next fade out over
    // the first `seam` frames of this buffer while the frames after those
    // let go fade in, and the buffer goes on from there: the frames consumed,
    // the fill and the latency are as with the cut. The fade is linear, the
    // two gains summing to one: the two stretches are the same voice a block
    // (5–20 ms) apart, often alike (a vowel's periods), and then keep their
    // level and never pass the louder of them (no step beyond the voice's
    // own and 2 × its peak / (seam + 1) per frame, nothing pushed into the
    // clamp), where equal power would lift them by up to 3 dB; two
    // stretches unlike dip by as much for a few milliseconds. A few
    // milliseconds (at most kSeamSeconds) is long enough that the fade's own
    // slope stays below a voice's steps, and never longer than the buffer,
    // which holds it.
    std::int64_t seam = 0;
    if (const std::int64_t owed = outputLetGoFrames_.load() - outputLetGoDone_; owed > 0) {
        const std::int64_t room = std::min(fill - F - cushion, available - F);
        if (room > 0) {
            outputLetGoDone_ += owed;
            // The ring holds a buffer beyond the frames let go (room is at
            // most available − F): the fade's frames on both sides are there.
            seam = ringBuffer_->peek(seamFrames_.get(), std::min(seamCapacityFrames_, F));
            const std::int64_t gone = ringBuffer_->discard(std::min(owed, room));
            letGoFrames_.add(gone);
            outputConsumedFrames_ += gone;
            available -= gone;
            fill -= gone;
        }
    }
    // A block that comes later than this cycle, before the cushion has
    // learned such lateness, leaves the ring short by as far as the cycle
    // lies past the block's time, less the drift band: a few frames to
    // most of a block. The cycle plays every frame stored and silence for
    // the rest only, and the stream stays warm: the late block follows in
    // order, and the frames it brings beyond the cushion are the latency the
    // cycle's silence added. The fill shows them, as only the frames really
    // read count as consumed, and so does the latency reported; the
    // cushion's share for the lateness now measured takes them, or the
    // drift band gives them back. Going cold instead cost a whole buffer of
    // silence and, warming up, a block of voice thrown away. Short again at
    // the next cycle, the input is not merely late (stopped, or a cycle
    // lost): the output warms up again from what it gets. One frame short
    // is a drift repeat.
    const bool shortRead = available < (F >= 2 ? F - 1 : F);
    if (shortRead && lastReadShort_) {
        silence();
        cushionSkipFrames_.add(F);
        ringUnderrunFrames_.add(std::max<std::int64_t>(F - available, 0));
        cushionWarmedUp_ = false;
        outputReadLatency_.set(0);
        currentOutputMeanSquare_.set(0);
        return;
    }
    lastReadShort_ = shortRead;

    const std::int64_t played = shortRead ? std::max<std::int64_t>(available, 0) : F;
    std::int64_t consume = played;
    if (shortRead) {
        std::fill_n(out + played * C, std::size_t((F - played) * C), 0.0f);
        ringUnderrunFrames_.add(F - played);
    } else if (F >= 2) {
        const std::int64_t B = driftBandFrames(F);
        // The voice-processing unit's slices may come unevenly: its band
        // is wider by the largest block measured (not by the largest slice
        // it may render, 4,096 frames: within that band the latency a late
        // cycle added would never be given back).
        const std::int64_t margin = std::max(B, useVoiceProcessing_ ? inputBlock : 0);
        const std::int64_t excess = fill - F;
        if (excess > cushion + margin)
            consume = F + 1;
        else if (excess < cushion - B)
            consume = F - 1;
        consume = std::min(consume, available);
    }
    if (played > 0 && ringBuffer_->read(out, played, consume) != consume) {
        outputBufferErrCount_.add(1);
        lastOutputErrCode_.set(-3);
        cushionWarmedUp_ = false;
        outputReadLatency_.set(0);
        currentOutputMeanSquare_.set(0);
        return;
    }
    // The fade over the seam (see the frames let go above).
    for (std::int64_t j = 0, n = std::min(seam, played); j < n; ++j) {
        const float in = float(j + 1) / float(n + 1);
        for (std::int64_t c = 0; c < C; ++c) {
            const float before = seamFrames_[std::size_t(j * C + c)];
            out[j * C + c] = before + in * (out[j * C + c] - before);
        }
    }
    // The buffer's first frame was taken in `fill` frames before this cycle;
    // it plays one buffer after it.
    outputReadLatency_.set((F << 32) | std::clamp<std::int64_t>(fill, 0, 0xffffffff));
    outputConsumedFrames_ += consume;
    if (!shortRead && consume == F + 1)
        driftDropFrames_.add(1);
    else if (!shortRead && consume == F - 1)
        driftRepeatFrames_.add(1);

    if (muteState_.load() != 0)
        silence();
    // A NaN compares false both ways and would pass a plain clamp into the
    // call (the suppressor removes them; with it off, nothing else would):
    // it plays as silence.
    for (std::int64_t i = 0; i < F * C; ++i)
        out[i] = std::isnan(out[i]) ? 0.0f : std::clamp(out[i], -1.0f, 1.0f);

    float sum = 0.0f;
    for (std::int64_t i = 0; i < F; ++i)
        sum += out[i * C] * out[i * C];
    currentOutputMeanSquare_.set(F == 0 ? 0.0f : sum / float(F));
    outputPeakSinceFlush_.raise(peakOf(out, F, C));
    outputHealthyCallbackCount_.add(1);
}

} // namespace hushcaster
