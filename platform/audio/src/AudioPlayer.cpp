/*
 * Plays one WAV clip through a HAL output unit. The constructor decodes the data to mono, and
 * prepareToPlay later makes the unit for the default output device and fits the clip to that
 * device's rate. The control calls and render, which runs on the IO thread, share the atomics
 * playing_ and position_; the other members render reads are set before the unit starts. Until a
 * unit exists, the play position is kept in seconds in pendingTime_.
 */
#include "platform/audio/AudioPlayer.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioUnits.h"
#include "platform/audio/Wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform {

namespace {

// The size passed on is that of T, so the argument must have exactly the property's type, hence
// UInt32(1) at the calls.
template <class T>
OSStatus setProperty(AudioUnit unit, AudioUnitPropertyID id, AudioUnitScope scope, AudioUnitElement element, const T& value)
{
    return AudioUnitSetProperty(unit, id, scope, element, &value, sizeof value);
}

// Averages the channels of each frame: 0.5 and 1.0 become 0.75. The channel count must not be
// zero, which the constructor checks first.
std::vector<float> mono(const WavAudio& audio)
{
    std::vector<float> out(audio.frames());
    for (std::size_t f = 0; f < out.size(); ++f) {
        float sum = 0;
        for (std::uint16_t c = 0; c < audio.channels; ++c)
            sum += audio.samples[f * audio.channels + c];
        out[f] = sum / float(audio.channels);
    }
    return out;
}

} // namespace

HALAudioPlayer::HALAudioPlayer(const std::vector<std::uint8_t>& data)
{
    WavAudio audio;
    try {
        audio = parseWav(data);
    } catch (const WavError&) {
        throw AudioPlayerError(std::string(kUnsupportedAudioDataDescription));
    }
    if (audio.channels == 0)
        throw AudioPlayerError(std::string(kUnsupportedAudioDataDescription));
    clip_ = mono(audio);
    clipRate_ = audio.sampleRate;
}

// The unit holds a raw pointer to this object, so it must go before the members that render reads.
HALAudioPlayer::~HALAudioPlayer() { disposeUnit(); }

AudioPlayerFactory HALAudioPlayer::factory()
{
    return [](const std::vector<std::uint8_t>& data) -> std::unique_ptr<AVAudioPlayer> {
        return std::make_unique<HALAudioPlayer>(data);
    };
}

double HALAudioPlayer::duration() const { return double(clip_.size()) / clipRate_; }

double HALAudioPlayer::currentTime() const
{
    // With a unit, the position counts device frames: 24000 at 48000 Hz is 0.5 seconds.
    if (!unit_)
        return pendingTime_;
    return double(position_.load(std::memory_order_acquire)) / deviceRate_;
}

void HALAudioPlayer::setCurrentTime(double seconds)
{
    // NaN and infinities become 0, because clamp would let a NaN through to llround.
    const double t = std::isfinite(seconds) ? std::clamp(seconds, 0.0, duration()) : 0.0;
    if (!unit_) {
        pendingTime_ = t;
        return;
    }
    // The resampled clip may be slightly shorter than duration() suggests, so the frame index is
    // capped at its end.
    position_.store(std::min(deviceClip_.size(), std::size_t(std::llround(t * deviceRate_))), std::memory_order_release);
}

bool HALAudioPlayer::isPlaying() const { return playing_.load(std::memory_order_acquire); }

