/*
 * Builds the path from microphone through noise suppressor to output device out of two audio
 * units, and guards its teardown. make() checks the services and hands out an engine whose deleter
 * frees it only once its units are proven quiet. prepare() then sets up the input unit first,
 * because that fixes the sample rate the output unit and the buffers are built on, and sizes the
 * buffers from the slice limits both units report. The units call back with a raw engine pointer,
 * which ties their lifetime to the engine's. Changes to shared device settings go through the HAL
 * registry under the engine's own token, and metrics are read from counters by snapshot.
 */
#include "hushcaster/engine/AudioEngine.h"

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/AudioDevices.h"

#include "Precondition.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioUnits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <numeric>

namespace hushcaster {

using namespace platform;

namespace {

// The unit holds the engine as a bare pointer in refCon, without a share in its ownership;
// AudioEngine::Deleter therefore has to know the callbacks are over before it deletes. The buffer
// list is ignored because an input callback is only told that frames are ready and has to render
// them from the unit itself.
OSStatus inputRenderCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus,
    UInt32 frames, AudioBufferList*)
{
    return static_cast<AudioEngine*>(refCon)->handleInput(flags, timeStamp, bus, frames);
}

// Feeds the playback side of the voice-processing unit, which runs although the audible output
// goes through the separate output unit.
OSStatus voiceProcessingSilenceCallback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp*, UInt32, UInt32,
    AudioBufferList* data)
{
    static_cast<AudioEngine*>(refCon)->renderSilence(flags, data);
    return noErr;
}

OSStatus outputRenderCallback(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* timeStamp, UInt32, UInt32 frames,
    AudioBufferList* data)
{
    if (data == nullptr)
        return noErr;
    static_cast<AudioEngine*>(refCon)->handleOutput(timeStamp, data, frames);
    return noErr;
}

// The byte size sent is that of T, so callers must spell out the type the property expects:
// UInt32(1) sends four bytes, whereas `true` would send one.
template <class T>
OSStatus setUnitProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value)
{
    return AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value);
}

// In a planar format the byte counts describe one channel's buffer, in an interleaved one the
// whole frame: two channels give 4 bytes per frame planar and 8 interleaved. Linear PCM has one
// frame per packet, so both byte fields are equal.
AudioStreamBasicDescription floatFormat(double rate, UInt32 channels, bool interleaved)
{
    const UInt32 bytes = interleaved ? 4 * channels : 4;
    return {rate, kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (interleaved ? 0u : kAudioFormatFlagIsNonInterleaved), bytes, 1,
        bytes, channels, 32, 0};
}

// The device's latency plus its safety offset in one direction, in frames at
// `rate`; what the device does not answer counts as 0.
std::int64_t deviceLatencyFrames(AudioObjectID device, bool input, double rate)
{
    const AudioObjectPropertyScope scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
    auto read = [&](AudioObjectPropertySelector selector) -> std::int64_t {
        const AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
        UInt32 frames = 0;
        UInt32 size = sizeof frames;
        return AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &frames) == noErr && size == sizeof frames
            ? std::int64_t(frames)
            : 0;
    };
    const std::int64_t frames = read(kAudioDevicePropertyLatency) + read(kAudioDevicePropertySafetyOffset);
    Float64 deviceRate = 0;
    UInt32 size = sizeof deviceRate;
    const AudioObjectPropertyAddress nominal{
        kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    // Without a usable device rate the sum is returned unscaled, as if the device ran at `rate`.
    // The negated comparison also catches NaN.
    if (AudioObjectGetPropertyData(device, &nominal, 0, nullptr, &size, &deviceRate) != noErr || !(deviceRate > 0))
        return frames;
    // Device frames become engine frames: 480 frames on a 96 kHz device are 240 at a `rate` of 48
    // kHz.
    return std::llround(double(frames) * rate / deviceRate);
}

// A frame count as the units take it: negatives become 0, larger values the
// 32-bit maximum.
UInt32 clampToUInt32(std::int64_t value)
{
    return UInt32(std::clamp<std::int64_t>(value, 0, std::numeric_limits<UInt32>::max()));
}

} // namespace

// ---- InputScratch and PlanarInputReblocker ------------------------------------

InputScratch::InputScratch(int channels, int capacity)
    : channelCount(channels)
    , capacityFrames(capacity)
{
    // AudioBuffer carries its size in bytes as 32 bits, so the limit applies to capacity × 4,
    // computed in 64 bits to avoid overflow. The largest capacity that passes is 1073741823
    // frames.
    precondition(channels > 0 && capacity > 0 && std::int64_t(capacity) * 4 <= std::numeric_limits<UInt32>::max(),
        "InputScratch needs channels and a capacity within 32 bits");
    for (int c = 0; c < channels; ++c) {
        storage_.push_back(std::make_unique<float[]>(std::size_t(capacity)));
        planar.push_back(storage_.back().get());
    }
    // Starts as a second set of pointers to the same planes; storage_ remains the owner of the
    // memory.
    shifted = planar;
    // AudioBufferList ends in an array declared with one element, so room for more channels has to
    // come from a raw allocation of computed size.
    allocatedABL_ = std::make_unique<unsigned char[]>(audioBufferListSize(UInt32(channels)));
    abl = reinterpret_cast<AudioBufferList*>(allocatedABL_.get());
    abl->mNumberBuffers = UInt32(channels);
    for (int c = 0; c < channels; ++c)
        abl->mBuffers[c] = {1, UInt32(capacity) * 4, planar[std::size_t(c)]};
}

