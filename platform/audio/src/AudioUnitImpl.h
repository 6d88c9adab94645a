#pragma once

#include "WorldState.h"

#include <vector>

namespace platform {

// The HAL output unit and the voice-processing I/O unit.
//
// Element 1 captures (its output scope holds the client capture format),
// element 0 plays (its input scope holds the client playback format). The
// HAL unit is bound to one device (CurrentDevice, global element 0) or,
// unbound, to the default device of each direction at start. The
// voice-processing unit binds per element (CurrentDevice element 1: the
// microphone, element 0: the echo reference) and, where an element is not
// bound, follows the system default device live, cycle by cycle.
//
// Where the client rate differs from the device rate the unit converts by
// linear interpolation, block by block: each cycle an accumulator decides how
// many frames the other side gets, and those frames are spread evenly over
// the block, the previous block's last frame joining the two.
class AudioUnitImpl {
public:
    AudioUnitImpl(WorldState& world, OSType subType, std::uint64_t serial, bool internal);
    ~AudioUnitImpl();

    WorldState& world;
    const OSType subType;
    std::uint64_t serial; // set once when the instance is registered
    const bool internal; // made by the world itself (recording clients)
    // The process the unit belongs to, as a plug-in driver's client.
    std::int32_t clientPID;

    bool isVoiceProcessing() const { return subType == kAudioUnitSubType_VoiceProcessingIO; }

    OSStatus setProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const void* data, UInt32 size);
    OSStatus getProperty(AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, void* data, UInt32* size);
    OSStatus initialize();
    OSStatus uninitialize();
    OSStatus start();
    OSStatus stop();
    OSStatus render(AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp, UInt32 bus, UInt32 frames,
        AudioBufferList* data);

    // ---- IO cycle side (RT-safe)
    bool capturesFrom(AudioObjectID device) const;
    bool playsTo(AudioObjectID device) const;
    void deliverCapture(const AudioTimeStamp& timeStamp, const float* interleaved, UInt32 frames, UInt32 deviceChannels,
        Float64 deviceRate);
    void pullPlayback(const AudioTimeStamp& timeStamp, float* mix, UInt32 frames, UInt32 deviceChannels, Float64 deviceRate);

private:
    AudioObjectID captureDeviceNow() const;
    AudioObjectID playbackDeviceNow() const;
    AudioObjectID boundDevice(AudioUnitElement element) const;
    std::optional<AudioStreamBasicDescription> deviceFormat(bool input) const;
    AudioStreamBasicDescription clientFormat(bool capture) const;
    void stopIO();

    // Properties (control threads)
    UInt32 enableInput_;
    UInt32 enableOutput_ = 1;
    AudioObjectID device_[2] = {kAudioObjectUnknown, kAudioObjectUnknown};
    std::optional<AudioStreamBasicDescription> captureFormat_;
    std::optional<AudioStreamBasicDescription> playbackFormat_;
    std::vector<SInt32> channelMap_;
    UInt32 maximumFramesPerSlice_ = 4096;
    AURenderCallbackStruct inputCallback_{};
    AURenderCallbackStruct renderCallback_{};
    AUVoiceIOOtherAudioDuckingConfiguration ducking_{0, kAUVoiceIOOtherAudioDuckingLevelDefault};
    UInt32 agc_ = 1;
    bool initialized_ = false;
    bool started_ = false;
    std::size_t slot_ = kMaxRunningUnits;
    // Plug-in drivers whose IO this unit started (control threads only).
    std::vector<std::shared_ptr<DeviceIODriver>> startedDriverIO_;

    // Fixed while running; published to the IO cycles with the slot.
    bool rtCapture_ = false;
    bool rtPlayback_ = false;
    AudioObjectID rtCaptureDevice_ = kAudioObjectUnknown; // unknown: follows the default input
    AudioObjectID rtPlaybackDevice_ = kAudioObjectUnknown; // unknown: follows the default output
    UInt32 rtCaptureChannels_ = 0;
    UInt32 rtPlaybackChannels_ = 0;
    bool rtCaptureInterleaved_ = false;
    bool rtPlaybackInterleaved_ = false;
    Float64 rtCaptureRate_ = 0;
    Float64 rtPlaybackRate_ = 0;
    UInt32 rtMaxFrames_ = 0;
    std::vector<SInt32> rtChannelMap_;

    // IO memory, planned at initialize; touched only by the IO cycles.
    UInt32 captureCapacity_ = 0;
    UInt32 playbackCapacity_ = 0;
    std::vector<float> capture_; // planar, captureCapacity_ per channel
    std::vector<float> captureHistory_;
    double captureAccumulator_ = 0;
    UInt32 capturedFrames_ = 0;
    std::vector<float> playback_; // client layout
    std::vector<float> playbackHistory_;
    double playbackAccumulator_ = 0;
    std::vector<unsigned char> playbackList_; // the AudioBufferList handed to the render callback
};

} // namespace platform