bool HALAudioPlayer::prepareToPlay()
{
    // An existing unit is kept, along with the device it was bound to, even if the default output
    // has changed since.
    if (unit_)
        return true;
    const AudioObjectPropertyAddress address{kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal,
        kAudioObjectPropertyElementMain};
    AudioObjectID device = 0;
    UInt32 size = sizeof device;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &device) != noErr || device == 0)
        return false;

    const AudioComponentDescription description{kAudioUnitType_Output, kAudioUnitSubType_HALOutput,
        kAudioUnitManufacturer_Apple, 0, 0};
    AudioComponent component = AudioComponentFindNext(nullptr, &description);
    if (!component || AudioComponentInstanceNew(component, &unit_) != noErr || !unit_) {
        unit_ = nullptr;
        return false;
    }
    // Playback only. Both switches come before AudioUnitInitialize, after which the unit refuses
    // them.
    setProperty(unit_, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Output, 0, UInt32(1));
    setProperty(unit_, kAudioOutputUnitProperty_EnableIO, kAudioUnitScope_Input, 1, UInt32(0));
    AudioStreamBasicDescription native{};
    size = sizeof native;
    // The device is bound first because the output scope of element 0 reports the format of the
    // bound device.
    if (setProperty(unit_, kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0, device) != noErr
        || AudioUnitGetProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Output, 0, &native, &size) != noErr
        || native.mSampleRate <= 0) {
        disposeUnit();
        return false;
    }
    channels_ = std::max<UInt32>(1, native.mChannelsPerFrame);
    deviceRate_ = native.mSampleRate;
    // Interleaved 32-bit float at the device's own rate, so the unit has no rate to convert.
    // Stereo gives 8 bytes per frame.
    const AudioStreamBasicDescription client{deviceRate_, kAudioFormatLinearPCM,
        kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked, 4 * channels_, 1, 4 * channels_, channels_, 32, 0};
    const AURenderCallbackStruct callback{&HALAudioPlayer::render, this};
    if (setProperty(unit_, kAudioUnitProperty_StreamFormat, kAudioUnitScope_Input, 0, client) != noErr
        || setProperty(unit_, kAudioUnitProperty_SetRenderCallback, kAudioUnitScope_Input, 0, callback) != noErr
        || AudioUnitInitialize(unit_) != noErr) {
        disposeUnit();
        return false;
    }
    // render indexes deviceClip_ without a lock, so the clip is completed here, while the unit is
    // initialized but not yet started.
    if (deviceRate_ == clipRate_) {
        deviceClip_ = clip_;
    } else {
        WavAudio audio{std::uint32_t(clipRate_), 1, clip_};
        deviceClip_ = resampleWav(audio, std::uint32_t(deviceRate_)).samples;
    }
    device_ = device;
    position_.store(std::min(deviceClip_.size(), std::size_t(std::llround(pendingTime_ * deviceRate_))),
        std::memory_order_release);
    return true;
}

bool HALAudioPlayer::play()
{
    if (!prepareToPlay())
        return false;
    if (playing_.load(std::memory_order_acquire))
        return true;
    // Set before the start so that the first cycle already plays; taken back if the start fails.
    playing_.store(true, std::memory_order_release);
    if (AudioOutputUnitStart(unit_) != noErr) {
        playing_.store(false, std::memory_order_release);
        return false;
    }
    return true;
}

void HALAudioPlayer::stop()
{
    // The unit and the position are kept, so a later play() resumes from here.
    if (unit_)
        AudioOutputUnitStop(unit_);
    playing_.store(false, std::memory_order_release);
}

void HALAudioPlayer::disposeUnit()
{
    if (!unit_)
        return;
    AudioOutputUnitStop(unit_);
    AudioUnitUninitialize(unit_);
    AudioComponentInstanceDispose(unit_);
    unit_ = nullptr;
    playing_.store(false, std::memory_order_release);
}

// IO thread: copies the clip from the play position onto every channel;
// silence once it has ended. No allocation, no lock.
OSStatus HALAudioPlayer::render(void* refCon, AudioUnitRenderActionFlags*, const AudioTimeStamp*, UInt32, UInt32 frames,
    AudioBufferList* data)
{
    auto& self = *static_cast<HALAudioPlayer*>(refCon);
    float* out = static_cast<float*>(data->mBuffers[0].mData);
    const UInt32 channels = self.channels_;
    const bool playing = self.playing_.load(std::memory_order_acquire);
    std::size_t position = self.position_.load(std::memory_order_acquire);
    const std::size_t end = self.deviceClip_.size();
    for (UInt32 f = 0; f < frames; ++f) {
        const float sample = playing && position < end ? self.deviceClip_[position++] : 0.0f;
        for (UInt32 c = 0; c < channels; ++c)
            out[f * channels + c] = sample;
    }
    // While paused the position is not written back. At the end only the flag drops: the unit
    // keeps running and renders silence.
    if (playing) {
        self.position_.store(position, std::memory_order_release);
        if (position >= end)
            self.playing_.store(false, std::memory_order_release);
    }
    return noErr;
}

} // namespace platform
