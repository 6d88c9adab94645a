#include "platform/audio/Wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>
#include <fstream>
#include <iterator>

namespace platform {

namespace {

constexpr std::uint16_t kFormatPCM = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t u16(const std::uint8_t* p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

std::uint32_t u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

void put16(std::vector<std::uint8_t>& out, std::uint16_t v)
{
    out.push_back(std::uint8_t(v));
    out.push_back(std::uint8_t(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(v >> (8 * i)));
}

void putTag(std::vector<std::uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

} // namespace

WavAudio parseWav(const std::vector<std::uint8_t>& bytes)
{
    if (bytes.size() < 12 || std::memcmp(bytes.data(), "RIFF", 4) != 0 || std::memcmp(bytes.data() + 8, "WAVE", 4) != 0)
        throw WavError("not a RIFF/WAVE file");
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    bool haveFormat = false;
    std::size_t at = 12;
    while (at + 8 <= bytes.size()) {
        const std::uint8_t* chunk = bytes.data() + at;
        const std::uint32_t size = u32(chunk + 4);
        const std::size_t body = at + 8;
        if (size > bytes.size() - body && std::memcmp(chunk, "data", 4) != 0)
            throw WavError("truncated chunk");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16)
                throw WavError("format chunk too short");
            const std::uint8_t* f = bytes.data() + body;
            format = u16(f);
            channels = u16(f + 2);
            rate = u32(f + 4);
            bits = u16(f + 14);
            if (format == kFormatExtensible) {
                if (size < 40)
                    throw WavError("extensible format chunk too short");
                format = u16(f + 24); // the sub-format GUID starts with the format code
            }
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                throw WavError("data before format");
            if (channels == 0)
                throw WavError("no channels");
            // Bounded before anything is sized by it: a converter asked to
            // bring 1 Hz to 48 kHz would want 48,000 frames per frame.
            if (rate < kMinimumSampleRate || rate > kMaximumSampleRate)
                throw WavError("sample rate " + std::to_string(rate) + " Hz in the format chunk, outside "
                    + std::to_string(kMinimumSampleRate) + " to " + std::to_string(kMaximumSampleRate) + " Hz");
            const std::size_t available = std::min<std::size_t>(size, bytes.size() - body);
            WavAudio audio;
            audio.sampleRate = rate;
            audio.channels = channels;
            const std::uint8_t* d = bytes.data() + body;
            if (format == kFormatFloat && bits == 32) {
                const std::size_t frames = available / (4u * channels);
                audio.samples.resize(frames * channels);
                std::memcpy(audio.samples.data(), d, audio.samples.size() * 4);
            } else if (format == kFormatPCM && bits == 16) {
                const std::size_t frames = available / (2u * channels);
                audio.samples.resize(frames * channels);
                for (std::size_t i = 0; i < audio.samples.size(); ++i)
                    audio.samples[i] = float(std::int16_t(u16(d + 2 * i))) / 32768.0f;
            } else {
                throw WavError("unsupported sample format " + std::to_string(format) + "/" + std::to_string(bits) + " bits");
            }
            return audio;
        }
        at = body + size + (size & 1);
    }
    throw WavError("no data chunk");
}

WavAudio readWav(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw WavError("cannot open " + path.string());
    std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        return parseWav(bytes);
    } catch (const WavError& e) {
        throw WavError(path.string() + ": " + e.what());
    }
}

WavAudio resampleWav(const WavAudio& audio, std::uint32_t sampleRate)
{
    if (audio.sampleRate == sampleRate || audio.channels == 0 || audio.sampleRate == 0)
        return audio;
    const double ratio = double(audio.sampleRate) / double(sampleRate); // input frames per output frame
    const double cutoff = std::min(1.0, 1.0 / ratio) * 0.95; // of the input's Nyquist frequency
    const double halfWidth = 16.0 / cutoff; // input frames each side
    const std::size_t inFrames = audio.frames();
    const auto outFrames = std::size_t(std::ceil(double(inFrames) / ratio));
    const std::size_t channels = audio.channels;
    WavAudio out;
    out.sampleRate = sampleRate;
    out.channels = audio.channels;
    out.samples.assign(outFrames * channels, 0.0f);
    std::vector<double> sums(channels);
    for (std::size_t n = 0; n < outFrames; ++n) {
        const double t = double(n) * ratio;
        const auto first = std::int64_t(std::ceil(t - halfWidth));
        const auto last = std::int64_t(std::floor(t + halfWidth));
        std::fill(sums.begin(), sums.end(), 0.0);
        for (std::int64_t k = std::max<std::int64_t>(first, 0); k <= last && k < std::int64_t(inFrames); ++k) {
            const double x = double(k) - t;
            const double arg = std::numbers::pi * cutoff * x;
            const double sinc = x == 0 ? 1.0 : std::sin(arg) / arg;
            // Blackman window over [-halfWidth, halfWidth].
            const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * x / halfWidth)
                + 0.08 * std::cos(2 * std::numbers::pi * x / halfWidth);
            const double weight = cutoff * sinc * w;
            for (std::size_t c = 0; c < channels; ++c)
                sums[c] += weight * double(audio.samples[std::size_t(k) * channels + c]);
        }
        for (std::size_t c = 0; c < channels; ++c)
            out.samples[n * channels + c] = float(sums[c]);
    }
    return out;
}

std::vector<std::uint8_t> encodeWav(const WavAudio& audio, WavSampleFormat format)
{
    const bool isFloat = format == WavSampleFormat::Float32;
    const std::uint16_t bytesPerSample = isFloat ? 4 : 2;
    const std::uint32_t dataBytes = std::uint32_t(audio.samples.size() * bytesPerSample);
    std::vector<std::uint8_t> out;
    out.reserve(44 + dataBytes);
    putTag(out, "RIFF");
    put32(out, 36 + dataBytes);
    putTag(out, "WAVE");
    putTag(out, "fmt ");
    put32(out, 16);
    put16(out, isFloat ? kFormatFloat : kFormatPCM);
    put16(out, audio.channels);
    put32(out, audio.sampleRate);
    put32(out, audio.sampleRate * audio.channels * bytesPerSample);
    put16(out, std::uint16_t(audio.channels * bytesPerSample));
    put16(out, std::uint16_t(8 * bytesPerSample));
    putTag(out, "data");
    put32(out, dataBytes);
    for (float sample : audio.samples) {
        if (isFloat) {
            std::uint32_t bits;
            std::memcpy(&bits, &sample, 4);
            put32(out, bits);
        } else {
            const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
            put16(out, std::uint16_t(std::int16_t(std::lround(clamped * 32767.0f))));
        }
    }
    return out;
}

void writeWav(const std::filesystem::path& path, const WavAudio& audio, WavSampleFormat format)
{
    const auto bytes = encodeWav(audio, format);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out)
        throw WavError("cannot write " + path.string());
}

} // namespace platform
