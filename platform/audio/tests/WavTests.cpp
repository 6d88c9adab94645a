#include "platform/audio/SampleStreams.h"
#include "platform/audio/Wav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <algorithm>
#include <limits>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

const char* const kPython = "/usr/bin/python3";

fs::path scratch(const std::string& name)
{
    // Tests run as parallel processes, other checkouts' too: names are per process.
    return fs::path(::testing::TempDir()) / ("wav-" + std::to_string(::getpid()) + "-" + name);
}

std::vector<std::uint8_t> slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

template <typename T>
std::vector<T> rawValues(const fs::path& path)
{
    const auto bytes = slurp(path);
    std::vector<T> values(bytes.size() / sizeof(T));
    std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
    return values;
}

// Runs a Python snippet with Debian's interpreter; argv[1..] are the paths.
void runPython(const std::string& code, const std::vector<fs::path>& args)
{
    if (!fs::exists(kPython))
        GTEST_SKIP() << "no " << kPython;
    const fs::path script = scratch("check.py");
    std::ofstream(script) << code;
    std::string command = std::string(kPython) + " " + script.string();
    for (const auto& a : args)
        command += " '" + a.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

WavAudio sampleAudio(std::uint16_t channels)
{
    WavAudio audio;
    audio.sampleRate = 44100;
    audio.channels = channels;
    for (int i = 0; i < 1000 * channels; ++i)
        audio.samples.push_back(0.9f * float(std::sin(0.013 * i)) + (i % 7 == 0 ? 1e-7f : 0.0f));
    audio.samples[3] = 1.0f;
    audio.samples[4] = -1.0f;
    return audio;
}

TEST(Wav, PythonReadsWhatWeWrite)
{
    const WavAudio audio = sampleAudio(3);
    const fs::path f32 = scratch("ours-f32.wav"), s16 = scratch("ours-s16.wav");
    const fs::path f32raw = scratch("ours-f32.raw"), s16raw = scratch("ours-s16.raw");
    writeWav(f32, audio, WavSampleFormat::Float32);
    writeWav(s16, audio, WavSampleFormat::Int16);
    runPython(R"(
import sys, wave, numpy as np, soundfile as sf
f32, s16, f32raw, s16raw = sys.argv[1:]
data, rate = sf.read(f32, dtype='float32', always_2d=True)
assert rate == 44100 and data.shape == (1000, 3), (rate, data.shape)
data.astype('<f4').tofile(f32raw)
with wave.open(s16) as w:
    assert w.getnchannels() == 3 and w.getsampwidth() == 2 and w.getframerate() == 44100
    np.frombuffer(w.readframes(w.getnframes()), dtype='<i2').tofile(s16raw)
)",
        {f32, s16, f32raw, s16raw});
    EXPECT_EQ(rawValues<float>(f32raw), audio.samples);
    const auto ints = rawValues<std::int16_t>(s16raw);
    ASSERT_EQ(ints.size(), audio.samples.size());
    for (std::size_t i = 0; i < ints.size(); ++i)
        ASSERT_EQ(ints[i], std::int16_t(std::lround(audio.samples[i] * 32767.0f))) << i;
}