// Rendering into the list may change its sizes and data pointers, so both are set afresh for the
// coming `frames`. Nothing is allocated. The planes hold capacityFrames samples, which `frames`
// must not exceed.
void InputScratch::prepare(UInt32 frames) noexcept
{
    for (int c = 0; c < channelCount; ++c)
        abl->mBuffers[c] = {1, frames * 4, planar[std::size_t(c)]};
}

// Holds one plane of a single block per channel, so what is pending has to stay within
// blockFrames.
PlanarInputReblocker::PlanarInputReblocker(int channels, int block)
    : channelCount(channels)
    , blockFrames(block)
{
    precondition(channels > 0 && block > 0, "PlanarInputReblocker needs channels and a block size");
    for (int c = 0; c < channels; ++c) {
        storage_.push_back(std::make_unique<float[]>(std::size_t(block)));
        planar.push_back(storage_.back().get());
    }
}

// Forgets the pending frames and silences the planes, keeping the allocation.
void PlanarInputReblocker::clear() noexcept
{
    for (float* plane : planar)
        std::fill_n(plane, blockFrames, 0.0f);
    pendingFrames = 0;
}

// ---- construction --------------------------------------------------------------

namespace {
// Engines whose units could not be proven quiet when their last owner let
// go: a render callback may still run with one as its reference, so they
// stay alive, with all they reach, until the process ends.
void retainForProcessLifetime(AudioEngine* engine)
{
    static std::mutex mutex;
    // The vector is allocated once and never freed, so no static destructor takes it down at exit
    // while a late release on another thread might still add to it.
    static auto* const retained = new std::vector<AudioEngine*>;
    std::lock_guard guard(mutex);
    retained->push_back(engine);
}
} // namespace

// Runs when the last shared_ptr lets go. The units are disposed of first, and the proof decides
// what follows: both the output silenced and the input quiesced allow deletion, while anything
// less keeps the engine for good. Deleting it then would leave a running callback with a dangling
// refCon.
struct AudioEngine::Deleter {
    void operator()(AudioEngine* engine) const
    {
        const AudioEngineTeardownProof proof = engine->disposeUnits(true);
        if (!proof.complete()) {
            retainForProcessLifetime(engine);
            engine->diag("AudioEngine released without a complete teardown; callback-reachable state kept outputSilenced="
                + std::string(proof.outputSilenced ? "true" : "false")
                + " inputQuiesced=" + std::string(proof.inputQuiesced ? "true" : "false"));
            return;
        }
        if (engine->offlineDump_)
            engine->offlineDump_->flush();
        delete engine;
    }
};

std::shared_ptr<AudioEngine> AudioEngine::make(std::shared_ptr<NoiseSuppressor> suppressor, AudioObjectID inputDeviceID,
    std::optional<std::vector<int>> inputChannelMap, AudioObjectID outputDeviceID, bool useVoiceProcessing, bool muted,
    std::shared_ptr<VoiceTestCapture> voiceTestCapture, AudioEngineServices services)
{
    // No process-wide fallbacks: an engine made without its services would
    // write into the real user's logs and settings.
    precondition(services.diagLogger != nullptr, "AudioEngine::make needs services.diagLogger");
    precondition(services.osLog != nullptr, "AudioEngine::make needs services.osLog");
    precondition(services.environment != nullptr, "AudioEngine::make needs services.environment");
    precondition(services.halRegistry != nullptr, "AudioEngine::make needs services.halRegistry");
    // A plain `new` is used because std::make_shared cannot take a deleter, and the Deleter is
    // what disposes of the units.
    return std::shared_ptr<AudioEngine>(new AudioEngine(std::move(suppressor), inputDeviceID, std::move(inputChannelMap),
                                            outputDeviceID, useVoiceProcessing, muted, std::move(voiceTestCapture),
                                            std::move(services)),
        Deleter{});
}

AudioEngine::AudioEngine(std::shared_ptr<NoiseSuppressor> suppressor, AudioObjectID inputDeviceID,
    std::optional<std::vector<int>> inputChannelMap, AudioObjectID outputDeviceID, bool useVoiceProcessing, bool muted,
    std::shared_ptr<VoiceTestCapture> voiceTestCapture, AudioEngineServices services)
    : suppressor_(std::move(suppressor))
    , halOwnershipToken_(makeUUIDString())
    , inputDeviceID_(inputDeviceID)
    , inputChannelMap_(std::move(inputChannelMap))
    , outputDeviceID_(outputDeviceID)
    , useVoiceProcessing_(useVoiceProcessing)
    , muteState_(muted ? 1 : 0)
    , voiceTestCapture_(std::move(voiceTestCapture))
    , services_(std::move(services))
    , osLog_(services_.bundleIdentifier, "AudioEngine", services_.osLog)
{
    // The parameter has been moved from by now, so the member is what must be tested. Later code
    // calls suppressor_ without a null check.
    precondition(suppressor_ != nullptr, "AudioEngine needs a suppressor");
    // The render path asks a gated suppressor whether each call ran the model.
    if (auto* gated = dynamic_cast<DemandGatedSuppressor*>(suppressor_.get()))
        demandGatedSuppressor_ = gated;
}

