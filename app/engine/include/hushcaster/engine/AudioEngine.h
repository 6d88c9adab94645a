#pragma once

#include "hushcaster/engine/AudioEngineError.h"
#include "hushcaster/engine/AudioEngineResidency.h"
#include "hushcaster/engine/AudioRingBuffer.h"
#include "hushcaster/engine/DemandGatedSuppressor.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"
#include "hushcaster/engine/NoiseSuppressor.h"
#include "hushcaster/engine/OfflineDump.h"
#include "hushcaster/engine/RTAtomicWord.h"
#include "hushcaster/engine/StampOffsetTracker.h"
#include "hushcaster/engine/VoiceTestCapture.h"
#include "hushcaster/engine/WindowedMaximum.h"

#include "platform/audio/CoreAudioTypes.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/UnifiedLog.h"

#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushcaster {

class DiagLogger;

using platform::AudioBufferList;
using platform::AudioTimeStamp;
using platform::AudioUnit;
using platform::AudioUnitRenderActionFlags;

// The input render thread's target: one zero-filled buffer per channel and
// the buffer list that points at them. Allocated before the units start.
class InputScratch {
public:
    // Both > 0 and capacityFrames × 4 within 32 bits.
    InputScratch(int channelCount, int capacityFrames);
    InputScratch(const InputScratch&) = delete;
    InputScratch& operator=(const InputScratch&) = delete;

    // Real-time: every buffer back to its own plane, frames × 4 bytes.
    void prepare(platform::UInt32 frames) noexcept;

    const int channelCount;
    const int capacityFrames;
    std::vector<float*> planar;
    AudioBufferList* abl;
    std::vector<float*> shifted; // per-chunk views, chunked mode

private:
    std::vector<std::unique_ptr<float[]>> storage_;
    std::unique_ptr<unsigned char[]> allocatedABL_;
};

// Collects exactly blockFrames frames per channel across input callbacks
// for a suppressor that needs fixed blocks.
class PlanarInputReblocker {
public:
    PlanarInputReblocker(int channelCount, int blockFrames);
    PlanarInputReblocker(const PlanarInputReblocker&) = delete;
    PlanarInputReblocker& operator=(const PlanarInputReblocker&) = delete;

    // Zeroes the pending block (reset boundary only).
    void clear() noexcept;

    const int channelCount;
    const int blockFrames;
    std::vector<float*> planar;
    int pendingFrames = 0;

private:
    std::vector<std::unique_ptr<float[]>> storage_;
};

// What the engine needs from its surroundings, passed in by its owner (the
// application passes its own logger, log sink, environment and registry; a
// test passes its own). Every pointer must be set and outlive the engine:
// AudioEngine::make stops the process when one is missing rather than fall
// back to a process-wide one.
struct AudioEngineServices {
    DiagLogger* diagLogger = nullptr;
    std::shared_ptr<platform::LogSink> osLog;
    const platform::Environment* environment = nullptr;
    HALOverrideOwnershipRegistry* halRegistry = nullptr;
    std::string bundleIdentifier = "zip.Vellik.Hushcaster";
};