TEST(Wav, WeReadWhatPythonWrites)
{
    // soundfile writes more than two channels as WAVE_FORMAT_EXTENSIBLE.
    for (int channels : {1, 2, 4}) {
        SCOPED_TRACE(channels);
        const fs::path f32 = scratch("py-f32.wav"), s16 = scratch("py-s16.wav"), raw = scratch("py.raw");
        runPython(R"(
import sys, numpy as np, soundfile as sf
f32, s16, raw, channels = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
rng = np.random.default_rng(3)
data = rng.uniform(-1, 1, size=(777, channels)).astype('float32')
ints = (data * 32767).astype('int16')
ints[0, 0] = -32768
sf.write(f32, data, 16000, subtype='FLOAT')
sf.write(s16, ints, 16000, subtype='PCM_16')
np.concatenate([data.ravel(), ints.ravel().astype('float32') / 32768]).astype('<f4').tofile(raw)
)",
            {f32, s16, raw, fs::path(std::to_string(channels))});
        if (::testing::Test::IsSkipped())
            return;
        const auto expected = rawValues<float>(raw);
        const std::size_t n = 777u * channels;
        const WavAudio floats = readWav(f32);
        const WavAudio ints = readWav(s16);
        EXPECT_EQ(floats.sampleRate, 16000u);
        EXPECT_EQ(floats.channels, channels);
        EXPECT_EQ(ints.channels, channels);
        EXPECT_EQ(floats.samples, std::vector<float>(expected.begin(), expected.begin() + std::ptrdiff_t(n)));
        EXPECT_EQ(ints.samples, std::vector<float>(expected.begin() + std::ptrdiff_t(n), expected.end()));
        EXPECT_EQ(ints.samples[0], -1.0f);
    }
}

TEST(Wav, SixteenBitWritesClampAndNeverProduceTheLowestValue)
{
    WavAudio audio;
    audio.channels = 1;
    audio.samples = {1.0f, -1.0f, 1.5f, -3.0f, 0.5f, std::numeric_limits<float>::quiet_NaN(), 0.0f};
    const auto bytes = encodeWav(audio, WavSampleFormat::Int16);
    ASSERT_EQ(bytes.size(), 44u + 14u);
    std::vector<std::int16_t> ints(7);
    std::memcpy(ints.data(), bytes.data() + 44, 14);
    EXPECT_THAT(ints, ::testing::ElementsAre(32767, -32767, 32767, -32767, 16384, 0, 0));
}