// Does not stop or dispose of the units; that has happened in the Deleter by the time this runs.
AudioEngine::~AudioEngine() = default;

void AudioEngine::diag(const std::string& message) const
{
    services_.diagLogger->log(DiagLogger::Level::critical, "Pipeline", message, true);
}

void AudioEngine::osInfo(const std::string& message) const
{
    osLog_.info(message);
}

void AudioEngine::osError(const std::string& message) const
{
    osLog_.error(message);
}

void AudioEngine::disposeUnit(AudioUnit unit) const
{
    if (unit != nullptr)
        AudioComponentInstanceDispose(unit);
}

// The sum grows with the input block, the drift band for `outputFrames` and the measured lateness.
// A block of 128 with a band of 32 and no lateness gives 160, so 256 is returned; 480 with the
// same band gives 512.
std::int64_t AudioEngine::cushionFrames(std::int64_t outputFrames) const
{
    // What the blocks and the lateness measured ask for, never less than 256
    // frames, with either capture unit: the blocks a unit delivers (a
    // voice-processing unit's slices of its own too) are measured, so a
    // fixed 10 or 20 ms would only hold back more than a small quantum's
    // block and its jitter need (5.5 ms at 256 frames on time).
    return std::max<std::int64_t>(
        256, inputBlockFrames_.load() + driftBandFrames(outputFrames) + lateAllowanceFrames_.load());
}

std::optional<AudioEngine::PathLatency> AudioEngine::pathLatency() const
{
    // Two frame counts share one 64-bit value, so a single load gives a pair that belongs
    // together: the output buffer in the upper 32 bits, the held frames in the lower. Buffer 512
    // with 700 held is stored as 512 × 2^32 + 700. Zero means there is no reading to report.
    const std::int64_t read = outputReadLatency_.load();
    if (read == 0)
        return std::nullopt;
    return PathLatency{.sampleRate = sampleRate_,
        .inputDeviceFrames = inputDeviceLatencyFrames_.load(),
        .heldFrames = read & 0xffffffff,
        .suppressorFrames = suppressor_->outputDelaySamples(),
        .outputBufferFrames = read >> 32,
        .outputDeviceFrames = outputDeviceLatencyFrames_.load()};
}

// Both latencies are expressed at sampleRate_, which configureInputUnit() sets, so this has to
// come after the input unit is configured.
void AudioEngine::refreshDeviceLatencies()
{
    inputDeviceLatencyFrames_.set(deviceLatencyFrames(inputDeviceID_, true, sampleRate_));
    outputDeviceLatencyFrames_.set(deviceLatencyFrames(outputDeviceID_, false, sampleRate_));
}

// ---- set-up --------------------------------------------------------------------