// One capture-and-playback pipeline: a physical microphone through the HAL
// output unit or the voice-processing unit, the suppressor, a ring buffer
// with a start-up cushion and drift correction, and a HAL output unit
// playing into the output (virtual) device.
//
// Threads:
//  - set-up, start, stop and teardown run on the controller's tasks, one at
//    a time per engine, never on a render thread;
//  - handleInput runs on the capture unit's real-time thread, handleOutput
//    and renderSilence on the output units' real-time threads: they never
//    allocate, lock, log or block;
//  - flushMetrics, muteState() and the counters are for the main actor
//    (counters are relaxed atomics, readable anywhere, possibly one callback
//    old).
// Ownership: make() returns the only way to own an engine. When the last
// owner lets go the engine disposes of its units; when that disposal cannot
// prove both callbacks quiet, the engine and everything its callbacks can
// reach are kept for the rest of the process rather than freed under a
// running callback.
class AudioEngine {
public:
    struct MetricsSnapshot {
        std::int64_t inputFrames = 0;
        std::int64_t outputFrames = 0;
        std::int64_t ringOverrunFrames = 0;
        std::int64_t ringUnderrunFrames = 0;
        std::int64_t cushionSkipFrames = 0;
        float inputPeak = 0;
        float rawInputPeak = 0;
        float outputPeak = 0;
        std::uint64_t maxProcessNanos = 0;
        std::uint64_t avgProcessNanos = 0;
        std::int64_t processCallCount = 0;
        std::int64_t driftDropFrames = 0;
        std::int64_t driftRepeatFrames = 0;
        // Frames the output skipped on warming up to start inside the drift
        // band (at most an input block each time the cushion re-arms).
        std::int64_t warmUpDiscardFrames = 0;
        // Frames the input put in place of a graph cycle it missed (its
        // microphone frames never came): silence, so that the path's
        // timeline stays with the clock.
        std::int64_t concealedFrames = 0;
        // Frames of the cycles the output alone missed (its thread held up
        // past them: the call heard a break there), let go at once so that
        // the path's timeline stays with the clock; not drift corrections.
        std::int64_t letGoFrames = 0;
        // Input and output callbacks that took longer than half their
        // block's period (a graph needs every node of a cycle done within
        // it), and of those the ones whose thread was on the processor for
        // half a period: the rest the machine held up (another thread had
        // the processor).
        std::int64_t slowInputCallbacks = 0;
        std::int64_t slowInputCallbacksOnProcessor = 0;
        std::int64_t slowOutputCallbacks = 0;
        std::int64_t slowOutputCallbacksOnProcessor = 0;
    };

    // Touches no hardware and allocates no audio buffers. The voice-test
    // capture is fixed for the engine's life.
    static std::shared_ptr<AudioEngine> make(std::shared_ptr<NoiseSuppressor> suppressor,
        platform::AudioObjectID inputDeviceID, std::optional<std::vector<int>> inputChannelMap,
        platform::AudioObjectID outputDeviceID, bool useVoiceProcessing, bool muted,
        std::shared_ptr<VoiceTestCapture> voiceTestCapture, AudioEngineServices services);

    AudioEngine(const AudioEngine&) = delete;
    AudioEngine& operator=(const AudioEngine&) = delete;

    // ---- set-up (throws AudioEngineError)
    void prepare();
    void configureVoiceProcessingInput();
    AudioUnit configureInputUnit(platform::AudioObjectID device, bool perElementBinding);
    void initializeUnit(AudioUnit unit, const std::string& label);
    AudioUnit configureOutputUnit();
    AudioUnit makeAudioUnit(platform::OSType subtype, const std::string& label);
    platform::UInt32 maximumFramesPerSlice(AudioUnit unit, const std::string& label);
    platform::UInt32 setMaximumFramesPerSlice(platform::UInt32 frames, AudioUnit unit, const std::string& label);

    // ---- HAL overrides
    struct PinOutcome {
        platform::OSStatus status;
        platform::UInt32 appliedFrames;
    };
    PinOutcome pinBufferFrames(platform::AudioObjectID device, platform::UInt32 frames, const std::string& label);
    void restoreBufferFrameOverrides();

    // ---- residency
    // Brings the engine to running. Throws AudioEngineError or
    // AudioEngineResidencyTeardownError.
    void start();
    // To stopped; false (after logging) on an error.
    bool stop();
    // Running to prepared-but-parked: both units stop (the devices' IO with
    // them) and the boundary is reset; nothing is freed. resume() runs it
    // again from a fresh boundary (empty ring, reset suppressor, zero
    // metrics). Both throw as start() does; the engine then requires
    // external retirement.
    void park();
    void resume();
    platform::OSStatus stopOutputUnit();
    AudioEngineTeardownProof teardown(bool outputFirst);
    AudioEngineTeardownProof disposeUnits(bool outputFirst);
    AudioEngineResidencyController& residencyController();

    // ---- real time
    // The time stamps' host times (nanoseconds) place the input's blocks
    // against the output's buffers; either may be null or lack a valid host
    // time, and the output then goes by the stored frames alone.
    platform::OSStatus handleInput(AudioUnitRenderActionFlags* ioActionFlags, const AudioTimeStamp* timeStamp,
        platform::UInt32 bus, platform::UInt32 frames) noexcept;
    void handleOutput(const AudioTimeStamp* timeStamp, AudioBufferList* ioData, platform::UInt32 frames) noexcept;
    void renderSilence(AudioUnitRenderActionFlags* ioActionFlags, AudioBufferList* ioData) noexcept;

