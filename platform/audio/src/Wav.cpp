/*
 * Decodes WAV audio into float samples, changes its sample rate and encodes it again, to bytes or
 * to a file. Parsing from memory and from disk share one chunk walk over a small byte-source
 * interface: the walk keeps the fields of the format chunk, then hands the first data chunk to the
 * sample reader and stops. Malformed input and sample formats it does not read are refused with a
 * WavError. Resampling builds each output frame as a weighted sum of the input frames around its
 * moment in time, with weights taken from one table that all resamplers share.
 */
#include "platform/audio/Wav.h"

#include "platform/audio/InputFile.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <numbers>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

namespace platform {

namespace {

constexpr std::uint16_t kFormatPCM = 1;
constexpr std::uint16_t kFormatFloat = 3;
constexpr std::uint16_t kFormatExtensible = 0xFFFE;

std::uint16_t u16(const std::uint8_t* p)
{
    return std::uint16_t(p[0] | (p[1] << 8));
}

// Little-endian whatever the host: bytes 44 AC 00 00 give 0xAC44, which is 44100. Each byte is
// widened before its shift, because as an int a top byte of 0x80 or more would be shifted into the
// sign bit.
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

// tag must point to at least four characters; exactly four are copied and no terminating null is
// written.
void putTag(std::vector<std::uint8_t>& out, const char* tag)
{
    out.insert(out.end(), tag, tag + 4);
}

} // namespace

namespace {

// What a format code names, for the reason a file is refused.
std::string formatName(std::uint16_t format, std::uint16_t bits)
{
    const std::string size = std::to_string(bits) + "-bit ";
    switch (format) {
    case kFormatPCM: return size + "PCM";
    case kFormatFloat: return size + "float";
    case 2: return "Microsoft ADPCM";
    case 6: return "A-law";
    case 7: return "\u00b5-law";
    case 0x11: return "IMA ADPCM";
    case 0x55: return "MP3";
    default: return "format code " + std::to_string(format);
    }
}

// The tag in quotes, for error messages. Bytes outside printable ASCII become '?', so a damaged
// header cannot put control characters into the text.
std::string chunkName(const std::uint8_t* tag)
{
    std::string name = "\"";
    for (int i = 0; i < 4; ++i)
        name += (tag[i] >= 0x20 && tag[i] < 0x7F) ? char(tag[i]) : '?';
    return name + "\"";
}

} // namespace

namespace {

// What the chunk walk reads: the bytes of a file in memory, or the file
// itself, where only the headers and the bodies of the format and data
// chunks are read (a chunk it skips costs nothing, however large).
class WavBytes {
public:
    virtual ~WavBytes() = default;
    virtual std::uint64_t size() const = 0;
    // Up to n bytes from `at` into out: fewer only where the bytes end.
    virtual std::size_t readAt(std::uint64_t at, void* out, std::size_t n) = 0;
};

class MemoryWavBytes final : public WavBytes {
public:
    // Only a reference is kept, so the vector must outlive this object.
    explicit MemoryWavBytes(const std::vector<std::uint8_t>& bytes)
        : bytes_(bytes)
    {
    }
    std::uint64_t size() const override { return bytes_.size(); }
    std::size_t readAt(std::uint64_t at, void* out, std::size_t n) override
    {
        // The offset is tested before the subtraction, which would wrap for one past the end. Of
        // 100 bytes, asking for 20 at offset 90 gives 10, and at offset 100 gives 0.
        n = at < bytes_.size() ? std::min<std::size_t>(n, bytes_.size() - at) : 0;
        if (n > 0)
            std::memcpy(out, bytes_.data() + at, n);
        return n;
    }

private:
    const std::vector<std::uint8_t>& bytes_;
};

class FileWavBytes final : public WavBytes {
public:
    explicit FileWavBytes(InputFile& file)
        : file_(file)
    {
    }
    std::uint64_t size() const override { return file_.size(); }
    std::size_t readAt(std::uint64_t at, void* out, std::size_t n) override { return file_.readAt(at, out, n); }

private:
    InputFile& file_;
};

// n bytes from `at` of `what` (a chunk's header or body); a file cut
// shorter while it was read is refused as truncated.
void readFully(WavBytes& in, std::uint64_t at, void* out, std::size_t n, const std::string& what)
{
    const std::size_t got = in.readAt(at, out, n);
    if (got < n)
        throw WavError(what + ": the file ends at byte " + std::to_string(at + got) + ", inside it: truncated");
}

// The samples of a data chunk of `size` bytes, read in pieces.
WavAudio readSamples(WavBytes& in, std::uint64_t at, std::uint32_t size, const std::string& what, std::uint16_t format,
    std::uint16_t channels)
{
    const std::size_t bytesPerSample = format == kFormatFloat ? 4 : 2;
    // Counts whole frames only, so a partial frame at the end is dropped: 10 bytes of 16-bit
    // stereo make 10 / 4 = 2 frames, 4 samples. The divisor is not zero because walkWav has
    // refused a channel count of 0.
    const std::size_t count = size / (bytesPerSample * channels) * channels;
    WavAudio audio;
    audio.channels = channels;
    // The size comes from the file, so a large but honest data chunk can ask for more than can be
    // allocated; that becomes a WavError like other refusals. 16-bit input doubles in memory, as
    // each 2-byte sample becomes a 4-byte float.
    try {
        audio.samples.resize(count);
    } catch (const std::bad_alloc&) {
        char need[32];
        std::snprintf(need, sizeof need, "%.1f GB", double(count) * sizeof(float) * 1e-9);
        throw WavError("data chunk of " + std::to_string(size) + " bytes needs " + need
            + " as floats: more than this machine can hold");
    }
    if (format == kFormatFloat) {
        // Float bytes land in the samples as they are, without conversion or a range check; NaN
        // and infinity survive here and can be found with firstNonFinite.
        readFully(in, at, audio.samples.data(), count * 4, what);
        return audio;
    }
    // 16-bit samples pass through a fixed buffer of 32768 samples, so the raw chunk is never held
    // in memory whole beside its floats.
    std::uint8_t piece[65536];
    for (std::size_t done = 0; done < count;) {
        const std::size_t n = std::min(count - done, sizeof piece / 2);
        readFully(in, at + 2 * done, piece, 2 * n, what);
        // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just below 1.0.
        for (std::size_t i = 0; i < n; ++i)
            audio.samples[done + i] = float(std::int16_t(u16(piece + 2 * i))) / 32768.0f;
        done += n;
    }
    return audio;
}

WavAudio walkWav(WavBytes& in)
{
    const std::uint64_t total = in.size();
    std::uint8_t riff[12];
    // The four bytes between the two tags, the RIFF size, are not checked: the bounds below come
    // from the real length of the input.
    if (total < 12 || in.readAt(0, riff, 12) < 12 || std::memcmp(riff, "RIFF", 4) != 0
        || std::memcmp(riff + 8, "WAVE", 4) != 0)
        throw WavError("not a RIFF/WAVE file");
    std::uint16_t format = 0;
    std::uint16_t channels = 0;
    std::uint32_t rate = 0;
    std::uint16_t bits = 0;
    bool haveFormat = false;
    std::uint64_t at = 12;
    // Since a whole header fits before the end, body is at most total, and total - body below
    // cannot wrap. Fewer than 8 trailing bytes end the walk.
    while (at + 8 <= total) {
        std::uint8_t chunk[8];
        readFully(in, at, chunk, 8, "chunk header at byte " + std::to_string(at));
        const std::uint32_t size = u32(chunk + 4);
        const std::uint64_t body = at + 8;
        // A chunk that claims more than the file holds was cut short (or
        // lies): its samples would be missing, or read from past its end.
        if (size > total - body)
            throw WavError(chunkName(chunk) + " chunk at byte " + std::to_string(at) + " claims " + std::to_string(size)
                + " bytes, but the file holds " + std::to_string(total - body) + " after its header: truncated");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            if (size < 16)
                throw WavError("format chunk too short");
            // Holds the extensible layout, the longest that is used. A longer chunk is read only
            // this far, and a shorter one leaves the tail unset, so bytes from 16 on may be used
            // only after a check of size.
            std::uint8_t f[40];
            readFully(in, body, f, std::min<std::size_t>(size, sizeof f), "\"fmt \" chunk at byte " + std::to_string(at));
            format = u16(f);
            channels = u16(f + 2);
            rate = u32(f + 4);
            bits = u16(f + 14);
            // Must be resolved before the sample format is checked below, which knows only the PCM
            // and float codes.
            if (format == kFormatExtensible) {
                if (size < 40)
                    throw WavError("extensible format chunk too short");
                format = u16(f + 24); // the sub-format GUID starts with the format code
            }
            if (channels == 0 || channels > kMaximumChannels)
                throw WavError(std::to_string(channels) + " channels in the format chunk, outside 1 to "
                    + std::to_string(kMaximumChannels));
            // Bounded before anything is sized by it: a converter asked to
            // bring 1 Hz to 48 kHz would want 48,000 frames per frame.
            if (rate < kMinimumSampleRate || rate > kMaximumSampleRate)
                throw WavError("sample rate " + std::to_string(rate) + " Hz in the format chunk, outside "
                    + std::to_string(kMinimumSampleRate) + " to " + std::to_string(kMaximumSampleRate) + " Hz");
            if (!(format == kFormatFloat && bits == 32) && !(format == kFormatPCM && bits == 16))
                throw WavError(formatName(format, bits) + " samples (format " + std::to_string(format) + ", "
                    + std::to_string(bits) + " bits per sample in the format chunk): only 16-bit PCM (format 1) and "
                    + "32-bit float (format 3) samples are read");
            // Set only after all checks passed, so the data branch can rely on a channel count
            // above 0 and a supported sample size.
            haveFormat = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!haveFormat)
                throw WavError("data before format");
            WavAudio audio = readSamples(in, body, size, "\"data\" chunk at byte " + std::to_string(at), format, channels);
            audio.sampleRate = rate;
            return audio;
        }
        // Chunks start on even offsets, so an odd size is followed by a pad byte it does not
        // count: a 5-byte chunk at 12 has its body at 20 and the next header at 26, not 25.
        at = body + size + (size & 1);
    }
    throw WavError("no data chunk");
}

} // namespace

