#pragma once

// What a simulated device captures from and what it plays into.
// render()/write() run on the device's IO thread and are real-time safe:
// no allocation, no lock. Everything else is for control threads.

#include "platform/audio/CoreAudioTypes.h"
#include "platform/audio/Wav.h"

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

class SampleSource {
public:
    virtual ~SampleSource() = default;
    // Fills frames × channels interleaved samples.
    virtual void render(float* interleaved, UInt32 frames, UInt32 channels) = 0;
};

class SampleSink {
public:
    virtual ~SampleSink() = default;
    virtual void write(const float* interleaved, UInt32 frames, UInt32 channels) = 0;
};

class SilenceSource final : public SampleSource {
public:
    void render(float* interleaved, UInt32 frames, UInt32 channels) override;
};

// A sine of the given frequency and amplitude on every channel.
class ToneSource final : public SampleSource {
public:
    ToneSource(double frequencyHz, double sampleRate, float amplitude);
    void render(float* interleaved, UInt32 frames, UInt32 channels) override;

private:
    double phase_ = 0;
    double step_;
    float amplitude_;
};

// Plays a WAV file's samples from the start, once or looping; silence after
// the end. A file at another rate than the device's is resampled as it
// plays (a 16 kHz file plays at its own speed on a 48 kHz device), so that
// a source starts at once whatever the file's length; a loop lasts the
// resampled length, ceil(frames × device rate / file rate) frames. The
// file's channels map onto the device's: channel c takes file channel
// min(c, fileChannels − 1).
class WavSource final : public SampleSource {
public:
    // deviceRate > 0 and within 32 bits (the scenario checks both);
    // audio.channels from 1 to kMaximumChannels.
    WavSource(WavAudio audio, double deviceRate, bool loop);
    void render(float* interleaved, UInt32 frames, UInt32 channels) override;
    // The file's audio, at its own rate.
    const WavAudio& audio() const { return audio_; }
    std::size_t framesPlayed() const { return position_.load(std::memory_order_relaxed); }

private:
    WavAudio audio_;
    std::uint32_t deviceRate_;
    WavResampler resampler_;
    std::size_t length_; // frames at the device's rate
    bool loop_;
    std::atomic<std::size_t> position_{0};
};

// Two sources played together: the second at a gain (a voice and the noise
// of the room around it).
class MixSource final : public SampleSource {
public:
    // maxFrames × maxChannels: the largest cycle, planned up front.
    MixSource(std::shared_ptr<SampleSource> first, std::shared_ptr<SampleSource> second, float secondGain,
        UInt32 maxFrames, UInt32 maxChannels);
    void render(float* interleaved, UInt32 frames, UInt32 channels) override;

private:
    std::shared_ptr<SampleSource> first_, second_;
    float secondGain_;
    std::vector<float> scratch_;
};

// Records into memory allocated up front; frames past the capacity are
// counted and dropped. Readers on other threads see every frame published
// before recorded() returned.
class MemorySink final : public SampleSink {
public:
    MemorySink(std::size_t capacityFrames, UInt32 channels, double sampleRate);
    void write(const float* interleaved, UInt32 frames, UInt32 channels) override;

    std::size_t recordedFrames() const { return frames_.load(std::memory_order_acquire); }
    std::size_t droppedFrames() const { return dropped_.load(std::memory_order_relaxed); }
    UInt32 channels() const { return channels_; }
    double sampleRate() const { return sampleRate_; }
    // A copy of what was recorded so far.
    WavAudio recorded() const;
    void saveWav(const std::filesystem::path& path, WavSampleFormat format) const;

private:
    std::vector<float> samples_;
    std::size_t capacityFrames_;
    UInt32 channels_;
    double sampleRate_;
    std::atomic<std::size_t> frames_{0};
    std::atomic<std::size_t> dropped_{0};
};

} // namespace platform