void AudioEngine::prepare()
{
    // An existing unit would be overwritten and leaked. If a later step throws, units already
    // stored stay in their members, so they must be disposed of and cleared before prepare() is
    // called again.
    precondition(inputUnit_ == nullptr && outputUnit_ == nullptr, "prepare() needs both units absent");
    // Has to precede configureOutputUnit(): it sets sampleRate_, which goes into the output unit's
    // client format.
    configureVoiceProcessingInput();
    outputUnit_ = configureOutputUnit();
    if (const OSStatus status = AudioUnitInitialize(outputUnit_); status != noErr)
        throw AudioEngineError(AudioEngineError::deviceAssignmentFailed{status, "AudioUnitInitialize(output)"});
    // Replaces the limit read while configuring with the one the unit reports after
    // initialization; the ring's capacity below depends on it.
    outputMaximumFramesPerSlice_ = maximumFramesPerSlice(outputUnit_, "read initialized output maximum frames");
    bool converted = false;
    preparedInputCallbackFrames_ = expectedInputCallbackFrames(converted);
    preparedInputBlockFrames_ = largestInputBlockFrames(preparedInputCallbackFrames_, converted);
    // Must be set before the capacity is computed, because cushionFrames() reads it.
    inputBlockFrames_.set(preparedInputBlockFrames_);

    // The ring holds 0.2 s, at least 4096 frames, and always the cushion plus one largest slice
    // from each side. At 48 kHz with a 256-frame cushion and two 4096-frame slices the candidates
    // are 4096, 9600 and 8448, so 9600 wins; at 16 kHz the 0.2 s would be just 3200 and the third
    // one decides.
    const std::int64_t capacity = std::max({std::int64_t(4096), std::int64_t(0.2 * sampleRate_),
        cushionFrames(0) + std::int64_t(inputMaximumFramesPerSlice_) + std::int64_t(outputMaximumFramesPerSlice_)});
    ringBuffer_ = std::make_unique<AudioRingBuffer>(outputChannelCount_, capacity);
    // At least one frame, so the allocation is never empty. The buffer has room for one sample per
    // output channel in each frame.
    seamCapacityFrames_ = std::max<std::int64_t>(1, std::llround(kSeamSeconds * sampleRate_));
    seamFrames_ = std::make_unique<float[]>(std::size_t(seamCapacityFrames_) * std::size_t(outputChannelCount_));
    cushionWarmedUp_ = false;
    // Sized for the largest slice the initialized input unit reports. maximumFramesPerSlice() has
    // kept that between 1 and 65536, so the conversion to int loses nothing.
    inputScratch_ = std::make_unique<InputScratch>(inputChannelCount_, int(inputMaximumFramesPerSlice_));
    // Fixed blocks are needed only by a suppressor in exactOptimal mode. Otherwise a reblocker
    // left from an earlier preparation is dropped.
    if (suppressor_->frameMode() == NoiseSuppressorFrameMode::exactOptimal)
        inputReblocker_ = std::make_unique<PlanarInputReblocker>(inputChannelCount_, suppressor_->optimalFrameCount());
    else
        inputReblocker_.reset();

    refreshDeviceLatencies();

    offlineDump_ = OfflineDump::fromEnvironment(sampleRate_, *services_.environment);
    if (offlineDump_)
        diag("HUSHCASTER_DIAGNOSTIC_DUMP active → "
            + std::to_string(std::int64_t(double(offlineDump_->capacity()) / offlineDump_->sampleRate()))
            + "s pre/post capture");
    osInfo("both units initialized inputMax=" + std::to_string(inputMaximumFramesPerSlice_)
        + " outputMax=" + std::to_string(outputMaximumFramesPerSlice_));
}