WavAudio parseWav(const std::vector<std::uint8_t>& bytes)
{
    MemoryWavBytes in(bytes);
    return walkWav(in);
}

WavAudio readWav(const std::filesystem::path& path)
{
    // An InputFileError keeps its own text, while errors of the walk, which knows no file name,
    // get the path in front. A throw from the first handler is not caught by the second, so the
    // path is not added to it there.
    try {
        InputFile file(path);
        FileWavBytes in(file);
        return walkWav(in);
    } catch (const InputFileError& e) {
        throw WavError(e.what());
    } catch (const WavError& e) {
        throw WavError(path.string() + ": " + e.what());
    }
}

// Turns the index in the interleaved samples into a frame and a channel: index 5 in stereo is
// frame 2, channel 1. Empty audio gives nullopt.
std::optional<WavSampleAt> firstNonFinite(const WavAudio& audio)
{
    for (std::size_t i = 0; i < audio.samples.size(); ++i)
        if (!std::isfinite(audio.samples[i]))
            return WavSampleAt{i / audio.channels, std::uint16_t(i % audio.channels), audio.samples[i]};
    return std::nullopt;
}

namespace {

// The interpolation kernel as a function of the distance u in zero
// crossings of the cut-off: sinc(u) under a Blackman window 16 crossings
// wide each side, tabulated at kSteps points per crossing and interpolated
// linearly between them (about 2e-6 from the exact kernel).
constexpr int kCrossings = 16;
constexpr int kSteps = 512;

const std::vector<float>& kernelTable()
{
    static const std::vector<float> table = [] {
        // The highest computed entry, at 16 crossings, lets the interpolation read one past the
        // last step inside the window.
        std::vector<float> t(kCrossings * kSteps + 2, 0.0f);
        for (int i = 0; i <= kCrossings * kSteps; ++i) {
            const double u = double(i) / kSteps;
            // sin(x) / x is 0 / 0 at the centre, so its limit 1 is put in directly.
            const double sinc = i == 0 ? 1.0 : std::sin(std::numbers::pi * u) / (std::numbers::pi * u);
            const double w = 0.42 + 0.5 * std::cos(std::numbers::pi * u / kCrossings)
                + 0.08 * std::cos(2 * std::numbers::pi * u / kCrossings);
            t[std::size_t(i)] = float(sinc * w);
        }
        return t;
    }();
    return table;
}

} // namespace

