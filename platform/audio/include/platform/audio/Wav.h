#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Little WAV files: 32-bit float (format 3) and 16-bit PCM (format 1),
// also inside WAVE_FORMAT_EXTENSIBLE. Samples are interleaved floats.
// 16-bit reads scale by 1/32768; 16-bit writes round to nearest after
// clamping to [-1, 1] and scaling by 32767, so -32768 is never written.
enum class WavSampleFormat { Float32, Int16 };

struct WavAudio {
    std::uint32_t sampleRate = 48000;
    std::uint16_t channels = 1;
    std::vector<float> samples; // interleaved, frames × channels

    std::size_t frames() const { return channels == 0 ? 0 : samples.size() / channels; }
};

class WavError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The sample rates and channel counts a WAV file may declare (a device
// stream has at most 64 channels).
constexpr std::uint32_t kMinimumSampleRate = 8000;
constexpr std::uint32_t kMaximumSampleRate = 384000;
constexpr std::uint16_t kMaximumChannels = 64;

// Throw WavError with the reason when the file cannot be read or is not a
// WAV file of a supported format: the reason names the chunk and field at
// fault (a sample rate or channel count outside the bounds above, a sample
// format other than the two above, a data chunk that claims more bytes
// than the file holds, samples more than memory can hold). readWav's reasons
// start with the file's path. readWav reads the chunk headers where they lie
// and only the bodies of the format and data chunks: the chunks it skips
// cost nothing, whatever their size.
// NaN and infinite samples are read as they are (recordings may hold them);
// firstNonFinite() finds them.
WavAudio readWav(const std::filesystem::path& path);
WavAudio parseWav(const std::vector<std::uint8_t>& bytes);

// The first sample that is NaN or infinite, as its frame and channel.
struct WavSampleAt {
    std::size_t frame = 0;
    std::uint16_t channel = 0;
    float value = 0;
};
std::optional<WavSampleAt> firstNonFinite(const WavAudio& audio);

// Band-limited sample-rate conversion, a frame at a time (interpolation with
// a windowed sinc, cut off below the lower of the two Nyquist frequencies):
// output frame n lies at n × from / to input frames, and input frames
// outside the audio count as silence. The audio is never converted as a
// whole, so a player can start at once whatever the file's length, and each
// output frame costs the same (about 34 input frames per channel upwards,
// 32 × from / to downwards).
// Threads: construction plans the scratch it needs (allocates); frameAt()
// is real-time safe (no allocation, no lock); one thread at a time.
class WavResampler {
public:
    // Rates > 0.
    WavResampler(std::uint32_t fromRate, std::uint32_t toRate);

    // Output frames for `inputFrames` input frames: ceil(inputFrames × to / from).
    std::size_t outputFrames(std::size_t inputFrames) const;
    // Output frame n of `audio` (at fromRate), for `channels` channels
    // (≤ audio.channels, ≤ kMaximumChannels) into out[0 ..< channels].
    void frameAt(const WavAudio& audio, std::size_t n, float* out, std::uint16_t channels);

private:
    std::uint64_t from_, to_;
    double cutoff_; // of the input's Nyquist frequency
    double halfWidth_; // in input frames, each side
    std::vector<double> weights_; // one per tap of a frame
};

// The audio at another sample rate, converted as above. The same audio when
// the rates are equal. sampleRate must be > 0.
WavAudio resampleWav(const WavAudio& audio, std::uint32_t sampleRate);

std::vector<std::uint8_t> encodeWav(const WavAudio& audio, WavSampleFormat format);
// Throws WavError when the file cannot be written.
void writeWav(const std::filesystem::path& path, const WavAudio& audio, WavSampleFormat format);

} // namespace platform
