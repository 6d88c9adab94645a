/*
 * Produces and stores interleaved float audio in blocks: silence, a sine, a WAV at the device's
 * rate, a weighted sum of two sources, and a recorder of fixed capacity. The tone and WAV sources
 * keep their phase or frame position between calls, so consecutive blocks join without a break.
 * The recorder's storage is sized in its constructor; write copies samples into it and publishes a
 * frame count, which recorded() reads before copying out.
 */
#include "platform/audio/SampleStreams.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace platform {

void SilenceSource::render(float* interleaved, UInt32 frames, UInt32 channels)
{
    std::fill_n(interleaved, std::size_t(frames) * channels, 0.0f);
}

ToneSource::ToneSource(double frequencyHz, double sampleRate, float amplitude)
    : step_(2.0 * std::numbers::pi * frequencyHz / sampleRate)
    , amplitude_(amplitude)
{
}

void ToneSource::render(float* interleaved, UInt32 frames, UInt32 channels)
{
    for (UInt32 f = 0; f < frames; ++f) {
        const float v = amplitude_ * float(std::sin(phase_));
        // Keeps the phase within one turn, so it does not lose precision as the tone runs on; 1000
        // Hz at 48000 Hz comes round every 48 frames.
        phase_ = std::fmod(phase_ + step_, 2.0 * std::numbers::pi);
        for (UInt32 c = 0; c < channels; ++c)
            interleaved[std::size_t(f) * channels + c] = v;
    }
}

WavSource::WavSource(WavAudio audio, double deviceRate, bool loop)
    : audio_(std::move(audio))
    , deviceRate_(std::uint32_t(std::lround(deviceRate)))
    , resampler_(audio_.sampleRate, deviceRate_)
    , length_(resampler_.outputFrames(audio_.frames()))
    , loop_(loop)
{
}

void WavSource::render(float* interleaved, UInt32 frames, UInt32 channels)
{
    const UInt32 fileChannels = audio_.channels;
    const bool resampled = audio_.sampleRate != deviceRate_;
    float converted[kMaximumChannels];
    std::size_t position = position_.load(std::memory_order_relaxed);
    for (UInt32 f = 0; f < frames; ++f) {
        // The position counts frames at the device's rate. A loop goes back to 0 after the last
        // one; a source that does not loop writes silence and stays at length_.
        if (loop_ && length_ > 0 && position >= length_)
            position = 0;
        float* out = interleaved + std::size_t(f) * channels;
        if (position >= length_) {
            std::fill_n(out, channels, 0.0f);
            continue;
        }
        const float* frame = audio_.samples.data() + position * fileChannels;
        if (resampled) {
            // The copy below reads no index past this count, so the resampler need not fill more
            // of converted.
            const auto used = std::uint16_t(std::min(channels, fileChannels));
            resampler_.frameAt(audio_, position, converted, used);
            frame = converted;
        }
        // Output channels beyond the file's repeat its last one: a mono file fills both sides of a
        // stereo device.
        for (UInt32 c = 0; c < channels; ++c)
            out[c] = frame[std::min<UInt32>(c, fileChannels - 1)];
        ++position;
    }
    position_.store(position, std::memory_order_relaxed);
}

MixSource::MixSource(std::shared_ptr<SampleSource> first, std::shared_ptr<SampleSource> second, float secondGain,
    UInt32 maxFrames, UInt32 maxChannels)
    : first_(std::move(first))
    , second_(std::move(second))
    , secondGain_(secondGain)
    , scratch_(std::size_t(maxFrames) * maxChannels)
{
}

void MixSource::render(float* interleaved, UInt32 frames, UInt32 channels)
{
    // Overwrites the buffer, so it must run before the second source is added to it.
    first_->render(interleaved, frames, channels);
    // A cycle larger than planned takes the second source in planned pieces.
    const UInt32 piece = channels == 0 ? 0 : UInt32(scratch_.size() / channels);
    for (UInt32 done = 0; piece > 0 && done < frames;) {
        const UInt32 n = std::min(piece, frames - done);
        second_->render(scratch_.data(), n, channels);
        float* out = interleaved + std::size_t(done) * channels;
        for (std::size_t i = 0; i < std::size_t(n) * channels; ++i)
            out[i] += secondGain_ * scratch_[i];
        done += n;
    }
}

MemorySink::MemorySink(std::size_t capacityFrames, UInt32 channels, double sampleRate)
    : samples_(capacityFrames * channels)
    , capacityFrames_(capacityFrames)
    , channels_(channels)
    , sampleRate_(sampleRate)
{
}

void MemorySink::write(const float* interleaved, UInt32 frames, UInt32 channels)
{
    const std::size_t at = frames_.load(std::memory_order_relaxed);
    // The stored count stays within the capacity, so the subtraction cannot wrap. With room for
    // 100 frames, 90 stored and 32 arriving, 10 are kept and 22 counted as dropped.
    const std::size_t n = std::min<std::size_t>(frames, capacityFrames_ - at);
    for (std::size_t f = 0; f < n; ++f)
        for (UInt32 c = 0; c < channels_; ++c)
            samples_[(at + f) * channels_ + c] = c < channels ? interleaved[f * channels + c] : 0.0f;
    if (n < frames)
        dropped_.fetch_add(frames - n, std::memory_order_relaxed);
    // Pairs with the acquire in recorded(): a reader that sees the new count also sees the samples
    // under it.
    frames_.store(at + n, std::memory_order_release);
}

WavAudio MemorySink::recorded() const
{
    const std::size_t n = frames_.load(std::memory_order_acquire);
    WavAudio audio;
    audio.sampleRate = std::uint32_t(std::lround(sampleRate_));
    audio.channels = std::uint16_t(channels_);
    audio.samples.assign(samples_.begin(), samples_.begin() + std::ptrdiff_t(n * channels_));
    return audio;
}

void MemorySink::saveWav(const std::filesystem::path& path, WavSampleFormat format) const
{
    writeWav(path, recorded(), format);
}

} // namespace platform