    // ---- metrics (main actor)
    MetricsSnapshot flushMetrics();
    // Only while neither render callback can run.
    void resetMetrics();

    // ---- what the controller and the tests read
    RTAtomicWord& muteState() { return muteState_; }
    RTAtomicWord& metricsResetGeneration() { return metricsResetGeneration_; }
    const std::shared_ptr<NoiseSuppressor>& suppressor() const { return suppressor_; }
    DemandGatedSuppressor* demandGatedSuppressor() const { return demandGatedSuppressor_; }
    const std::shared_ptr<VoiceTestCapture>& voiceTestCapture() const { return voiceTestCapture_; }
    const std::string& halOwnershipToken() const { return halOwnershipToken_; }
    platform::AudioObjectID inputDeviceID() const { return inputDeviceID_; }
    platform::AudioObjectID outputDeviceID() const { return outputDeviceID_; }
    bool useVoiceProcessing() const { return useVoiceProcessing_; }
    bool vpioBoundViaCurrentDevice() const { return vpioBoundViaCurrentDevice_; }
    AudioUnit inputUnit() const { return inputUnit_; }
    AudioUnit outputUnit() const { return outputUnit_; }
    bool inputIOStarted() const { return inputIOStarted_; }
    bool outputIOStarted() const { return outputIOStarted_; }
    bool outputStoppedForOutputFirstTeardown() const { return outputStoppedForOutputFirstTeardown_; }
    std::optional<platform::AudioObjectID> priorDefaultInputDeviceID() const { return priorDefaultInputDeviceID_; }
    const std::map<platform::AudioObjectID, AudioDeviceBufferFrameOverride>& bufferFrameOverrides() const
    {
        return bufferFrameOverrides_;
    }
    AudioRingBuffer* ringBuffer() const { return ringBuffer_.get(); }
    InputScratch* inputScratch() const { return inputScratch_.get(); }
    PlanarInputReblocker* inputReblocker() const { return inputReblocker_.get(); }
    OfflineDump* offlineDump() const { return offlineDump_.get(); }
    int inputChannelCount() const { return inputChannelCount_; }
    int outputChannelCount() const { return outputChannelCount_; }
    double sampleRate() const { return sampleRate_; }
    platform::UInt32 inputMaximumFramesPerSlice() const { return inputMaximumFramesPerSlice_; }
    platform::UInt32 outputMaximumFramesPerSlice() const { return outputMaximumFramesPerSlice_; }
    // Frames the output keeps stored beyond the buffer it reads, for output
    // buffers of `outputFrames`: at least 256 frames, and never less than
    // the largest input block
    // of the last seconds plus the drift band B, plus what a late input
    // block would take from the output's cycles (see handleOutput). The
    // largest input block is known from the microphone's buffer when the
    // engine is prepared, so the cushion the output warms up with is the one
    // it keeps while nothing changes; a larger block (the microphone's
    // buffer or the graph's quantum grew) or an input that runs later raises
    // it, and the drift correction then fills up to it a frame per buffer;
    // a smaller block, or a calm machine for some seconds, lowers it again
    // and the correction gives the frames back the same way.
    std::int64_t cushionFrames(std::int64_t outputFrames) const;
    // The largest number of frames the input side holds back from the ring:
    // a callback's frames plus those left pending in the reblocker, as the
    // microphone's buffer lets them be or as seen over the last seconds.
    std::int64_t inputBlockFrames() const { return inputBlockFrames_.load(); }
    // The most frames by which an input callback ran later after its stamp
    // than one on time over the last seconds, at most one input block.
    std::int64_t inputLateFrames() const { return inputLateFrames_.load(); }