TEST(Wav, MalformedFilesAreRefusedWithAReason)
{
    const auto good = encodeWav(sampleAudio(1), WavSampleFormat::Float32);
    auto with = [&](std::size_t at, std::vector<std::uint8_t> patch) {
        auto b = good;
        std::copy(patch.begin(), patch.end(), b.begin() + std::ptrdiff_t(at));
        return b;
    };
    struct Case {
        const char* what;
        std::vector<std::uint8_t> bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"empty", {}, "not a RIFF/WAVE file"},
        {"not WAVE", with(8, {'A', 'V', 'I', ' '}), "not a RIFF/WAVE file"},
        {"24-bit samples", with(20, {1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 3, 0, 24, 0}),
            "24-bit PCM samples (format 1, 24 bits per sample in the format chunk): only 16-bit PCM (format 1) and "
            "32-bit float (format 3) samples are read"},
        {"8-bit samples", with(20, {1, 0, 1, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0}),
            "8-bit PCM samples (format 1, 8 bits per sample in the format chunk): only 16-bit PCM (format 1) and "
            "32-bit float (format 3) samples are read"},
        {"A-law samples", with(20, {6, 0, 1, 0, 0x40, 0x1F, 0, 0, 0, 0, 0, 0, 1, 0, 8, 0}),
            "A-law samples (format 6, 8 bits per sample in the format chunk): only 16-bit PCM (format 1) and "
            "32-bit float (format 3) samples are read"},
        {"64-bit float samples", with(20, {3, 0, 1, 0, 0x44, 0xAC, 0, 0, 0, 0, 0, 0, 8, 0, 64, 0}),
            "64-bit float samples (format 3, 64 bits per sample in the format chunk): only 16-bit PCM (format 1) and "
            "32-bit float (format 3) samples are read"},
        {"no channels", with(22, {0, 0}), "0 channels in the format chunk, outside 1 to 64"},
        {"65,535 channels", with(22, {0xFF, 0xFF}), "65535 channels in the format chunk, outside 1 to 64"},
        {"sample rate 0", with(24, {0, 0, 0, 0}), "sample rate 0 Hz in the format chunk, outside 8000 to 384000 Hz"},
        {"sample rate 1", with(24, {1, 0, 0, 0}), "sample rate 1 Hz in the format chunk, outside 8000 to 384000 Hz"},
        {"sample rate 7999", with(24, {0x3F, 0x1F, 0, 0}),
            "sample rate 7999 Hz in the format chunk, outside 8000 to 384000 Hz"},
        {"sample rate 384001", with(24, {0x01, 0xDC, 0x05, 0}),
            "sample rate 384001 Hz in the format chunk, outside 8000 to 384000 Hz"},
        {"no data chunk", std::vector<std::uint8_t>(good.begin(), good.begin() + 36), "no data chunk"},
        {"format chunk larger than the file", with(16, {0xFF, 0xFF, 0, 0}),
            "\"fmt \" chunk at byte 12 claims 65535 bytes, but the file holds 4024 after its header: truncated"},
        {"data chunk cut short", std::vector<std::uint8_t>(good.begin(), good.begin() + 44 + 4 * 10 + 3),
            "\"data\" chunk at byte 36 claims 4000 bytes, but the file holds 43 after its header: truncated"},
        {"4 GB of data claimed", with(40, {0xFF, 0xFF, 0xFF, 0xFF}),
            "\"data\" chunk at byte 36 claims 4294967295 bytes, but the file holds 4000 after its header: truncated"},
    };
    // Bytes in memory, and the same bytes read from a file, which is walked
    // where it lies: the same reason, the file's path in front.
    const fs::path path = scratch("malformed.wav");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            parseWav(c.bytes);
            ADD_FAILURE() << "accepted";
        } catch (const WavError& e) {
            EXPECT_STREQ(e.what(), c.reason);
        }
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), std::streamsize(c.bytes.size()));
        try {
            readWav(path);
            ADD_FAILURE() << "accepted from a file";
        } catch (const WavError& e) {
            EXPECT_EQ(e.what(), path.string() + ": " + c.reason);
        }
    }
    fs::remove(path);
    // The bounds themselves are rates.
    EXPECT_EQ(parseWav(with(24, {0x40, 0x1F, 0, 0})).sampleRate, 8000u);
    EXPECT_EQ(parseWav(with(24, {0x00, 0xDC, 0x05, 0})).sampleRate, 384000u);
    // A chunk after the data chunk may be anything: reading stops at the data.
    auto trailing = good;
    trailing.insert(trailing.end(), {'L', 'I', 'S', 'T', 0xFF, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(parseWav(trailing).frames(), 1000u);
}

// Errors read from a file say which file.
TEST(WavFile, ErrorsNameTheFile)
{
    const auto path = scratch("not-a-wav.wav");
    std::ofstream(path) << "plain text, not audio";
    try {
        readWav(path);
        ADD_FAILURE() << "accepted";
    } catch (const WavError& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ": not a RIFF/WAVE file");
    }
    // A file claiming 1 Hz is refused before any audio is converted.
    auto oneHertz = encodeWav(sampleAudio(1), WavSampleFormat::Float32);
    oneHertz[24] = 1;
    oneHertz[25] = oneHertz[26] = oneHertz[27] = 0;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(oneHertz.data()), std::streamsize(oneHertz.size()));
    try {
        readWav(path);
        ADD_FAILURE() << "accepted";
    } catch (const WavError& e) {
        EXPECT_EQ(std::string(e.what()), path.string() + ": sample rate 1 Hz in the format chunk, outside 8000 to 384000 Hz");
    }
    fs::remove(path);
}

