/*
 * Implements audio output units in software: component lookup, instances, properties, life cycle
 * and conversion between client and device audio. The instance calls resolve a handle to a live
 * AudioUnitImpl, let a fault rule override the action, run it and record the status. initialize
 * freezes the settings into the rt fields and sizes the buffers; start then publishes the unit in
 * world.runningUnits. From there the IO cycles use deliverCapture and pullPlayback, and
 * AudioUnitRender reads the captured block from inside the input callback. stopIO withdraws the
 * unit and waits for running cycles before drivers are stopped.
 */
#include "AudioUnitImpl.h"

#include "platform/audio/AudioUnits.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include <unistd.h>

namespace platform {

namespace {

constexpr OSStatus kAudioUnitErr_Initialized = -10849;
constexpr OSStatus kAudioUnitErr_InvalidPropertyValue = -10851;

// The components this world offers, in the order AudioComponentFindNext
// walks them.
struct ComponentEntry {
    OSType subType;
};
// A component handle is the address of an entry in this array, so the entries must stay in place
// for the life of the program.
ComponentEntry components[] = {{kAudioUnitSubType_HALOutput}, {kAudioUnitSubType_VoiceProcessingIO}};

AudioComponent toHandle(ComponentEntry* entry)
{
    return reinterpret_cast<AudioComponent>(entry);
}

ComponentEntry* fromHandle(AudioComponent component)
{
    // Compares addresses instead of dereferencing the handle, so a stray pointer simply yields
    // null.
    for (auto& entry : components)
        if (toHandle(&entry) == component)
            return &entry;
    return nullptr;
}

WorldState* currentWorldState()
{
    AudioWorld* w = AudioWorld::current();
    return w == nullptr ? nullptr : &w->state();
}

// The unit behind a handle, when it is alive in the current world.
AudioUnitImpl* unitOf(AudioUnit handle)
{
    WorldState* s = currentWorldState();
    if (s == nullptr || handle == nullptr)
        return nullptr;
    // The pointer serves only as a lookup key until units confirms it, so a handle that was
    // already disposed is not dereferenced here.
    auto* unit = reinterpret_cast<AudioUnitImpl*>(handle);
    std::lock_guard lock(s->unitMutex);
    return s->units.count(unit) ? unit : nullptr;
}

// Applies the first matching fault rule (gate, delay, status) and records
// the call. Returns the injected status or noErr.
OSStatus injected(AudioUnitImpl& unit, UnitCall call, AudioUnitPropertyID property = 0, AudioUnitScope scope = 0,
    AudioUnitElement element = 0, bool* noInstance = nullptr)
{
    // Units the world makes for itself bypass the fault rules, and record leaves them out of the
    // call log.
    if (unit.internal)
        return noErr;
    WorldState& s = unit.world;
    std::shared_ptr<UnitCallGate> gate;
    std::chrono::nanoseconds delay{0};
    OSStatus status = noErr;
    {
        std::lock_guard lock(s.unitMutex);
        for (auto& rule : s.unitFaults) {
            // A count of 0 marks a spent rule, a positive count is used up match by match, and a
            // negative one never runs out. The first rule that matches ends the search.
            if (rule.times == 0 || rule.call != call)
                continue;
            if (rule.subType != 0 && rule.subType != unit.subType)
                continue;
            if (rule.property != 0 && rule.property != property)
                continue;
            // Scope and element are optionals because 0 is a real value for both, whereas a
            // subType or property of 0 in a rule means that anything matches.
            if ((rule.scope && *rule.scope != scope) || (rule.element && *rule.element != element))
                continue;
            if (rule.times > 0)
                --rule.times;
            gate = rule.gate;
            delay = rule.delay;
            status = rule.status;
            if (noInstance)
                *noInstance = rule.noInstance;
            break;
        }
    }
    // Waiting and sleeping happen after unitMutex is released, so a blocked call does not hold up
    // the others. The copied shared_ptr keeps the gate alive even if the rules change meanwhile.
    if (gate)
        gate->wait();
    if (delay.count() > 0)
        std::this_thread::sleep_for(delay);
    return status;
}

void record(AudioUnitImpl& unit, UnitCall call, OSStatus status, AudioUnitPropertyID property = 0, AudioUnitScope scope = 0,
    AudioUnitElement element = 0)
{
    if (unit.internal)
        return;
    std::lock_guard lock(unit.world.unitMutex);
    unit.world.unitCalls.push_back({unit.serial, unit.subType, call, property, scope, element, status});
}

template <typename T>
bool read(const void* data, UInt32 size, T& out)
{
    // A larger size is accepted and the extra bytes are ignored. On failure out keeps its old
    // value.
    if (data == nullptr || size < sizeof(T))
        return false;
    std::memcpy(&out, data, sizeof(T));
    return true;
}

template <typename T>
OSStatus write(const T& value, void* data, UInt32* size)
{
    // size holds the buffer's capacity on entry and the bytes written on success. On failure
    // neither size nor data is touched.
    if (size == nullptr)
        return kAudio_ParamError;
    if (data == nullptr || *size < sizeof(T))
        return kAudio_ParamError;
    std::memcpy(data, &value, sizeof(T));
    *size = sizeof(T);
    return noErr;
}

bool isSupportedClientFormat(const AudioStreamBasicDescription& f)
{
    if (f.mFormatID != kAudioFormatLinearPCM || !(f.mFormatFlags & kAudioFormatFlagIsFloat) || f.mBitsPerChannel != 32)
        return false;
    // Written as a negated comparison so that a NaN sample rate is refused along with zero and
    // negative ones.
    if (f.mChannelsPerFrame == 0 || !(f.mSampleRate > 0) || f.mFramesPerPacket != 1)
        return false;
    const bool planar = f.mFormatFlags & kAudioFormatFlagIsNonInterleaved;
    // Planar buffers hold one channel each, so a frame is 4 bytes whatever the channel count.
    // Interleaved stereo needs 8.
    const UInt32 bytes = planar ? 4 : 4 * f.mChannelsPerFrame;
    return f.mBytesPerFrame == bytes && f.mBytesPerPacket == bytes;
}

// Linear interpolation of one channel from nIn frames (stride inStride)
// onto nOut frames: output j sits at input position (j + 1)·nIn/nOut − 1,
// position −1 being the previous block's last frame. Equal counts copy.
void stretch(float& history, const float* in, std::size_t inStride, UInt32 nIn, float* out, std::size_t outStride,
    UInt32 nOut, bool add)
{
    if (nOut == 0)
        return;
    // Without input there is nothing to interpolate: plain output becomes silence, a mix is left
    // as it is, and history stays for the next block.
    if (nIn == 0) {
        if (!add)
            for (UInt32 j = 0; j < nOut; ++j)
                out[j * outStride] = 0.0f;
        return;
    }
    const double step = double(nIn) / double(nOut);
    for (UInt32 j = 0; j < nOut; ++j) {
        // With 2 frames in and 4 out the step is 0.5 and the positions are -0.5, 0, 0.5 and 1. The
        // first output lies midway between history and in[0], the last is exactly in[1]. With 4 in
        // and 2 out, the positions are 1 and 3.
        const double position = double(j + 1) * step - 1.0;
        const double base = std::floor(position);
        const auto k = std::int64_t(base);
        const float frac = float(position - base);
        const float a = k < 0 ? history : in[std::size_t(k) * inStride];
        // The last position is nIn - 1, which has no right neighbour, so b falls back to a and the
        // read stays inside the block.
        const float b = k + 1 < std::int64_t(nIn) ? in[std::size_t(k + 1) * inStride] : a;
        const float v = frac == 0.0f ? a : a + frac * (b - a);
        if (add)
            out[j * outStride] += v;
        else
            out[j * outStride] = v;
    }
    // Kept so that the next block's first outputs, whose positions can be negative, join on to
    // this block without a step.
    history = in[std::size_t(nIn - 1) * inStride];
}

// Client frames for a cycle of deviceFrames at the two rates.
UInt32 clientFrames(double& accumulator, UInt32 deviceFrames, Float64 deviceRate, Float64 clientRate)
{
    if (deviceRate == clientRate)
        return deviceFrames;
    // 512 device frames at 48000 Hz are 470.4 frames at 44100 Hz. The first cycle gives 470 and
    // carries 0.4, the second 470 and carries 0.8, the third 471 and carries 0.2, so the fractions
    // add up over time instead of being lost.
    accumulator += double(deviceFrames) * clientRate / deviceRate;
    const double whole = std::floor(accumulator);
    accumulator -= whole;
    return UInt32(whole);
}

} // namespace

// ---- AudioUnitImpl ---------------------------------------------------------------

AudioUnitImpl::AudioUnitImpl(WorldState& w, OSType type, std::uint64_t s, bool isInternal)
    : world(w)
    , subType(type)
    , serial(s)
    , internal(isInternal)
    , clientPID(w.ownProcessID.load(std::memory_order_relaxed))
    , enableInput_(type == kAudioUnitSubType_VoiceProcessingIO ? 1 : 0)
{
}

// For a unit destroyed while still running this withdraws it from the IO cycles. After stop or
// uninitialize it returns at once.
AudioUnitImpl::~AudioUnitImpl()
{
    stopIO();
}

AudioObjectID AudioUnitImpl::boundDevice(AudioUnitElement element) const
{
    // The HAL unit has a single device for both directions, stored in slot 0. Only the
    // voice-processing unit keeps one per element.
    if (!isVoiceProcessing())
        return device_[0];
    return device_[element == 1 ? 1 : 0];
}

std::optional<AudioStreamBasicDescription> AudioUnitImpl::deviceFormat(bool input) const
{
    // An unbound direction answers for the system default of the moment. The function takes
    // halMutex itself, so its callers in this class come without it.
    AudioObjectID id = boundDevice(input ? 1 : 0);
    if (id == kAudioObjectUnknown)
        id = input ? world.defaultInput.load() : world.defaultOutput.load();
    std::lock_guard lock(world.halMutex);
    SimDevice* device = world.deviceLocked(id);
    if (device == nullptr)
        return std::nullopt;
    return device->format(input, false);
}

AudioStreamBasicDescription AudioUnitImpl::clientFormat(bool capture) const
{
    // The client's own format wins, then the device's, then a 48000 Hz planar float default with
    // one channel for capture and two for playback. The result therefore always has a usable
    // channel count.
    if (const auto& set = capture ? captureFormat_ : playbackFormat_)
        return *set;
    if (auto device = deviceFormat(capture); device && device->mChannelsPerFrame > 0)
        return *device;
    return AudioStreamBasicDescription{48000, kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | kAudioFormatFlagIsNonInterleaved, 4, 1, 4,
        capture ? 1u : 2u, 32, 0};
}

// Settings that initialize copies or sizes memory from are refused once the unit is initialized.
// The two callbacks are read directly by the IO cycles and so are locked only while the unit is
// started.
OSStatus AudioUnitImpl::setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data,
    UInt32 size)
{
    switch (id) {
    case kAudioOutputUnitProperty_EnableIO: {
        UInt32 on;
        if (!read(data, size, on))
            return kAudio_ParamError;
        if (initialized_)
            return kAudioUnitErr_Initialized;
        if (scope == kAudioUnitScope_Input && element == 1)
            enableInput_ = on ? 1 : 0;
        else if (scope == kAudioUnitScope_Output && element == 0)
            enableOutput_ = on ? 1 : 0;
        else
            return kAudioUnitErr_InvalidElement;
        return noErr;
    }
    case kAudioOutputUnitProperty_CurrentDevice: {
        AudioObjectID device;
        if (!read(data, size, device))
            return kAudio_ParamError;
        if (scope != kAudioUnitScope_Global)
            return kAudioUnitErr_InvalidScope;
        if (element > (isVoiceProcessing() ? 1u : 0u))
            return kAudioUnitErr_InvalidElement;
        if (initialized_)
            return kAudioUnitErr_Initialized;
        {
            // The lock covers only the existence check. The device may disappear later, which is
            // why initialize looks it up again.
            std::lock_guard lock(world.halMutex);
            if (world.deviceLocked(device) == nullptr)
                return kAudioHardwareBadDeviceError;
        }
        // The element check above limits the HAL unit to element 0, the slot boundDevice reads for
        // it.
        device_[element] = device;
        return noErr;
    }
    case kAudioUnitProperty_StreamFormat: {
        AudioStreamBasicDescription format;
        if (!read(data, size, format))
            return kAudio_ParamError;
        if (initialized_)
            return kAudioUnitErr_Initialized;
        const bool capture = scope == kAudioUnitScope_Output && element == 1;
        const bool playback = scope == kAudioUnitScope_Input && element == 0;
        if (!capture && !playback)
            return kAudioUnitErr_PropertyNotWritable;
        if (!isSupportedClientFormat(format))
            return kAudioUnitErr_FormatNotSupported;
        (capture ? captureFormat_ : playbackFormat_) = format;
        return noErr;
    }
    case kAudioOutputUnitProperty_ChannelMap: {
        if (data == nullptr || size % sizeof(SInt32) != 0)
            return kAudio_ParamError;
        if (initialized_)
            return kAudioUnitErr_Initialized;
        // Only the capture side stores a map. One for the playback side is acknowledged with noErr
        // and has no effect.
        if (!(scope == kAudioUnitScope_Output && element == 1))
            return scope == kAudioUnitScope_Input && element == 0 ? noErr : kAudioUnitErr_InvalidElement;
        // Entry c names the device channel that feeds client channel c. An empty map restores the
        // one-to-one assignment.
        channelMap_.resize(size / sizeof(SInt32));
        std::memcpy(channelMap_.data(), data, size);
        return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        UInt32 frames;
        if (!read(data, size, frames))
            return kAudio_ParamError;
        if (initialized_)
            return kAudioUnitErr_Initialized;
        if (frames == 0)
            return kAudio_ParamError;
        UInt32 ceiling;
        {
            std::lock_guard lock(world.unitMutex);
            ceiling = world.unitTraits[subType].maximumFramesPerSliceCeiling;
        }
        // A request above the ceiling is lowered without an error, so a client has to read the
        // property back to learn the limit in force.
        maximumFramesPerSlice_ = std::min(frames, ceiling);
        return noErr;
    }
    case kAudioOutputUnitProperty_SetInputCallback: {
        AURenderCallbackStruct callback;
        if (!read(data, size, callback))
            return kAudio_ParamError;
        if (started_)
            return kAudioUnitErr_CannotDoInCurrentContext;
        inputCallback_ = callback;
        return noErr;
    }
    case kAudioUnitProperty_SetRenderCallback: {
        AURenderCallbackStruct callback;
        if (!read(data, size, callback))
            return kAudio_ParamError;
        if (!(scope == kAudioUnitScope_Input && element == 0))
            return kAudioUnitErr_InvalidElement;
        if (started_)
            return kAudioUnitErr_CannotDoInCurrentContext;
        renderCallback_ = callback;
        return noErr;
    }
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration:
        if (!isVoiceProcessing())
            return kAudioUnitErr_InvalidProperty;
        if (!read(data, size, ducking_))
            return kAudio_ParamError;
        return noErr;
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
        if (!isVoiceProcessing())
            return kAudioUnitErr_InvalidProperty;
        if (!read(data, size, agc_))
            return kAudio_ParamError;
        return noErr;
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

// Shares the scope and element rules of setProperty for the client side, and adds the two
// device-side formats, which can be read but not set.
OSStatus AudioUnitImpl::getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data,
    UInt32* size)
{
    switch (id) {
    case kAudioOutputUnitProperty_EnableIO:
        if (scope == kAudioUnitScope_Input && element == 1)
            return write(enableInput_, data, size);
        if (scope == kAudioUnitScope_Output && element == 0)
            return write(enableOutput_, data, size);
        return kAudioUnitErr_InvalidElement;
    case kAudioOutputUnitProperty_CurrentDevice:
        if (element > (isVoiceProcessing() ? 1u : 0u))
            return kAudioUnitErr_InvalidElement;
        return write(UInt32(boundDevice(element)), data, size);
    case kAudioUnitProperty_StreamFormat: {
        // Input scope of element 1 and output scope of element 0 face the hardware. They report
        // the device's format, or no connection when there is no device.
        if (scope == kAudioUnitScope_Input && element == 1) {
            auto f = deviceFormat(true);
            return f ? write(*f, data, size) : kAudioUnitErr_NoConnection;
        }
        if (scope == kAudioUnitScope_Output && element == 0) {
            auto f = deviceFormat(false);
            return f ? write(*f, data, size) : kAudioUnitErr_NoConnection;
        }
        if (scope == kAudioUnitScope_Output && element == 1)
            return write(clientFormat(true), data, size);
        if (scope == kAudioUnitScope_Input && element == 0)
            return write(clientFormat(false), data, size);
        return kAudioUnitErr_InvalidElement;
    }
    case kAudioOutputUnitProperty_ChannelMap: {
        if (size == nullptr)
            return kAudio_ParamError;
        // The size check comes before the copy and an unset map is valid: it reports 0 bytes. The
        // data pointer must still not be null.
        const UInt32 bytes = UInt32(channelMap_.size() * sizeof(SInt32));
        if (data == nullptr || *size < bytes)
            return kAudio_ParamError;
        if (bytes > 0)
            std::memcpy(data, channelMap_.data(), bytes);
        *size = bytes;
        return noErr;
    }
    case kAudioUnitProperty_MaximumFramesPerSlice: {
        // A forced value changes only what is reported. render goes on enforcing the limit stored
        // in the unit.
        std::optional<UInt32> forced;
        {
            std::lock_guard lock(world.unitMutex);
            forced = world.unitTraits[subType].reportedMaximumFramesPerSlice;
        }
        return write(forced.value_or(maximumFramesPerSlice_), data, size);
    }
    case kAUVoiceIOProperty_OtherAudioDuckingConfiguration:
        return isVoiceProcessing() ? write(ducking_, data, size) : kAudioUnitErr_InvalidProperty;
    case kAUVoiceIOProperty_VoiceProcessingEnableAGC:
        return isVoiceProcessing() ? write(agc_, data, size) : kAudioUnitErr_InvalidProperty;
    default:
        return kAudioUnitErr_InvalidProperty;
    }
}

// Checks the configuration, sizes the IO memory and copies the settings to the rt fields, so that
// the IO cycles need neither locks nor allocation. A repeated call changes nothing; new settings
// need uninitialize first.
OSStatus AudioUnitImpl::initialize()
{
    if (initialized_)
        return noErr;
    if (!enableInput_ && !enableOutput_)
        return kAudioUnitErr_FailedInitialization;
    // Resolved once for both the buffers and the rt fields. If they were asked for again later, a
    // changed default device could give a format that no longer fits the memory.
    const AudioStreamBasicDescription capture = clientFormat(true);
    const AudioStreamBasicDescription playback = clientFormat(false);
    Float64 slowestDevice = 0;
    if (enableInput_) {
        auto device = deviceFormat(true);
        if (!device || device->mChannelsPerFrame == 0)
            return kAudioOutputUnitErr_InvalidDevice;
        // Negative entries pass, as deliverCapture turns them into silence. An entry at or past
        // the device's channel count fails the initialization.
        for (SInt32 channel : channelMap_)
            if (channel >= SInt32(device->mChannelsPerFrame))
                return kAudioUnitErr_InvalidPropertyValue;
        slowestDevice = device->mSampleRate;
    }
    if (enableOutput_) {
        auto device = deviceFormat(false);
        if (!device || device->mChannelsPerFrame == 0) {
            // The voice-processing unit's playback side may lack a reference.
            if (!isVoiceProcessing())
                return kAudioOutputUnitErr_InvalidDevice;
        } else {
            // The slower device sets the larger client-to-device ratio, and so the larger buffer.
            slowestDevice = slowestDevice == 0 ? device->mSampleRate : std::min(slowestDevice, device->mSampleRate);
        }
    }
    // Memory for the largest device buffer, converted to the client rate,
    // with room for the accumulator's extra frame.
    const double ratio = slowestDevice > 0 ? std::max({1.0, capture.mSampleRate / slowestDevice, playback.mSampleRate / slowestDevice}) : 1.0;
    // A 16000 Hz device with a 48000 Hz client gives a ratio of 3, so three times the largest
    // device buffer plus 2 frames. The ratio is never below 1, even when the client runs slower
    // than the device.
    const UInt32 frames = UInt32(std::ceil(kMaxDeviceBufferFrames * ratio)) + 2;
    captureCapacity_ = std::max(frames, maximumFramesPerSlice_);
    playbackCapacity_ = captureCapacity_;
    capture_.assign(std::size_t(captureCapacity_) * capture.mChannelsPerFrame, 0.0f);
    captureHistory_.assign(capture.mChannelsPerFrame, 0.0f);
    playback_.assign(std::size_t(playbackCapacity_) * playback.mChannelsPerFrame, 0.0f);
    playbackHistory_.assign(playback.mChannelsPerFrame, 0.0f);
    // Sized for one buffer per channel, the planar case. Interleaved playback uses only the first
    // entry.
    playbackList_.assign(audioBufferListSize(playback.mChannelsPerFrame), 0);
    // Leftover fractions and block history belong to the earlier run and would leak into the new
    // one.
    captureAccumulator_ = playbackAccumulator_ = 0;
    capturedFrames_ = 0;

    rtCapture_ = enableInput_ != 0;
    rtPlayback_ = enableOutput_ != 0;
    rtCaptureChannels_ = capture.mChannelsPerFrame;
    rtPlaybackChannels_ = playback.mChannelsPerFrame;
    rtCaptureInterleaved_ = !(capture.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    rtPlaybackInterleaved_ = !(playback.mFormatFlags & kAudioFormatFlagIsNonInterleaved);
    rtCaptureRate_ = capture.mSampleRate;
    rtPlaybackRate_ = playback.mSampleRate;
    rtMaxFrames_ = maximumFramesPerSlice_;
    rtChannelMap_ = channelMap_;
    // Set only after every check and allocation, so a failed attempt leaves the properties open to
    // change.
    initialized_ = true;
    return noErr;
}

OSStatus AudioUnitImpl::uninitialize()
{
    // The IO cycles must have let go of the unit before its settings become writable again.
    stopIO();
    initialized_ = false;
    return noErr;
}

OSStatus AudioUnitImpl::start()
{
    if (!initialized_)
        return kAudioUnitErr_Uninitialized;
    if (started_)
        return noErr;
    // The HAL unit binds to the default devices of the moment when it has
    // no device of its own; the voice-processing unit follows them live.
    rtCaptureDevice_ = boundDevice(1);
    rtPlaybackDevice_ = boundDevice(0);
    if (!isVoiceProcessing()) {
        if (rtCaptureDevice_ == kAudioObjectUnknown)
            rtCaptureDevice_ = world.defaultInput.load();
        if (rtPlaybackDevice_ == kAudioObjectUnknown)
            rtPlaybackDevice_ = world.defaultOutput.load();
    }
    // As the audio server does: a plug-in device's IO starts for this client
    // here, on the starting thread, before the client's first cycle.
    std::vector<DeviceIODriver::Client> clients;
    {
        std::vector<AudioObjectID> used;
        if (rtCapture_)
            used.push_back(captureDeviceNow());
        // When both directions use the same device it is listed once, so its driver gets a single
        // startIO with both the capture and the playback flag set.
        if (rtPlayback_ && (used.empty() || playbackDeviceNow() != used[0]))
            used.push_back(playbackDeviceNow());
        // Drivers are collected under halMutex but started after it is released. The shared
        // pointers keep them alive in between, and clients[i] belongs to startedDriverIO_[i].
        std::lock_guard lock(world.halMutex);
        for (AudioObjectID id : used)
            if (SimDevice* device = world.deviceLocked(id); device != nullptr && device->config().ioDriver) {
                startedDriverIO_.push_back(device->config().ioDriver);
                clients.push_back({UInt32(serial), clientPID, rtCapture_ && captureDeviceNow() == id,
                    rtPlayback_ && playbackDeviceNow() == id});
            }
    }
    for (std::size_t i = 0; i < startedDriverIO_.size(); ++i)
        startedDriverIO_[i]->startIO(clients[i]);
    {
        // Takes the first free slot and stops there. Storing the pointer makes the unit visible to
        // the IO cycles, so this comes after the rt fields are set and the drivers have started.
        std::lock_guard lock(world.unitMutex);
        for (std::size_t i = 0; i < kMaxRunningUnits && slot_ == kMaxRunningUnits; ++i)
            if (world.runningUnits[i].load() == nullptr) {
                slot_ = i;
                world.runningUnits[i].store(this, std::memory_order_seq_cst);
            }
    }
    // With every slot taken, the drivers just started are stopped again. The exchange also empties
    // the list, so a later start does not stop or start them twice.
    if (slot_ == kMaxRunningUnits) {
        for (const auto& driver : std::exchange(startedDriverIO_, {}))
            driver->stopIO(UInt32(serial));
        return kAudioUnitErr_CannotDoInCurrentContext;
    }
    started_ = true;
    return noErr;
}

void AudioUnitImpl::stopIO()
{
    // stop, uninitialize and the destructor all end up here, so a unit that is not running must be
    // left untouched.
    if (!started_)
        return;
    {
        std::lock_guard lock(world.unitMutex);
        // Once the slot is empty, new cycles no longer find the unit, but one that read the
        // pointer earlier may still be using it.
        world.runningUnits[slot_].store(nullptr, std::memory_order_seq_cst);
        slot_ = kMaxRunningUnits;
    }
    // Waits for such cycles, after unitMutex has been released. Only when this returns may the
    // drivers stop and the caller change or free the unit's memory.
    world.waitForCycles();
    // The client's last cycle is over: its IO on plug-in devices ends.
    for (const auto& driver : std::exchange(startedDriverIO_, {}))
        driver->stopIO(UInt32(serial));
    started_ = false;
}

OSStatus AudioUnitImpl::stop()
{
    stopIO();
    return noErr;
}

AudioObjectID AudioUnitImpl::captureDeviceNow() const
{
    // An unknown device means the system default, read afresh on each call. That is how an unbound
    // voice-processing unit moves to a new default without a restart, while start has already
    // given the HAL unit the default of that moment.
    return rtCaptureDevice_ != kAudioObjectUnknown ? rtCaptureDevice_ : world.defaultInput.load(std::memory_order_relaxed);
}

AudioObjectID AudioUnitImpl::playbackDeviceNow() const
{
    return rtPlaybackDevice_ != kAudioObjectUnknown ? rtPlaybackDevice_ : world.defaultOutput.load(std::memory_order_relaxed);
}

bool AudioUnitImpl::capturesFrom(AudioObjectID device) const
{
    return rtCapture_ && captureDeviceNow() == device;
}

bool AudioUnitImpl::playsTo(AudioObjectID device) const
{
    return rtPlayback_ && playbackDeviceNow() == device;
}

// Converts one device block into the planar capture_ buffer and then calls the input callback,
// which fetches the audio through AudioUnitRender.
void AudioUnitImpl::deliverCapture(const AudioTimeStamp& ts, const float* in, UInt32 frames, UInt32 deviceChannels,
    Float64 deviceRate)
{
    UInt32 n = clientFrames(captureAccumulator_, frames, deviceRate, rtCaptureRate_);
    // Guards the buffer, since a unit that follows the default device can meet one slower than the
    // device its memory was planned for.
    n = std::min(n, captureCapacity_);
    for (UInt32 c = 0; c < rtCaptureChannels_; ++c) {
        // Without a map, channel c reads device channel c. With the map {1, -1}, client channel 0
        // reads device channel 1 and client channel 1 is silent; channels beyond the end of a map
        // are silent too.
        SInt32 source = rtChannelMap_.empty() ? SInt32(c) : (c < rtChannelMap_.size() ? rtChannelMap_[c] : -1);
        float* out = capture_.data() + std::size_t(c) * captureCapacity_;
        if (source < 0 || UInt32(source) >= deviceChannels) {
            std::fill_n(out, n, 0.0f);
            continue;
        }
        const float* column = in + source;
        // Equal counts need no interpolation. The last frame is still remembered, because at
        // differing rates a cycle may also come out equal and the next one may need it.
        if (n == frames) {
            for (UInt32 f = 0; f < n; ++f)
                out[f] = column[std::size_t(f) * deviceChannels];
            captureHistory_[c] = n > 0 ? out[n - 1] : captureHistory_[c];
        } else {
            stretch(captureHistory_[c], column, deviceChannels, frames, out, 1, n, false);
        }
    }
    // Opens the window in which render succeeds: it is nonzero only while the callback below runs.
    capturedFrames_ = n;
    if (inputCallback_.inputProc != nullptr && n > 0) {
        AudioUnitRenderActionFlags flags = 0;
        inputCallback_.inputProc(inputCallback_.inputProcRefCon, &flags, &ts, 1, n, nullptr);
    }
    // Closes the window, so a render call outside the callback gets an error instead of an old
    // block.
    capturedFrames_ = 0;
}

// Asks the client for one block and adds it to mix, which may already hold other audio. Without a
// callback the mix stays as it is.
void AudioUnitImpl::pullPlayback(const AudioTimeStamp& ts, float* mix, UInt32 frames, UInt32 deviceChannels, Float64 deviceRate)
{
    if (renderCallback_.inputProc == nullptr)
        return;
    UInt32 n = clientFrames(playbackAccumulator_, frames, deviceRate, rtPlaybackRate_);
    n = std::min(n, playbackCapacity_);
    const UInt32 ch = rtPlaybackChannels_;
    // The list is filled in again on every cycle, so sizes or pointers the callback changed last
    // time do not carry over.
    auto* list = reinterpret_cast<AudioBufferList*>(playbackList_.data());
    if (rtPlaybackInterleaved_) {
        list->mNumberBuffers = 1;
        list->mBuffers[0] = {ch, n * 4 * ch, playback_.data()};
        // Cleared first, so that frames the callback leaves unwritten play as silence and not as
        // the previous block.
        std::fill_n(playback_.begin(), std::size_t(n) * ch, 0.0f);
    } else {
        list->mNumberBuffers = ch;
        for (UInt32 c = 0; c < ch; ++c) {
            // Planes lie playbackCapacity_ frames apart, not n, so their positions do not move
            // when n varies from cycle to cycle.
            float* plane = playback_.data() + std::size_t(c) * playbackCapacity_;
            std::fill_n(plane, n, 0.0f);
            list->mBuffers[c] = {1, n * 4, plane};
        }
    }
    AudioUnitRenderActionFlags flags = 0;
    const OSStatus status = renderCallback_.inputProc(renderCallback_.inputProcRefCon, &flags, &ts, 0, n, list);
    // A failed or silent block adds nothing to the mix, whatever the callback left in the buffers.
    if (status != noErr || (flags & kAudioUnitRenderAction_OutputIsSilence))
        return;
    // Channels are matched by index. Surplus client channels are dropped, and surplus device
    // channels get nothing from this unit.
    for (UInt32 c = 0; c < std::min(ch, deviceChannels); ++c) {
        const float* source = rtPlaybackInterleaved_ ? playback_.data() + c : playback_.data() + std::size_t(c) * playbackCapacity_;
        const std::size_t stride = rtPlaybackInterleaved_ ? ch : 1;
        float* out = mix + c;
        if (n == frames) {
            for (UInt32 f = 0; f < n; ++f)
                out[std::size_t(f) * deviceChannels] += source[f * stride];
            if (n > 0)
                playbackHistory_[c] = source[(n - 1) * stride];
        } else {
            // Roles are reversed from capture: the n client frames are spread over the device's
            // frames, and the result is added instead of stored.
            stretch(playbackHistory_[c], source, stride, n, out, deviceChannels, frames, true);
        }
    }
}

OSStatus AudioUnitImpl::render(AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32 bus, UInt32 frames,
    AudioBufferList* data)
{
    if (bus != 1 || !rtCapture_)
        return kAudioUnitErr_InvalidElement;
    if (!internal) {
        // The injected status sits in an atomic of the world, since this runs inside an IO cycle,
        // where the locked rule search of the other calls would not do.
        const auto& injected = isVoiceProcessing() ? world.voiceProcessingRenderStatus : world.halRenderStatus;
        if (OSStatus status = injected.load(std::memory_order_relaxed); status != noErr)
            return status;
    }
    if (frames > rtMaxFrames_)
        return kAudioUnitErr_TooManyFramesToProcess;
    // Fewer frames than were captured are allowed, and each call reads from the start of the
    // block. Outside the input callback the count is 0, so a request for frames fails here.
    if (frames > capturedFrames_)
        return kAudioUnitErr_CannotDoInCurrentContext;
    if (data == nullptr)
        return kAudio_ParamError;
    const UInt32 ch = rtCaptureChannels_;
    if (rtCaptureInterleaved_) {
        AudioBuffer& b = data->mBuffers[0];
        // The caller must supply the memory. mDataByteSize is its capacity on entry and the bytes
        // used on return: 480 stereo frames need 3840 bytes.
        if (data->mNumberBuffers < 1 || b.mData == nullptr || b.mDataByteSize < frames * 4 * ch)
            return kAudio_ParamError;
        auto* out = static_cast<float*>(b.mData);
        for (UInt32 f = 0; f < frames; ++f)
            for (UInt32 c = 0; c < ch; ++c)
                out[std::size_t(f) * ch + c] = capture_[std::size_t(c) * captureCapacity_ + f];
        b.mDataByteSize = frames * 4 * ch;
        b.mNumberChannels = ch;
        return noErr;
    }
    if (data->mNumberBuffers < ch)
        return kAudio_ParamError;
    // All buffers are checked before the first copy, so a call that fails here has written
    // nothing.
    for (UInt32 c = 0; c < ch; ++c) {
        AudioBuffer& b = data->mBuffers[c];
        if (b.mData == nullptr || b.mDataByteSize < frames * 4)
            return kAudio_ParamError;
    }
    for (UInt32 c = 0; c < ch; ++c) {
        AudioBuffer& b = data->mBuffers[c];
        std::memcpy(b.mData, capture_.data() + std::size_t(c) * captureCapacity_, std::size_t(frames) * 4);
        b.mDataByteSize = frames * 4;
        b.mNumberChannels = 1;
    }
    return noErr;
}

// ---- The calls -----------------------------------------------------------------

AudioComponent AudioComponentFindNext(AudioComponent inComponent, const AudioComponentDescription* desc)
{
    WorldState* s = currentWorldState();
    if (s == nullptr || desc == nullptr)
        return nullptr;
    // A null component starts the search at the first entry. Otherwise entries are skipped up to
    // and including the given one, so passing back each result walks the whole list.
    bool searching = inComponent == nullptr;
    for (auto& entry : components) {
        if (!searching) {
            searching = toHandle(&entry) == inComponent;
            continue;
        }
        // Zero in a field of the description matches anything. A nonzero type or manufacturer must
        // be the one value shared by all entries here.
        if (desc->componentType != 0 && desc->componentType != kAudioUnitType_Output)
            continue;
        if (desc->componentSubType != 0 && desc->componentSubType != entry.subType)
            continue;
        if (desc->componentManufacturer != 0 && desc->componentManufacturer != kAudioUnitManufacturer_Apple)
            continue;
        // An entry the world marks as unavailable is passed over and the search goes on with the
        // next.
        std::lock_guard lock(s->unitMutex);
        if (!s->unitTraits[entry.subType].available)
            continue;
        return toHandle(&entry);
    }
    return nullptr;
}

OSStatus AudioComponentInstanceNew(AudioComponent component, AudioComponentInstance* outInstance)
{
    WorldState* s = currentWorldState();
    if (outInstance == nullptr)
        return kAudio_ParamError;
    *outInstance = nullptr;
    ComponentEntry* entry = fromHandle(component);
    if (s == nullptr || entry == nullptr)
        return kAudio_ParamError;
    // The unit starts with serial 0 and outside the registry, because the fault rules need an
    // object to match. If a rule stops the creation, the unique_ptr destroys it.
    auto unit = std::make_unique<AudioUnitImpl>(*s, entry->subType, 0, false);
    // A fault on creation is looked up like any unit call.
    bool noInstance = false;
    // A rule with noInstance can return noErr and still leave the handle null, so callers have to
    // check both.
    if (OSStatus status = injected(*unit, UnitCall::InstanceNew, 0, 0, 0, &noInstance); status != noErr || noInstance)
        return status;
    std::lock_guard lock(s->unitMutex);
    unit->serial = s->nextUnitSerial++;
    AudioUnitImpl* raw = unit.get();
    // The registry owns the unit and the handle is only its address. Serial, registration and log
    // entry share one lock, so the log keeps the order of creation.
    s->units[raw] = std::move(unit);
    ++s->liveUnits;
    s->unitCalls.push_back({raw->serial, raw->subType, UnitCall::InstanceNew, 0, 0, 0, noErr});
    *outInstance = reinterpret_cast<AudioComponentInstance>(raw);
    return noErr;
}

OSStatus AudioComponentInstanceDispose(AudioComponentInstance instance)
{
    AudioUnitImpl* unit = unitOf(instance);
    if (unit == nullptr)
        return kAudioComponentErr_InstanceInvalidated;
    OSStatus status = injected(*unit, UnitCall::Dispose);
    record(*unit, UnitCall::Dispose, status);
    // An injected failure leaves the unit registered and running, and its handle remains valid.
    if (status != noErr)
        return status;
    // Must come before the lock below, since stopIO takes unitMutex itself. It also means that the
    // destructor, run by erase under the lock, finds nothing left to stop.
    unit->uninitialize();
    WorldState& s = unit->world;
    std::lock_guard lock(s.unitMutex);
    if (!unit->internal)
        --s.liveUnits;
    s.units.erase(unit);
    return noErr;
}

OSStatus AudioUnitSetProperty(AudioUnit handle, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
    const void* data, UInt32 size)
{
    AudioUnitImpl* unit = unitOf(handle);
    if (unit == nullptr)
        return kAudioComponentErr_InstanceInvalidated;
    OSStatus status = injected(*unit, UnitCall::SetProperty, id, scope, element);
    if (status == noErr)
        status = unit->setProperty(id, scope, element, data, size);
    // Recorded whether the status came from a fault rule or from the unit. A rule that injects an
    // error keeps the property from being changed.
    record(*unit, UnitCall::SetProperty, status, id, scope, element);
    return status;
}

OSStatus AudioUnitGetProperty(AudioUnit handle, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element,
    void* data, UInt32* size)
{
    AudioUnitImpl* unit = unitOf(handle);
    if (unit == nullptr)
        return kAudioComponentErr_InstanceInvalidated;
    OSStatus status = injected(*unit, UnitCall::GetProperty, id, scope, element);
    if (status == noErr)
        status = unit->getProperty(id, scope, element, data, size);
    record(*unit, UnitCall::GetProperty, status, id, scope, element);
    return status;
}

namespace {

// Common path of the four state changes: an injected error skips the action, so the unit's state
// stays as it was, and the final status is recorded in both cases.
OSStatus lifecycle(AudioUnit handle, UnitCall call, OSStatus (AudioUnitImpl::*action)())
{
    AudioUnitImpl* unit = unitOf(handle);
    if (unit == nullptr)
        return kAudioComponentErr_InstanceInvalidated;
    OSStatus status = injected(*unit, call);
    if (status == noErr)
        status = (unit->*action)();
    record(*unit, call, status);
    return status;
}

} // namespace

OSStatus AudioUnitInitialize(AudioUnit unit)
{
    return lifecycle(unit, UnitCall::Initialize, &AudioUnitImpl::initialize);
}

OSStatus AudioUnitUninitialize(AudioUnit unit)
{
    return lifecycle(unit, UnitCall::Uninitialize, &AudioUnitImpl::uninitialize);
}

OSStatus AudioOutputUnitStart(AudioUnit unit)
{
    return lifecycle(unit, UnitCall::Start, &AudioUnitImpl::start);
}

OSStatus AudioOutputUnitStop(AudioUnit unit)
{
    return lifecycle(unit, UnitCall::Stop, &AudioUnitImpl::stop);
}

OSStatus AudioUnitRender(AudioUnit unit, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus,
    UInt32 frames, AudioBufferList* data)
{
    // Called from the unit's own input callback on the IO thread: the unit
    // is alive and running, so no registry lookup (and no lock).
    if (unit == nullptr)
        return kAudio_ParamError;
    // The handle is dereferenced without a check against the registry, so it must belong to a live
    // unit. The call is not recorded either, as that would take unitMutex.
    return reinterpret_cast<AudioUnitImpl*>(unit)->render(flags, timeStamp, bus, frames, data);
}

} // namespace platform