    // The whole path's latency as it stands, in frames at the engine's rate:
    // from the time the microphone captured a frame to the time a client
    // recording the output device reads it. Its parts:
    //  - inputDeviceFrames: the microphone's latency and safety offset;
    //  - heldFrames: what the engine held between the two sides when its
    //    output last read: the frames the input had taken in by the
    //    output's cycle (stored in the ring, pending in the reblocker, or
    //    captured and not yet delivered) and the output had not consumed;
    //  - suppressorFrames: the suppressor's outputDelaySamples;
    //  - outputBufferFrames: the output's IO buffer: a cycle plays what it
    //    pulls one buffer after its own time;
    //  - outputDeviceFrames: the output device's latency and safety offset.
    // On PipeWire at a quantum of Q frames, from the microphone to the call,
    // each block of buffering and why it cannot go (in ms at Q = 256 and
    // 48 kHz, where a quantum is 5.33 ms):
    //  - the capture stream's buffer (5.33): the graph hands the
    //    microphone's frames over a quantum at a time, so the first frame
    //    of a block is a quantum old when the block arrives (in heldFrames:
    //    the read buffer's F frames);
    //  - the cushion (5.33 + 0.17 + the lateness measured, in heldFrames):
    //    a block, for the output's cycle may run before the capture's (its
    //    graph is another's, or the playback does not wait for the
    //    microphone) and for a capture cycle the machine lost, which the
    //    cushion covers until the next block confirms it; the drift band
    //    B = Q/32; the input's lateness over the last seconds, 0 on time;
    //  - the suppressor (30.0): the model's own delay, 20.0 ms (its
    //    transform's 960-frame window and one hop of look-ahead, less a
    //    hop), and 10.0 ms (a 480-frame hop) for the processor's ring
    //    that takes blocks of any size: a block of Q frames completes a
    //    10-ms hop only every so often, and a fixed delay needs the hop's
    //    worth in hand (480 − gcd(Q, 480) = 448 frames, 9.33 ms, were the
    //    blocks never to change size);
    //  - the playback stream's buffer (5.33): what a cycle pulls plays at
    //    the next;
    //  - the audio server's device (5.33): it loops what was played back to
    //    the call a graph cycle later.
    // With no lateness measured that sums to 51.5 ms (2,472 frames:
    // microphone 0 + engine 520 + suppressor 1,440 + output buffer 256 +
    // output device 256); beside a loaded machine the lateness measured adds to it (55.6-62.8 ms in a
    // minute's call here). Its floor with this model, were the output's
    // cycle always to follow the capture's with nothing lost, is 45.5 ms:
    // 40 ms from microphone to call at Q = 256 needs a model whose own delay
    // is 5.5 ms shorter, or a server that plays the call what it was given
    // in the same cycle (then 40.2 ms).
    // Nothing else copies or queues a block: the application plays straight
    // into the server's sink, and the server's streams run in the same graph
    // cycle as its nodes.
    struct PathLatency {
        double sampleRate = 0;
        std::int64_t inputDeviceFrames = 0;
        std::int64_t heldFrames = 0;
        std::int64_t suppressorFrames = 0;
        std::int64_t outputBufferFrames = 0;
        std::int64_t outputDeviceFrames = 0;
        std::int64_t total() const
        {
            return inputDeviceFrames + heldFrames + suppressorFrames + outputBufferFrames + outputDeviceFrames;
        }
    };
    // Any thread. None before the output's first read since it last warmed
    // up (it plays silence until then).
    std::optional<PathLatency> pathLatency() const;
    // Control threads, while prepared: reads the two devices' latency and
    // safety offset again. A server's device whose latency is its graph's
    // cycle changes it with the quantum the graph runs at (a client that
    // asks for a larger one comes or goes) while the engine runs.
    void refreshDeviceLatencies();