// The cut-off is relative to the input rate and lies 5% below the lower of the two Nyquist limits.
// From 48000 to 44100 Hz it is 0.91875 × 0.95, about 0.873, so 16 crossings span about 18.3 input
// frames each side and weights_ gets 40 places. Each value is computed from the one before, so the
// members must be declared in this order.
WavResampler::WavResampler(std::uint32_t fromRate, std::uint32_t toRate)
    : from_(fromRate)
    , to_(toRate)
    , cutoff_(std::min(1.0, double(toRate) / double(fromRate)) * 0.95)
    , halfWidth_(kCrossings / cutoff_)
    , weights_(std::size_t(2 * std::ceil(halfWidth_) + 2))
{
    kernelTable(); // made here, never on the thread that plays
}

std::size_t WavResampler::outputFrames(std::size_t inputFrames) const
{
    // Rounds up, so the tail of the input is covered: 100 frames from 44100 to 48000 Hz are
    // 108.84, giving 109.
    return std::size_t((std::uint64_t(inputFrames) * to_ + from_ - 1) / from_);
}

// Computes output frame n alone, so frames can be asked for in any order. weights_ is scratch
// space rewritten by each call, so one resampler must not be used by two threads at once. channels
// must not exceed audio.channels, or samples of the next frame would be read.
void WavResampler::frameAt(const WavAudio& audio, std::size_t n, float* out, std::uint16_t channels)
{
    const float* table = kernelTable().data();
    const std::size_t inFrames = audio.frames();
    // t = n × from / to input frames, whole and fractional parts kept apart
    // so that an hour of frames loses no precision.
    const std::uint64_t scaled = std::uint64_t(n) * from_;
    // For n = 3 from 44100 to 48000 Hz, scaled is 132300: whole is 2, the remainder 36300, and t
    // is 2.75625.
    const auto whole = std::int64_t(scaled / to_);
    const double t = double(whole) + double(scaled % to_) / double(to_);
    // The window is cut at both ends of the audio and the weights are not rescaled, so frames
    // beyond the ends count as silence.
    const auto first = std::max<std::int64_t>(std::int64_t(std::ceil(t - halfWidth_)), 0);
    const auto last = std::min<std::int64_t>(std::int64_t(std::floor(t + halfWidth_)), std::int64_t(inFrames) - 1);
    // Reached when no input frame lies in the window, as with empty audio.
    if (last < first) {
        std::fill_n(out, channels, 0.0f);
        return;
    }
    std::size_t taps = 0;
    for (std::int64_t k = first; k <= last; ++k) {
        // The distance in table steps. A cut-off below 1 stretches the kernel over more input
        // frames, and the factor cutoff_ on each weight below makes up for that, keeping the gain
        // near 1.
        const double u = std::fabs(double(k) - t) * cutoff_ * kSteps;
        const auto i = std::size_t(u);
        const double f = u - double(i);
        // Rounding can put a frame at the very edge of the window, where table[i + 1] would pass
        // the last computed entry; the kernel is zero there anyway.
        weights_[taps++] = i >= std::size_t(kCrossings * kSteps) ? 0.0
                                                                 : cutoff_ * (table[i] + f * (table[i + 1] - table[i]));
    }
    const std::size_t stride = audio.channels;
    for (std::uint16_t c = 0; c < channels; ++c) {
        double sum = 0.0;
        const float* x = audio.samples.data() + std::size_t(first) * stride + c;
        for (std::size_t j = 0; j < taps; ++j)
            sum += weights_[j] * double(x[j * stride]);
        out[c] = float(sum);
    }
}