// Memory and swap together, in bytes.
std::uint64_t memoryAndSwap()
{
    std::ifstream in("/proc/meminfo");
    std::uint64_t total = 0;
    for (std::string key; in >> key;) {
        std::uint64_t kB = 0;
        in >> kB;
        if (key == "MemTotal:" || key == "SwapTotal:")
            total += kB * 1024;
        in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return total;
}

// Writes `bytes` at `at` of an open file.
void putAt(int fd, std::uint64_t at, const void* bytes, std::size_t n)
{
    ASSERT_EQ(::pwrite(fd, bytes, n, off_t(at)), ssize_t(n));
}

// A file is walked where it lies: chunks it does not read are skipped,
// whatever their size. Here the chunks before the format and the data are
// larger together than memory and swap (a sparse file: a few blocks on
// disk), so a reader that took the whole file in could not even start.
TEST(WavFile, ChunksItSkipsCostNothing)
{
    const std::uint64_t junkTotal = memoryAndSwap() + (std::uint64_t(1) << 30);
    for (const auto format : {WavSampleFormat::Int16, WavSampleFormat::Float32}) {
        SCOPED_TRACE(format == WavSampleFormat::Int16 ? "16-bit" : "float");
        const auto wav = encodeWav(sampleAudio(2), format);
        const fs::path path = scratch("junk.wav");
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        putAt(fd, 0, wav.data(), 12); // RIFF....WAVE
        std::uint64_t at = 12;
        constexpr std::uint32_t kJunk = 0xFFFFFFFE; // the largest even chunk
        while (at < junkTotal) {
            const std::uint8_t header[8] = {'J', 'U', 'N', 'K', 0xFE, 0xFF, 0xFF, 0xFF};
            putAt(fd, at, header, 8);
            at += 8 + std::uint64_t(kJunk);
        }
        putAt(fd, at, wav.data() + 12, wav.size() - 12); // the format and data chunks
        ::close(fd);
        ASSERT_GT(fs::file_size(path), memoryAndSwap());

        const WavAudio read = readWav(path);
        const WavAudio expected = parseWav(wav);
        EXPECT_EQ(read.sampleRate, 44100u);
        EXPECT_EQ(read.channels, 2);
        EXPECT_EQ(read.samples, expected.samples);
        fs::remove(path);
    }
}

// Samples that cannot be allocated (here a process whose address space is
// bounded, and 1 GiB of 16-bit samples, 2.1 GB as floats) refuse the file
// naming it and the size, as any other reason to refuse it.
TEST(WavFile, SamplesThatCannotBeHeldAreRefusedWithTheSize)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer ends the process on a refused allocation: nothing is thrown";
#endif
    constexpr std::uint32_t kDataBytes = 1u << 30;
    WavAudio none;
    none.channels = 1;
    auto header = encodeWav(none, WavSampleFormat::Int16);
    ASSERT_EQ(header.size(), 44u);
    std::memcpy(header.data() + 40, &kDataBytes, 4); // a little-endian host, as the file
    const fs::path path = scratch("large.wav");
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(header.data()), 44);
    fs::resize_file(path, 44 + std::uint64_t(kDataBytes)); // a genuine data chunk, sparse
    const std::string expected
        = path.string() + ": data chunk of 1073741824 bytes needs 2.1 GB as floats: more than this machine can hold";
    // Run in a child process: the bound is the child's alone.
    const auto readBounded = [&] {
        std::ifstream status("/proc/self/status");
        std::uint64_t kB = 0;
        for (std::string key; status >> key;)
            if (key == "VmSize:" && status >> kB)
                break;
        const rlim_t bound = (kB << 10) + (rlim_t(512) << 20);
        const rlimit limit{bound, bound};
        ::setrlimit(RLIMIT_AS, &limit);
        try {
            readWav(path);
            std::fputs("read", stderr);
        } catch (const std::exception& e) {
            std::fputs(e.what(), stderr);
            std::_Exit(e.what() == expected ? 0 : 1);
        }
        std::_Exit(1);
    };
    EXPECT_EXIT(readBounded(), ::testing::ExitedWithCode(0), "");
    fs::remove(path);
}

