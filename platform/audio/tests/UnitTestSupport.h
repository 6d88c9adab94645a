/*
 * Supplies the two ends of an audio path for tests: a sample source computed from a function, and
 * clients that capture from or play to a device through real AudioUnit calls. startCapture and
 * startPlayback configure a HAL output unit, hand it the address of a Capture or Playback, and
 * start it; from then on the static callbacks fill or drain that object. The object must therefore
 * stay at its address until the unit is disposed of, which is up to the caller. Setting
 * Playback::from chains the two, so that what was captured is played again.
 */
#pragma once

#include "HalTestSupport.h"

#include "platform/audio/AudioUnits.h"
#include "platform/audio/HostTime.h"

#include <gtest/gtest.h>

#include <deque>
#include <utility>
#include <vector>

namespace platform::testing {

// Every frame n of channel c is value(n, c).
class FunctionSource final : public SampleSource {
public:
    explicit FunctionSource(std::function<float(std::uint64_t frame, UInt32 channel)> value) : value_(std::move(value)) { }
    void render(float* interleaved, UInt32 frames, UInt32 channels) override
    {
        for (UInt32 f = 0; f < frames; ++f, ++frame_)
            for (UInt32 c = 0; c < channels; ++c)
                interleaved[std::size_t(f) * channels + c] = value_(frame_, c);
    }

private:
    std::function<float(std::uint64_t, UInt32)> value_;
    // Counts frames, not samples, and carries on from one render to the next, so the signal is
    // continuous whatever the block sizes.
    std::uint64_t frame_ = 0;
};

inline AudioStreamBasicDescription floatFormat(Float64 rate, UInt32 channels, bool interleaved)
{
    // Core Audio describes one buffer here. Interleaved stereo has 8 bytes a frame;
    // non-interleaved stereo has 4, because each channel has its own buffer. A packet of linear
    // PCM is one frame, so the same number serves for both fields.
    const UInt32 bytes = interleaved ? 4 * channels : 4;
    return {rate, kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked | (interleaved ? 0 : kAudioFormatFlagIsNonInterleaved), bytes, 1,
        bytes, channels, 32, 0};
}

// Gives null when no component of that subtype is found. The caller owns the unit and ends it with
// AudioComponentInstanceDispose.
inline AudioUnit newUnit(OSType subType)
{
    AudioComponentDescription desc{kAudioUnitType_Output, subType, kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &desc);
    if (component == nullptr)
        return nullptr;
    AudioUnit unit = nullptr;
    AudioComponentInstanceNew(component, &unit);
    return unit;
}

template <typename T>
OSStatus setUnit(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value)
{
    // The size comes from T, so the argument must have the property's exact type, as in UInt32(1).
    // A vector would pass its own object and not its elements, which is why startCapture sets the
    // channel map directly.
    return AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value);
}

// A capture client: renders every input callback into `frames`
// (interleaved, client channels) through AudioUnitRender.
struct Capture {
    AudioUnit unit = nullptr;
    UInt32 channels = 1;
    // Grows only when a render succeeds, whereas callbackFrames and renderStatuses get an entry
    // for each callback.
    std::vector<float> frames;
    std::vector<UInt32> callbackFrames;
    std::vector<OSStatus> renderStatuses;
    // Each callback's time stamp and the host time it ran at (ticks).
    std::vector<std::pair<AudioTimeStamp, UInt64>> stamps;
    int callbacks = 0;

    static OSStatus callback(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* ts, UInt32 bus, UInt32 n,
        AudioBufferList*)
    {
        auto* self = static_cast<Capture*>(refCon);
        ++self->callbacks;
        self->stamps.emplace_back(*ts, AudioGetCurrentHostTime());
        self->callbackFrames.push_back(n);
        std::vector<std::vector<float>> planes(self->channels, std::vector<float>(n));
        // AudioBufferList declares a single buffer and continues past its end, so room for one
        // entry per channel has to be allocated by hand.
        std::vector<unsigned char> storage(audioBufferListSize(self->channels));
        auto* list = reinterpret_cast<AudioBufferList*>(storage.data());
        list->mNumberBuffers = self->channels;
        for (UInt32 c = 0; c < self->channels; ++c)
            list->mBuffers[c] = {1, n * 4, planes[c].data()};
        // An input callback is only told that data is ready; the samples have to be fetched with
        // this call. The planes match the non-interleaved format that startCapture sets.
        const OSStatus status = AudioUnitRender(self->unit, flags, ts, bus, n, list);
        self->renderStatuses.push_back(status);
        if (status != noErr)
            return status;
        // Turns the planes back into interleaved order: two channels of 512 frames append 1024
        // floats as L0, R0, L1, R1 and so on.
        for (UInt32 f = 0; f < n; ++f)
            for (UInt32 c = 0; c < self->channels; ++c)
                self->frames.push_back(planes[c][f]);
        return noErr;
    }
};

