#pragma once

// The audio player the voice test plays its recordings with, shaped like
// AVFoundation's: made from in-memory WAV data, positioned by currentTime,
// started and stopped. Threads: control threads (the main actor); playback
// runs on the output device's IO thread.

#include "platform/audio/CoreAudioTypes.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

namespace platform {

// A player could not be made; what() is the localized description.
class AudioPlayerError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The description of the system's file-read-unknown error (a player that
// refuses to start reports it).
inline constexpr std::string_view kFileReadUnknownDescription = "The file couldn\u2019t be opened.";
// The description of data that is no audio file this player reads.
inline constexpr std::string_view kUnsupportedAudioDataDescription =
    "The operation couldn\u2019t be completed. (OSStatus error 1954115647.)";

class AVAudioPlayer {
public:
    virtual ~AVAudioPlayer() = default;
    // Seconds of the clip.
    virtual double duration() const = 0;
    // The play position in seconds; setting it moves playback (clamped to
    // 0…duration).
    virtual double currentTime() const = 0;
    virtual void setCurrentTime(double seconds) = 0;
    virtual bool isPlaying() const = 0;
    // Readies playback; false when it cannot play.
    virtual bool prepareToPlay() = 0;
    // Starts (or resumes) at currentTime; false when playing cannot start.
    virtual bool play() = 0;
    // Stops playing; the position stays.
    virtual void stop() = 0;
};

// Makes a player of WAV bytes; throws AudioPlayerError.
using AudioPlayerFactory = std::function<std::unique_ptr<AVAudioPlayer>(const std::vector<std::uint8_t>& data)>;

// Plays into the current audio world's default output device through a HAL
// output unit (the world's IO drives it; in a stepped world, advance()).
// The clip is played mono on every output channel, at the device's rate.
class HALAudioPlayer final : public AVAudioPlayer {
public:
    // Throws AudioPlayerError when the bytes are not a WAV file it reads.
    explicit HALAudioPlayer(const std::vector<std::uint8_t>& data);
    ~HALAudioPlayer() override;
    HALAudioPlayer(const HALAudioPlayer&) = delete;
    HALAudioPlayer& operator=(const HALAudioPlayer&) = delete;

    static AudioPlayerFactory factory();

    double duration() const override;
    double currentTime() const override;
    void setCurrentTime(double seconds) override;
    bool isPlaying() const override;
    bool prepareToPlay() override;
    bool play() override;
    void stop() override;

    // The device it plays into, once prepared (0 before).
    AudioObjectID device() const { return device_; }

private:
    static OSStatus render(void* refCon, AudioUnitRenderActionFlags* flags, const AudioTimeStamp* timeStamp,
        UInt32 bus, UInt32 frames, AudioBufferList* data);
    void disposeUnit();

    std::vector<float> clip_;       // mono at clipRate_
    double clipRate_;
    std::vector<float> deviceClip_; // mono at the device's rate, made when prepared
    double deviceRate_ = 0;
    AudioObjectID device_ = 0;
    AudioUnit unit_ = nullptr;
    UInt32 channels_ = 1;
    // Shared with the IO thread: the position in the clip being played.
    std::atomic<std::size_t> position_{0};
    std::atomic<bool> playing_{false};
    double pendingTime_ = 0; // currentTime set before the unit exists
};

} // namespace platform