// The input callback brings the microphone's buffer at the engine's rate (a
// frame more where a converter rounds up, telling `converted`); 0 when the
// buffer cannot be read.
std::int64_t AudioEngine::expectedInputCallbackFrames(bool& converted) const
{
    // Set before the early return, so the caller gets a defined value even when the buffer size
    // cannot be read.
    converted = false;
    const AudioObjectPropertyAddress bufferSize{
        kAudioDevicePropertyBufferFrameSize, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    const AudioObjectPropertyAddress nominal{
        kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    UInt32 deviceFrames = 0;
    UInt32 size = sizeof deviceFrames;
    if (AudioObjectGetPropertyData(inputDeviceID_, &bufferSize, 0, nullptr, &size, &deviceFrames) != noErr || deviceFrames == 0)
        return 0;
    Float64 deviceRate = 0;
    size = sizeof deviceRate;
    // An unreadable rate is taken to be the engine's own, which means no conversion.
    if (AudioObjectGetPropertyData(inputDeviceID_, &nominal, 0, nullptr, &size, &deviceRate) != noErr || !(deviceRate > 0))
        deviceRate = sampleRate_;
    converted = deviceRate != sampleRate_;
    // 512 device frames at 44.1 kHz come to 557.3 at 48 kHz and count as 558: rounding up keeps
    // the estimate from falling below a real callback.
    return converted ? std::int64_t(std::ceil(double(deviceFrames) * sampleRate_ / deviceRate)) : std::int64_t(deviceFrames);
}

// A reblocker holding back fixed blocks B of callbacks of F frames keeps up
// to B − gcd(F, B) of them pending, up to B − 1 where F varies (a converter
// before it). 0 when the microphone's buffer cannot be read: known once the
// first callbacks come.
std::int64_t AudioEngine::largestInputBlockFrames(std::int64_t callback, bool converted) const
{
    // Without a reblocker nothing is held back, so the callback itself is the largest block.
    if (callback == 0 || suppressor_->frameMode() != NoiseSuppressorFrameMode::exactOptimal)
        return callback;
    const std::int64_t block = suppressor_->optimalFrameCount();
    // Callbacks of 512 with blocks of 480 share a divisor of 32, so at most 448 frames wait and
    // 960 can come out at once. After a converter the callback size varies and the bound rises to
    // 512 + 479 = 991. Equal sizes hold nothing back: 480 + 480 − 480 = 480.
    return callback + block - (converted ? 1 : std::gcd(callback, block));
}

// Leaves an initialized unit in inputUnit_ or throws. With voice processing it first tries to bind
// microphone and reference device per element, and if any step of that fails it builds a new unit
// that follows the system's default input. An error in the second attempt goes to the caller.
void AudioEngine::configureVoiceProcessingInput()
{
    if (!useVoiceProcessing_) {
        inputUnit_ = configureInputUnit(inputDeviceID_, false);
        initializeUnit(inputUnit_, "HAL input");
        return;
    }
    try {
        inputUnit_ = configureInputUnit(inputDeviceID_, true);
        initializeUnit(inputUnit_, "VPIO per-element");
        vpioBoundViaCurrentDevice_ = true;
        diag("VPIO bound via per-element CurrentDevice (no default-input change)");
        return;
    } catch (const std::exception& error) {
        const std::string description = error.what();
        // Non-null here means that configuring succeeded and a later step threw.
        // configureInputUnit() disposes of its own unit when it fails, before the assignment takes
        // place. Without this clean-up the retry would overwrite the pointer and leak the unit.
        if (inputUnit_ != nullptr) {
            AudioOutputUnitStop(inputUnit_);
            AudioUnitUninitialize(inputUnit_);
            AudioComponentInstanceDispose(inputUnit_);
            inputUnit_ = nullptr;
        }
        vpioBoundViaCurrentDevice_ = false;
        osError("VPIO per-element setup failed: " + description + " — retrying via default-input fallback");
        diag("VPIO per-element setup failed; falling back to default-input path");
    }
    // useVoiceProcessing_ is still true, so this is again a voice-processing unit; `false` only
    // selects the default-input binding.
    inputUnit_ = configureInputUnit(inputDeviceID_, false);
    initializeUnit(inputUnit_, "VPIO default-input fallback");
    diag("VPIO bound via default-input fallback");
}

void AudioEngine::initializeUnit(AudioUnit unit, const std::string& label)
{
    if (const OSStatus status = AudioUnitInitialize(unit); status != noErr)
        throw AudioEngineError(AudioEngineError::deviceAssignmentFailed{status, "AudioUnitInitialize(" + label + ")"});
    // The initialized unit's limit replaces the one from configuration, and prepare() sizes the
    // scratch buffers by it.
    inputMaximumFramesPerSlice_ = maximumFramesPerSlice(unit, "read initialized " + label + " maximum frames");
}

// Returns a configured but uninitialized unit that the caller owns; on the failures handled here
// the unit is disposed of before the throw. Also sets inputChannelCount_, sampleRate_ and
// inputMaximumFramesPerSlice_. In these I/O units element 1 is the microphone side and element 0
// the playback side.
AudioUnit AudioEngine::configureInputUnit(AudioObjectID device, bool perElementBinding)
{
    const bool vpio = useVoiceProcessing_;
    AudioUnit unit = makeAudioUnit(vpio ? kAudioUnitSubType_VoiceProcessingIO : kAudioUnitSubType_HALOutput, "input");
    osInfo(std::string("input unit subtype=") + (vpio ? "VoiceProcessingIO" : "HALOutput"));
    // Disposes of the unit and builds the error without throwing it, so each use has to be written
    // as `throw fail(...)`.
    auto fail = [&](AudioEngineError::Case error) -> AudioEngineError {
        disposeUnit(unit);
        return AudioEngineError(std::move(error));
    };
    const int optimal = suppressor_->optimalFrameCount();

    if (!vpio) {
        // An output unit starts with playback on and capture off, so both are switched, and this
        // has to be done before a device is assigned: an input-only device would not fit a unit
        // still set to play.
        setUnitProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
        setUnitProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0));
        const OSStatus status = setUnitProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device);
        osInfo("input unit SetCurrentDevice=" + std::to_string(device) + " status=" + std::to_string(status));
        if (status != noErr)
            throw fail(AudioEngineError::deviceAssignmentFailed{status, "set input CurrentDevice"});
        const UInt32 want = clampToUInt32(optimal);
        // Asks for device buffers of the suppressor's preferred size. A refusal is logged and
        // set-up goes on, since the buffer size actually in use is read from the device later in
        // prepare().
        const PinOutcome pin = pinBufferFrames(device, want, "input buffer-size pin");
        osInfo("input buffer-size pin want=" + std::to_string(want) + " status=" + std::to_string(pin.status)
            + " applied=" + std::to_string(pin.appliedFrames));
    } else {
        // Ducking is set to its minimum and automatic gain control is turned off. Both are
        // preferences: their status is logged, and a failure does not stop the set-up.
        const AUVoiceIOOtherAudioDuckingConfiguration ducking{0, kAUVoiceIOOtherAudioDuckingLevelMin};
        const OSStatus duckStatus
            = setUnitProperty(unit, kAUVoiceIOProperty_OtherAudioDuckingConfiguration, kAudioUnitScope_Global, 0, ducking);
        osInfo("VPIO ducking → min status=" + std::to_string(duckStatus));
        const OSStatus agcStatus
            = setUnitProperty(unit, kAUVoiceIOProperty_VoiceProcessingEnableAGC, kAudioUnitScope_Global, 0, UInt32(0));
        osInfo("VPIO AGC → off status=" + std::to_string(agcStatus));
        setUnitProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1));
        // Playback stays on here, unlike in the plain input unit, and is fed by the silence
        // callback installed at the end.
        setUnitProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(1));
        if (perElementBinding) {
            const OSStatus micStatus
                = setUnitProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 1, device);
            // The reference is the system's default output, not necessarily the device this engine
            // plays to; that one serves when no default can be read.
            const AudioObjectID reference = AudioDevices::defaultOutputDeviceID().value_or(outputDeviceID_);
            const OSStatus refStatus
                = setUnitProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, reference);
            osInfo("VPIO per-element CurrentDevice: mic(bus1)=" + std::to_string(device) + " status="
                + std::to_string(micStatus) + " ref(bus0)=" + std::to_string(reference) + " status=" + std::to_string(refStatus));
            // Both bindings must succeed. If both failed, the microphone's status is the one
            // reported.
            if (micStatus != noErr || refStatus != noErr)
                throw fail(AudioEngineError::deviceAssignmentFailed{
                    micStatus != noErr ? micStatus : refStatus, "set VPIO per-element CurrentDevice"});
        } else {
            // The default input is a system-wide setting, so it is changed through the registry
            // under this engine's token. The prior device is stored before the status is checked,
            // so it is kept even when this throws.
            const auto result = services_.halRegistry->overrideDefaultInput(halOwnershipToken_, device);
            priorDefaultInputDeviceID_ = result.storedPrior;
            osInfo("VPIO fallback: set default input device=" + std::to_string(device) + " status="
                + std::to_string(result.setStatus) + " prior=" + std::to_string(priorDefaultInputDeviceID_.value_or(0)));
            if (result.setStatus != noErr)
                throw fail(AudioEngineError::deviceAssignmentFailed{result.setStatus, "set default input for VPIO fallback"});
        }
    }

    AudioStreamBasicDescription native{};
    UInt32 size = sizeof native;
    // Input scope of element 1 is the hardware side of the microphone; the client format set
    // further down goes on the output scope of the same element.
    if (const OSStatus status = AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 1, &native, &size);
        status != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{status, "get input native format"});
    const int nativeChannels = std::max(1, int(native.mChannelsPerFrame));
    osInfo("input native: ch=" + std::to_string(nativeChannels) + " sr=" + std::to_string(native.mSampleRate));

    const int channels = suppressor_->channelCount();
    const double rate = suppressor_->sampleRate();
    // A voice-processing unit takes the suppressor's channel count as its client format. A plain
    // unit without a map must match the device exactly, so a mono suppressor on a two-channel
    // microphone is refused.
    if (vpio) {
        inputChannelCount_ = channels;
    } else if (!inputChannelMap_) {
        if (channels != nativeChannels)
            throw fail(AudioEngineError::invalidInputFormat{
                "Input has " + std::to_string(nativeChannels) + " ch, suppressor expects " + std::to_string(channels)});
        inputChannelCount_ = nativeChannels;
    } else {
        const auto& map = *inputChannelMap_;
        // The map needs one zero-based device channel for each suppressor channel. For a stereo
        // suppressor on a four-channel device {2, 3} passes, {3, 4} fails because 4 is out of
        // range, and {2} fails on its length. Repeated entries are accepted.
        const bool valid = !map.empty() && int(map.size()) == channels
            && std::all_of(map.begin(), map.end(), [&](int e) { return e >= 0 && e < nativeChannels; });
        if (!valid)
            throw fail(AudioEngineError::invalidInputFormat{"Selected microphone channels are unavailable"});
        inputChannelCount_ = channels;
    }
    // The engine runs at the suppressor's rate, whatever the devices use; the units are given
    // client formats at this rate.
    sampleRate_ = rate;

    const AudioStreamBasicDescription client = floatFormat(sampleRate_, UInt32(inputChannelCount_), false);
    if (const OSStatus status = setUnitProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, client);
        status != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{status, "set input client format"});
    if (!vpio && inputChannelMap_) {
        // Copied because the property takes an array of SInt32, with its size in bytes.
        std::vector<SInt32> map(inputChannelMap_->begin(), inputChannelMap_->end());
        if (const OSStatus status = AudioUnitSetProperty(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1,
                map.data(), UInt32(map.size() * sizeof(SInt32)));
            status != noErr)
            throw fail(AudioEngineError::deviceAssignmentFailed{status, "select input channels"});
    }
    // setMaximumFramesPerSlice() throws an error of its own and knows nothing of ownership, so the
    // unit has to be disposed of here before the error goes on.
    try {
        inputMaximumFramesPerSlice_
            = setMaximumFramesPerSlice(clampToUInt32(std::max(4096, optimal)), unit, vpio ? "VPIO input" : "HAL input");
    } catch (...) {
        disposeUnit(unit);
        throw;
    }
    const AURenderCallbackStruct input{inputRenderCallback, this};
    if (const OSStatus status = setUnitProperty(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0, input);
        status != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{status, "set input render callback"});
    // The playback side needs a format and a source as well. It gets the microphone's client
    // format and the callback that renders silence.
    if (vpio) {
        if (const OSStatus status = setUnitProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, client);
            status != noErr)
            throw fail(AudioEngineError::deviceAssignmentFailed{status, "set VPIO playback format"});
        const AURenderCallbackStruct silence{voiceProcessingSilenceCallback, this};
        if (const OSStatus status = setUnitProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, silence);
            status != noErr)
            throw fail(AudioEngineError::deviceAssignmentFailed{status, "set VPIO silent render callback"});
    }
    return unit;
}