    std::int64_t inputCallbackCount() const { return inputCallbackCount_.load(); }
    std::int64_t inputHealthyCallbackCount() const { return inputHealthyCallbackCount_.load(); }
    std::int64_t inputRenderErrCount() const { return inputRenderErrCount_.load(); }
    std::int64_t inputProcessErrCount() const { return inputProcessErrCount_.load(); }
    platform::OSStatus lastRenderErrStatus() const { return lastRenderErrStatus_.load(); }
    std::int32_t lastProcessErrCode() const { return lastProcessErrCode_.load(); }
    std::int64_t outputCallbackCount() const { return outputCallbackCount_.load(); }
    std::int64_t outputHealthyCallbackCount() const { return outputHealthyCallbackCount_.load(); }
    std::int64_t outputBufferErrCount() const { return outputBufferErrCount_.load(); }
    std::int32_t lastOutputErrCode() const { return lastOutputErrCode_.load(); }
    float currentInputMeanSquare() const { return currentInputMeanSquare_.load(); }
    float currentOutputMeanSquare() const { return currentOutputMeanSquare_.load(); }
    std::int64_t ringOverrunFrames() const { return ringOverrunFrames_.load(); }
    std::int64_t ringUnderrunFrames() const { return ringUnderrunFrames_.load(); }
    std::int64_t inputFrames() const { return inputFrames_.load(); }
    std::int64_t outputFrames() const { return outputFrames_.load(); }
    std::uint64_t totalProcessNanos() const { return totalProcessNanos_.load(); }
    std::uint64_t maxProcessNanos() const { return maxProcessNanos_.load(); }
    std::int64_t processCallCount() const { return processCallCount_.load(); }
    float inputPeakSinceFlush() const { return inputPeakSinceFlush_.load(); }
    float rawInputPeakSinceFlush() const { return rawInputPeakSinceFlush_.load(); }
    float outputPeakSinceFlush() const { return outputPeakSinceFlush_.load(); }
    std::int64_t cushionSkipFrames() const { return cushionSkipFrames_.load(); }
    std::int64_t driftDropFrames() const { return driftDropFrames_.load(); }
    std::int64_t letGoFrames() const { return letGoFrames_.load(); }
    std::int64_t driftRepeatFrames() const { return driftRepeatFrames_.load(); }
    std::int64_t warmUpDiscardFrames() const { return warmUpDiscardFrames_.load(); }
    std::int64_t concealedFrames() const { return concealedFrames_.load(); }
    std::int64_t slowInputCallbacks() const { return slowInputCallbacks_.load(); }
    std::int64_t slowInputCallbacksOnProcessor() const { return slowInputCallbacksOnProcessor_.load(); }
    std::int64_t slowOutputCallbacks() const { return slowOutputCallbacks_.load(); }
    std::int64_t slowOutputCallbacksOnProcessor() const { return slowOutputCallbacksOnProcessor_.load(); }
    bool cushionWarmedUp() const { return cushionWarmedUp_; }

private:
    friend class AudioEngineResidencyController;
    struct Deleter;

    AudioEngine(std::shared_ptr<NoiseSuppressor> suppressor, platform::AudioObjectID inputDeviceID,
        std::optional<std::vector<int>> inputChannelMap, platform::AudioObjectID outputDeviceID, bool useVoiceProcessing,
        bool muted, std::shared_ptr<VoiceTestCapture> voiceTestCapture, AudioEngineServices services);
    ~AudioEngine();

    // Residency operations.
    void performOperation(AudioEngineResidencyOperation operation);
    void resetBoundary();
    bool nothingToTearDown() const;
    std::int64_t expectedInputCallbackFrames(bool& converted) const;
    std::int64_t largestInputBlockFrames(std::int64_t callbackFrames, bool converted) const;

    // The drift band B for output buffers of F frames: F / 32, at least 8
    // below 256 frames.
    static std::int64_t driftBandFrames(std::int64_t outputFrames) { return outputFrames < 256 ? 8 : outputFrames / 32; }

    // Real-time helpers.
    bool runSuppressor(float* const* planes, std::int64_t frames) noexcept;
    // The input path for `frames` frames in the scratch's planes: the
    // suppressor in the blocks its mode asks for, then the ring. False when
    // the suppressor failed (the rest is dropped).
    bool takeIn(std::int64_t frames) noexcept;
    // Puts `frames` frames of silence through takeIn() in place of a cycle
    // the input missed.
    bool conceal(std::int64_t frames) noexcept;
    void writeToRing(const float* const* planes, std::int64_t frames) noexcept;

    // Logging (control threads only).
    void diag(const std::string& message) const;
    void osInfo(const std::string& message) const;
    void osError(const std::string& message) const;
    void disposeUnit(AudioUnit unit) const;

    // ---- fields, in the order of the engine's description
    std::shared_ptr<NoiseSuppressor> suppressor_;
    DemandGatedSuppressor* demandGatedSuppressor_ = nullptr;
    std::string halOwnershipToken_;
    platform::AudioObjectID inputDeviceID_;
    std::optional<std::vector<int>> inputChannelMap_;
    platform::AudioObjectID outputDeviceID_;
    bool useVoiceProcessing_;
    bool vpioBoundViaCurrentDevice_ = false;
    AudioUnit inputUnit_ = nullptr;
    AudioUnit outputUnit_ = nullptr;
    bool inputIOStarted_ = false;
    bool outputIOStarted_ = false;
    bool inputStartAttempted_ = false;
    bool outputStartAttempted_ = false;
    bool outputStoppedForOutputFirstTeardown_ = false;
    std::optional<platform::AudioObjectID> priorDefaultInputDeviceID_;
    std::map<platform::AudioObjectID, AudioDeviceBufferFrameOverride> bufferFrameOverrides_;
    std::unique_ptr<AudioRingBuffer> ringBuffer_;
    std::unique_ptr<InputScratch> inputScratch_;
    std::unique_ptr<PlanarInputReblocker> inputReblocker_;
    int inputChannelCount_ = 1;
    int outputChannelCount_ = 2;
    double sampleRate_ = 48000;