// A sine resampled to another rate keeps its frequency (in cycles per
// second), its duration and its level.
TEST(WavResample, KeepsFrequencyDurationAndLevel)
{
    struct Case {
        std::uint32_t from, to;
    };
    for (const Case c : {Case{16000, 48000}, Case{44100, 48000}, Case{48000, 16000}, Case{22050, 44100}}) {
        SCOPED_TRACE(::testing::Message() << c.from << " Hz to " << c.to << " Hz");
        WavAudio tone;
        tone.sampleRate = c.from;
        tone.channels = 2;
        for (std::uint32_t i = 0; i < c.from; ++i) { // one second
            const float v = 0.5f * float(std::sin(2 * M_PI * 440.0 * i / c.from));
            tone.samples.insert(tone.samples.end(), {v, -v});
        }
        const WavAudio out = resampleWav(tone, c.to);
        EXPECT_EQ(out.sampleRate, c.to);
        ASSERT_EQ(out.channels, 2);
        EXPECT_EQ(out.frames(), c.to);
        // Away from the edges: the expected sine at the new rate, sample by sample.
        double worst = 0;
        for (std::uint32_t n = c.to / 10; n < c.to - c.to / 10; ++n) {
            const double expected = 0.5 * std::sin(2 * M_PI * 440.0 * n / c.to);
            worst = std::max(worst, std::fabs(out.samples[2 * n] - expected));
            worst = std::max(worst, std::fabs(out.samples[2 * n + 1] + expected));
        }
        EXPECT_LT(worst, 0.5 * 0.01);
    }
    WavAudio same;
    same.sampleRate = 48000;
    same.samples = {0.1f, 0.2f, 0.3f};
    EXPECT_EQ(resampleWav(same, 48000).samples, same.samples);
}

// A WAV source on a device of another rate converts as it plays: it keeps
// the file at its own rate (nothing converted up front, however long the
// file), and what it plays, in cycles of any size and over its loop, is the
// file converted as a whole, its channels mapped onto the device's.
TEST(WavSource, ConvertsTheFileAsItPlays)
{
    WavAudio file;
    file.sampleRate = 8000;
    file.channels = 2;
    for (int i = 0; i < 1001; ++i)
        file.samples.insert(file.samples.end(), {0.4f * float(std::sin(0.3 * i)), 0.2f * float(std::cos(0.05 * i * i))});
    WavSource source(file, 48000, true);
    EXPECT_EQ(source.audio().sampleRate, 8000u);
    EXPECT_EQ(source.audio().samples, file.samples);

    const WavAudio whole = resampleWav(file, 48000);
    ASSERT_EQ(whole.frames(), 6006u);
    constexpr UInt32 kChannels = 3;
    const std::size_t total = 2 * whole.frames() + 3000; // past the loop's end twice
    std::vector<float> played(total * kChannels);
    std::size_t done = 0;
    for (std::size_t i = 0; done < total; ++i) {
        const UInt32 cycle = std::min<UInt32>(UInt32(total - done), std::array<UInt32, 5>{1, 127, 480, 1024, 7}[i % 5]);
        source.render(played.data() + done * kChannels, cycle, kChannels);
        done += cycle;
    }
    for (std::size_t n = 0; n < total; ++n)
        for (UInt32 c = 0; c < kChannels; ++c)
            ASSERT_EQ(played[n * kChannels + c], whole.samples[(n % whole.frames()) * 2 + std::min<UInt32>(c, 1)])
                << "frame " << n << ", channel " << c;
    EXPECT_EQ(source.framesPlayed(), total - 2 * whole.frames());

    // Played once, it ends in silence.
    WavSource once(file, 48000, false);
    std::vector<float> tail(7000);
    once.render(tail.data(), 7000, 1);
    EXPECT_EQ(tail[6005], whole.samples[6005 * 2]);
    EXPECT_EQ(std::count(tail.begin() + 6006, tail.end(), 0.0f), 994);
}

} // namespace
} // namespace platform