// Mirrors configureInputUnit() for playback, with the same ownership: the caller gets an
// uninitialized unit, and handled failures dispose of it first. It relies on sampleRate_ being set
// already and itself sets outputChannelCount_ and outputMaximumFramesPerSlice_.
AudioUnit AudioEngine::configureOutputUnit()
{
    AudioUnit unit = makeAudioUnit(kAudioUnitSubType_HALOutput, "output");
    auto fail = [&](AudioEngineError::Case error) -> AudioEngineError {
        disposeUnit(unit);
        return AudioEngineError(std::move(error));
    };
    const AudioObjectID device = outputDeviceID_;
    setUnitProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(1));
    setUnitProperty(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(0));
    const OSStatus deviceStatus = setUnitProperty(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device);
    osInfo("output unit SetCurrentDevice=" + std::to_string(device) + " status=" + std::to_string(deviceStatus));
    if (deviceStatus != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{deviceStatus, "set output CurrentDevice"});
    const int optimal = suppressor_->optimalFrameCount();
    const UInt32 want = clampToUInt32(optimal);
    // As on the input side, a refused buffer size is logged and accepted.
    const PinOutcome pin = pinBufferFrames(device, want, "output buffer-size pin");
    osInfo("output buffer-size pin want=" + std::to_string(want) + " status=" + std::to_string(pin.status)
        + " applied=" + std::to_string(pin.appliedFrames));

    AudioStreamBasicDescription native{};
    UInt32 size = sizeof native;
    if (const OSStatus status = AudioUnitGetProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &native, &size);
        status != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{status, "get output device stream format"});
    // The device's own channel count is used, with 0 raised to 1, since the ring and the seam
    // buffer are allocated by it.
    outputChannelCount_ = std::max(1, int(native.mChannelsPerFrame));
    osInfo("output device native: ch=" + std::to_string(outputChannelCount_) + " sr=" + std::to_string(native.mSampleRate));

    // Interleaved, unlike the input side: the output callback fills one buffer holding all
    // channels. The unit converts from sampleRate_ where the device runs at another rate.
    const AudioStreamBasicDescription client = floatFormat(sampleRate_, UInt32(outputChannelCount_), true);
    if (const OSStatus status = setUnitProperty(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, client);
        status != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{status, "set output client format"});
    try {
        outputMaximumFramesPerSlice_ = setMaximumFramesPerSlice(clampToUInt32(std::max(4096, optimal)), unit, "HAL output");
    } catch (...) {
        disposeUnit(unit);
        throw;
    }
    const AURenderCallbackStruct render{outputRenderCallback, this};
    if (const OSStatus status = setUnitProperty(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, render);
        status != noErr)
        throw fail(AudioEngineError::deviceAssignmentFailed{status, "set output render callback"});
    return unit;
}