WavAudio resampleWav(const WavAudio& audio, std::uint32_t sampleRate)
{
    // Equal rates return an unfiltered copy. Without channels or a source rate there is nothing to
    // divide by, so such audio also comes back unchanged, with its old rate.
    if (audio.sampleRate == sampleRate || audio.channels == 0 || audio.sampleRate == 0)
        return audio;
    WavResampler resampler(audio.sampleRate, sampleRate);
    const std::size_t frames = resampler.outputFrames(audio.frames());
    WavAudio out;
    out.sampleRate = sampleRate;
    out.channels = audio.channels;
    out.samples.assign(frames * audio.channels, 0.0f);
    for (std::size_t n = 0; n < frames; ++n)
        resampler.frameAt(audio, n, out.samples.data() + n * audio.channels, audio.channels);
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
    // Counts everything after this field: the 44 header bytes less the first 8, plus the data.
    // Samples take 2 or 4 bytes, so the data size is even and needs no pad byte.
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
            // NaN would pass through clamp and has no integer value, so it becomes silence.
            // Scaling by 32767 keeps +1.0 within 16 bits; 0.5 gives 16383.5, which lround takes to
            // 16384.
            const float clamped = std::isnan(sample) ? 0.0f : std::clamp(sample, -1.0f, 1.0f);
            put16(out, std::uint16_t(std::int16_t(std::lround(clamped * 32767.0f))));
        }
    }
    return out;
}

void writeWav(const std::filesystem::path& path, const WavAudio& audio, WavSampleFormat format)
{
    // Encoded before the open, which truncates: if encoding throws, an existing file keeps its
    // content.
    const auto bytes = encodeWav(audio, format);
    // Opened without waiting: a FIFO nobody reads would hold the write, and
    // the program, for good.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0666);
    if (fd < 0)
        throw WavError("cannot write " + path.string() + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, the throws below included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // A FIFO that has a reader, or a device, does open, and is turned away here before a byte is
    // written.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw WavError("cannot write " + path.string() + ": not a regular file");
    // write may take only part of the bytes, so each turn continues after those taken; a call
    // interrupted by a signal is repeated.
    for (std::size_t written = 0; written < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw WavError("cannot write " + path.string() + ": " + std::strerror(errno));
        written += std::size_t(n);
    }
}

} // namespace platform
