#pragma once

#include <cstdint>
#include <filesystem>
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

// The sample rates a WAV file may declare.
constexpr std::uint32_t kMinimumSampleRate = 8000;
constexpr std::uint32_t kMaximumSampleRate = 384000;

// Throw WavError with the reason when the file cannot be read or is not a
// WAV file of a supported format (a sample rate outside the bounds above
// included); readWav's reasons start with the file's path.
WavAudio readWav(const std::filesystem::path& path);
WavAudio parseWav(const std::vector<std::uint8_t>& bytes);

// The audio at another sample rate (band-limited interpolation with a
// windowed sinc, cut off below the lower of the two Nyquist frequencies).
// The same audio when the rates are equal. sampleRate must be > 0.
WavAudio resampleWav(const WavAudio& audio, std::uint32_t sampleRate);

std::vector<std::uint8_t> encodeWav(const WavAudio& audio, WavSampleFormat format);
// Throws WavError when the file cannot be written.
void writeWav(const std::filesystem::path& path, const WavAudio& audio, WavSampleFormat format);

} // namespace platform