AudioUnit AudioEngine::makeAudioUnit(OSType subtype, const std::string& label)
{
    const AudioComponentDescription description{kAudioUnitType_Output, subtype, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (component == nullptr)
        throw AudioEngineError(AudioEngineError::outputAudioUnitUnavailable{});
    AudioUnit unit = nullptr;
    const OSStatus status = AudioComponentInstanceNew(component, &unit);
    // Success with a null unit is treated as a failure too, in which case the error carries a
    // status of noErr. A unit returned along with an error is disposed of before the throw.
    if (status != noErr || unit == nullptr) {
        if (unit != nullptr)
            AudioComponentInstanceDispose(unit);
        throw AudioEngineError(AudioEngineError::deviceAssignmentFailed{status, "AudioComponentInstanceNew(" + label + ")"});
    }
    return unit;
}

UInt32 AudioEngine::maximumFramesPerSlice(AudioUnit unit, const std::string& label)
{
    UInt32 frames = 0;
    UInt32 size = sizeof frames;
    const OSStatus status
        = AudioUnitGetProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, &frames, &size);
    if (status != noErr)
        throw AudioEngineError(AudioEngineError::deviceAssignmentFailed{status, label});
    // This value becomes buffer sizes and is converted to int, so a count of 0 or above 65536 is
    // refused here, before anything is allocated by it.
    if (frames < 1 || frames > 65536)
        throw AudioEngineError(
            AudioEngineError::invalidInputFormat{label + " reported unsupported slice size " + std::to_string(frames)});
    return frames;
}

// A rejected request is not an error by itself: what counts is the limit the unit reports
// afterwards, and that is returned. If 4096 is asked for and 2048 reported, the caller goes on
// with 2048. It throws only when the limit cannot be read or is out of range.
UInt32 AudioEngine::setMaximumFramesPerSlice(UInt32 frames, AudioUnit unit, const std::string& label)
{
    const OSStatus status = setUnitProperty(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, frames);
    const UInt32 reported = maximumFramesPerSlice(unit, label + " maximum frames");
    if (status != noErr)
        osError(label + " rejected MaximumFramesPerSlice=" + std::to_string(frames) + " status=" + std::to_string(status)
            + "; using reported=" + std::to_string(reported));
    else if (reported != frames)
        osInfo(label + " clamped MaximumFramesPerSlice requested=" + std::to_string(frames)
            + " reported=" + std::to_string(reported));
    return reported;
}