// A playback client: plays `queued` (interleaved) and silence when empty.
struct Playback {
    UInt32 channels = 2;
    std::deque<float> queued;
    int callbacks = 0;
    // When set, everything this capture got so far is queued first.
    const Capture* from = nullptr;
    // How many samples of from->frames have been queued. An index stays valid when that vector
    // reallocates as it grows, which an iterator would not.
    std::size_t taken = 0;
    std::vector<std::pair<AudioTimeStamp, UInt64>> stamps;

    static OSStatus callback(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp* ts, UInt32, UInt32 n,
        AudioBufferList* data)
    {
        auto* self = static_cast<Playback*>(refCon);
        ++self->callbacks;
        self->stamps.emplace_back(*ts, AudioGetCurrentHostTime());
        if (self->from) {
            // Appends just the new tail: with 1024 taken and 1536 captured, 512 samples are added.
            // They are copied as they lie, so both clients need the same channel count.
            self->queued.insert(self->queued.end(), self->from->frames.begin() + std::ptrdiff_t(self->taken), self->from->frames.end());
            self->taken = self->from->frames.size();
        }
        // One buffer holds all channels, because startPlayback asks for an interleaved format.
        auto* out = static_cast<float*>(data->mBuffers[0].mData);
        for (std::size_t i = 0; i < std::size_t(n) * self->channels; ++i) {
            if (self->queued.empty()) {
                out[i] = 0.0f;
            } else {
                out[i] = self->queued.front();
                self->queued.pop_front();
            }
        }
        return noErr;
    }
};

// Creates, configures, initializes and starts a HAL capture unit on device.
inline AudioUnit startCapture(Capture& capture, AudioObjectID device, Float64 rate, UInt32 channels,
    std::vector<SInt32> channelMap = {}, UInt32 maxFrames = 4096)
{
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    // Set before the unit starts, as the callback renders through capture.unit and sizes its
    // planes by capture.channels.
    capture.unit = unit;
    capture.channels = channels;
    // On a HAL output unit element 1 is the input side and element 0 the output side. Output is on
    // and input off by default, so a capture unit has to switch both.
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(1)), noErr);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(0)), noErr);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device), noErr);
    // The output scope of the input element is the side facing the client, so this is the format
    // AudioUnitRender delivers.
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 1, floatFormat(rate, channels, false)), noErr);
    if (!channelMap.empty()) {
        EXPECT_EQ(AudioUnitSetProperty(unit, kAudioOutputUnitProperty_ChannelMap, kAudioUnitScope_Output, 1, channelMap.data(),
                      UInt32(channelMap.size() * 4)),
            noErr);
    }
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_MaximumFramesPerSlice, kAudioUnitScope_Global, 0, maxFrames), noErr);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_SetInputCallback, kAudioUnitScope_Global, 0,
                  AURenderCallbackStruct{&Capture::callback, &capture}),
        noErr);
    // Comes after the properties above, since the stream format and the maximum slice size have to
    // be settled before a unit is initialized.
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(AudioOutputUnitStart(unit), noErr);
    return unit;
}

inline AudioUnit startPlayback(Playback& playback, AudioObjectID device, Float64 rate, UInt32 channels)
{
    AudioUnit unit = newUnit(kAudioUnitSubType_HALOutput);
    playback.channels = channels;
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(1)), noErr);
    EXPECT_EQ(setUnit(unit, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device), noErr);
    // For playback the client's side is the input scope of element 0. It is interleaved, unlike
    // the capture format, to suit the single buffer that Playback::callback fills.
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, floatFormat(rate, channels, true)), noErr);
    EXPECT_EQ(setUnit(unit, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0,
                  AURenderCallbackStruct{&Playback::callback, &playback}),
        noErr);
    EXPECT_EQ(AudioUnitInitialize(unit), noErr);
    EXPECT_EQ(AudioOutputUnitStart(unit), noErr);
    return unit;
}

} // namespace platform::testing