    RTCounter<std::int64_t> inputCallbackCount_;
    RTCounter<std::int64_t> inputHealthyCallbackCount_;
    RTCounter<std::int64_t> inputRenderErrCount_;
    RTCounter<std::int64_t> inputProcessErrCount_;
    RTCounter<platform::OSStatus> lastRenderErrStatus_;
    RTCounter<std::int32_t> lastProcessErrCode_;
    RTCounter<std::int64_t> outputCallbackCount_;
    RTCounter<std::int64_t> outputHealthyCallbackCount_;
    RTCounter<std::int64_t> outputBufferErrCount_;
    RTCounter<std::int32_t> lastOutputErrCode_;
    RTCounter<float> currentInputMeanSquare_;
    RTCounter<float> currentOutputMeanSquare_;
    RTAtomicWord muteState_;
    platform::UInt32 inputMaximumFramesPerSlice_ = 0;
    platform::UInt32 outputMaximumFramesPerSlice_ = 0;
    RTCounter<std::int64_t> ringOverrunFrames_;
    RTCounter<std::int64_t> ringUnderrunFrames_;
    RTCounter<std::int64_t> inputFrames_;
    RTCounter<std::int64_t> outputFrames_;
    RTCounter<std::uint64_t> totalProcessNanos_;
    RTCounter<std::uint64_t> maxProcessNanos_;
    RTCounter<std::int64_t> processCallCount_;
    RTCounter<float> inputPeakSinceFlush_;
    RTCounter<float> rawInputPeakSinceFlush_;
    RTCounter<float> outputPeakSinceFlush_;
    RTAtomicWord metricsResetGeneration_{0};
    RTCounter<std::int64_t> inputAppliedMetricsResetGeneration_;
    RTCounter<std::int64_t> outputAppliedMetricsResetGeneration_;
    bool cushionWarmedUp_ = false;
    // Output thread: the last callback found fewer frames stored than its
    // buffer and played silence for the rest (see handleOutput).
    bool lastReadShort_ = false;
    // Where the input's production stands, for a fill level free of the
    // input's block phase: host time (ns) at which the input path would have
    // taken in zero frames at the engine rate, so that at host time t it
    // has taken in (t − origin) × rate frames (t on the callbacks' timeline,
    // see handleOutput). kNoOrigin until the first
    // input callback with a host time. Written by the input, read by the
    // output.
    static constexpr std::int64_t kNoOrigin = INT64_MIN;
    // How long a block size and a lateness are remembered (twice that at
    // most): long enough to span the reblocker's whole cycle of pending
    // frames and a server's periodic late wake-ups; short enough that the
    // cushion gives back, a frame per buffer, what a busy moment took.
    static constexpr std::int64_t kBlockWindowNanos = 2'000'000'000;
    static constexpr std::int64_t kLatenessWindowNanos = 10'000'000'000;
    RTAtomicWord inputProductionOrigin_{kNoOrigin};
    // How long after its stamp an input callback runs when on time (input
    // thread), and how long before its stamp an output callback runs (output
    // thread), learned since the reset and forgotten as the server changes.
    StampOffsetTracker inputStamps_;
    StampOffsetTracker outputStamps_;
    // The largest block the input held back over the last seconds, and the
    // least it can be as the device's buffer and the reblocker let it be
    // (input thread).
    WindowedMaximum inputBlockWindow_{kBlockWindowNanos};
    std::int64_t inputBlockFloor_ = 0;
    std::int64_t lastInputCallbackFrames_ = 0;
    RTCounter<std::int64_t> inputBlockFrames_;
    // How late input callbacks ran over the last seconds (input thread).
    WindowedMaximum inputLateWindow_{kLatenessWindowNanos};
    RTCounter<std::int64_t> inputLateFrames_;
    // The cushion's share for late input blocks (output thread), over the
    // same seconds.
    WindowedMaximum lateAllowanceWindow_{kLatenessWindowNanos};
    RTCounter<std::int64_t> lateAllowanceFrames_;
    // The input callbacks' frames as the microphone's buffer says (0: not
    // known), and what that lets the input side hold back (prepare()).
    std::int64_t preparedInputCallbackFrames_ = 0;
    std::int64_t preparedInputBlockFrames_ = 0;
    std::int64_t inputStoredFrames_ = 0; // input thread: frames the ring took since the reset
    std::int64_t outputConsumedFrames_ = 0; // output thread: frames consumed since the reset
    RTCounter<std::int64_t> cushionSkipFrames_;
    // The output's last read since it warmed up: the frames held then (low 32
    // bits) and its buffer's frames (high 32 bits); 0 when none.
    RTCounter<std::int64_t> outputReadLatency_;
    // Latency and safety offset of the two devices, at the engine's rate (set
    // before the units start and by refreshDeviceLatencies()).
    RTCounter<std::int64_t> inputDeviceLatencyFrames_;
    RTCounter<std::int64_t> outputDeviceLatencyFrames_;
    RTCounter<std::int64_t> driftDropFrames_;
    RTCounter<std::int64_t> letGoFrames_;
    RTCounter<std::int64_t> driftRepeatFrames_;
    RTCounter<std::int64_t> warmUpDiscardFrames_;
    RTCounter<std::int64_t> concealedFrames_;
    RTCounter<std::int64_t> slowInputCallbacks_;
    RTCounter<std::int64_t> slowInputCallbacksOnProcessor_;
    RTCounter<std::int64_t> slowOutputCallbacks_;
    RTCounter<std::int64_t> slowOutputCallbacksOnProcessor_;
    // The most frames one missed stretch of the input may be covered with:
    // a stamp further on is a new timeline (a paused or restarted device),
    // not a lost cycle, and the path starts again from it as it would.
    static constexpr std::int64_t kMaxConcealedBlocks = 4;
    // Whether a stamp that many frames off its place on a timeline of
    // `block`-frame callbacks shows missed cycles: about a block or more
    // (less is the server's jitter), at most kMaxConcealedBlocks blocks.
    static constexpr bool isMissedCycles(std::int64_t frames, std::int64_t block) noexcept
    {
        return frames >= block - block / 4 && frames <= kMaxConcealedBlocks * block;
    }
    // A stamp that far on waits for the next callback's word (input
    // thread): the frames it showed missing (0: none waiting) and how late
    // its callback ran against it.
    std::int64_t unconfirmedGapFrames_ = 0;
    std::int64_t unconfirmedGapLateFrames_ = 0;
    // The frames of the cycles the output's stamps show it was not asked
    // for (a cycle its thread missed), less those of stamps that came back
    // (a callback that read the next cycle's clock): written by the output,
    // read by the input. The output's last stamp (host ns) and its frames
    // (output thread).
    RTCounter<std::int64_t> outputMissedFrames_;
    std::int64_t lastOutputStampNanos_ = 0;
    std::int64_t lastOutputStampFrames_ = 0;
    std::int64_t unconfirmedOutputMoveFrames_ = 0; // a stamp that far on, until the next shows it stayed
    // Input thread: the output's missed frames as they stood at the last
    // input callback, and how many of them are accounted for (set against
    // the input's own lost frames, or handed to the output to let go).
    std::int64_t outputMissedSeen_ = 0;
    std::int64_t outputMissedTaken_ = 0;
    // The frames the output is to let go, in all (written by the input), and
    // how many of them it has let go (output thread).
    RTCounter<std::int64_t> outputLetGoFrames_;
    std::int64_t outputLetGoDone_ = 0;
    // Where the output lets frames go, the frames it would have played next
    // fade out over the first of those after them (output thread): their
    // copy, interleaved, for at most kSeamSeconds (made with the ring).
    static constexpr double kSeamSeconds = 0.005;
    std::unique_ptr<float[]> seamFrames_;
    std::int64_t seamCapacityFrames_ = 0;
    std::unique_ptr<OfflineDump> offlineDump_;
    const std::shared_ptr<VoiceTestCapture> voiceTestCapture_;
    std::unique_ptr<AudioEngineResidencyController> residencyController_;

    AudioEngineServices services_;
    platform::Logger osLog_;
    // Per-callback scratch of the real-time path (no allocation there).
    float callbackProcessedPeak_ = 0;
};

} // namespace hushcaster