// ---- HAL overrides ---------------------------------------------------------------

AudioEngine::PinOutcome AudioEngine::pinBufferFrames(AudioObjectID device, UInt32 frames, const std::string& label)
{
    const auto result = services_.halRegistry->pinBufferFrames(halOwnershipToken_, device, frames);
    // The local map mirrors what the registry has stored for this engine, one entry per device, so
    // input and output on the same device share one. Where nothing was stored the entry goes, and
    // restoreBufferFrameOverrides() leaves that device alone.
    if (result.stored) {
        bufferFrameOverrides_[device] = *result.stored;
    } else {
        bufferFrameOverrides_.erase(device);
        if (result.readFailed)
            osError(label + " could not snapshot/read HAL buffer frames for device=" + std::to_string(device)
                + "; automatic restore unavailable");
    }
    return {result.setStatus, result.appliedFrames};
}

void AudioEngine::restoreBufferFrameOverrides()
{
    // The map is emptied before the restores begin, so a second call finds nothing to restore.
    auto overrides = std::exchange(bufferFrameOverrides_, {});
    for (const auto& [device, pinned] : overrides)
        osInfo(services_.halRegistry->restoreBufferFrames(halOwnershipToken_, device));
}

// ---- metrics ---------------------------------------------------------------------

AudioEngine::MetricsSnapshot AudioEngine::flushMetrics()
{
    MetricsSnapshot snapshot;
    // Read once, so that the average and the reported count use the same number. The other
    // counters are loaded one by one, and values changing meanwhile may be slightly apart.
    const std::int64_t calls = processCallCount_.load();
    snapshot.inputFrames = inputFrames_.load();
    snapshot.outputFrames = outputFrames_.load();
    snapshot.ringOverrunFrames = ringOverrunFrames_.load();
    snapshot.ringUnderrunFrames = ringUnderrunFrames_.load();
    snapshot.cushionSkipFrames = cushionSkipFrames_.load();
    snapshot.inputPeak = inputPeakSinceFlush_.load();
    snapshot.rawInputPeak = rawInputPeakSinceFlush_.load();
    snapshot.outputPeak = outputPeakSinceFlush_.load();
    snapshot.maxProcessNanos = maxProcessNanos_.load();
    // Guards the division when no call was made. 3000000 ns over 6 calls give 500000.
    snapshot.avgProcessNanos = calls > 0 ? totalProcessNanos_.load() / std::uint64_t(calls) : 0;
    snapshot.processCallCount = calls;
    snapshot.driftDropFrames = driftDropFrames_.load();
    snapshot.driftRepeatFrames = driftRepeatFrames_.load();
    snapshot.warmUpDiscardFrames = warmUpDiscardFrames_.load();
    snapshot.concealedFrames = concealedFrames_.load();
    snapshot.letGoFrames = letGoFrames_.load();
    snapshot.slowInputCallbacks = slowInputCallbacks_.load();
    snapshot.slowInputCallbacksOnProcessor = slowInputCallbacksOnProcessor_.load();
    snapshot.slowOutputCallbacks = slowOutputCallbacks_.load();
    snapshot.slowOutputCallbacksOnProcessor = slowOutputCallbacksOnProcessor_.load();
    // Nothing is zeroed here; the generation moves on instead, and the input and output sides keep
    // applied generations of their own. The load and the store are separate steps, so flushes must
    // not overlap.
    metricsResetGeneration_.store(metricsResetGeneration_.load() + 1);
    return snapshot;
}

void AudioEngine::resetMetrics()
{
    // The two applied generations are cleared along with the counters, and the generation itself
    // follows at the end. All three then agree at 0, so no earlier flush is left looking as if it
    // still had to be applied.
    for (auto* counter : {&ringOverrunFrames_, &ringUnderrunFrames_, &inputFrames_, &outputFrames_, &processCallCount_,
             &cushionSkipFrames_, &driftDropFrames_, &driftRepeatFrames_, &warmUpDiscardFrames_, &concealedFrames_, &letGoFrames_, &slowInputCallbacks_, &slowInputCallbacksOnProcessor_,
             &slowOutputCallbacks_, &slowOutputCallbacksOnProcessor_,
             &inputAppliedMetricsResetGeneration_,
             &outputAppliedMetricsResetGeneration_})
        counter->set(0);
    totalProcessNanos_.set(0);
    maxProcessNanos_.set(0);
    for (auto* meter : {&inputPeakSinceFlush_, &rawInputPeakSinceFlush_, &outputPeakSinceFlush_, &currentInputMeanSquare_,
             &currentOutputMeanSquare_})
        meter->set(0);
    metricsResetGeneration_.store(0);
}

} // namespace hushcaster
