/*
 * Checks two recorders that set audio aside before and after processing. VoiceTestCapture keeps
 * the mean of the channels and turns it into a pair of 16-bit WAV images, while OfflineDump keeps
 * single-channel floats and writes them to files. Both are fed in pairs of calls, a tap before the
 * processing and one after it, and are read afterwards by snapshot() or flush(). The tests
 * concentrate on the edges: a full buffer, a missing second tap, a latency too long for the
 * recording, odd settings and files that cannot be written.
 */
#include "EngineTestSupport.h"

#include "hushcaster/engine/OfflineDump.h"
#include "hushcaster/engine/VoiceTestCapture.h"

#include "platform/audio/Wav.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using ::testing::ElementsAre;

// Feeds one block through the taps as the engine does around a suppressor
// that multiplies by `gain` (or fails).
void feed(VoiceTestCapture& capture, std::vector<std::vector<float>> planes, float gain = 1.0f, bool fail = false)
{
    // The planes were passed by value, so the gain is applied in place to a private copy. There
    // must be at least one plane, and the others must be as long as the first, whose size sets the
    // frame count.
    std::vector<float*> pointers;
    for (auto& p : planes)
        pointers.push_back(p.data());
    const auto frames = std::int64_t(planes[0].size());
    capture.tapBefore(pointers.data(), int(pointers.size()), frames);
    // Leaving out tapAfter() is how a failed block looks to the capture: its samples are staged
    // but not published.
    if (fail)
        return;
    for (auto& p : planes)
        for (float& x : p)
            x *= gain;
    capture.tapAfter(pointers.data(), int(pointers.size()), frames);
}

std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    // The bytes are little-endian. The top one is widened before the shift, because a value of 128
    // or more shifted by 24 would not fit a signed int.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}

TEST(VoiceTestCapture, RecordsChannelMeansBeforeAndAfterAndStopsWhenDisabledOrFull)
{
    VoiceTestCapture capture(4, 1); // 4 samples of room
    // The channel means are (1 + 3) / 2 = 2 and (2 + 4) / 2 = 3 before the gain, and 20 and 30
    // after it.
    feed(capture, {{1, 2}, {3, 4}}, 10.0f);
    EXPECT_EQ(capture.published().load(), 2);
    EXPECT_EQ(capture.before()[0], 2.0f);
    EXPECT_EQ(capture.before()[1], 3.0f);
    EXPECT_EQ(capture.after()[0], 20.0f);
    EXPECT_EQ(capture.after()[1], 30.0f);

    feed(capture, {{5}}, 1.0f, /*fail=*/true);
    EXPECT_EQ(capture.published().load(), 2) << "a failed block publishes nothing";
    // Two of the four places are taken, so the block is cut to its first two samples instead of
    // being dropped.
    feed(capture, {{7, 7, 7}}, 1.0f); // only two fit
    EXPECT_EQ(capture.published().load(), 4);
    EXPECT_EQ(capture.before()[2], 7.0f) << "the failed block's staged sample was overwritten";
    feed(capture, {{9}});
    EXPECT_EQ(capture.published().load(), 4);

    VoiceTestCapture stopped(4, 1);
    feed(stopped, {{1}});
    stopped.enabled().store(0);
    feed(stopped, {{1}});
    EXPECT_EQ(stopped.published().load(), 1);
}

TEST(VoiceTestCapture, SnapshotAlignsAfterByTheLatencyAndNeedsMoreThanAQuarterSecond)
{
    VoiceTestCapture capture(48000, 1);
    std::vector<float> block(24000);
    // The ramp repeats every 1000 samples, so a shift by one sample shows: sample 11999 is 0.999
    // and sample 12000 is 0.
    for (int i = 0; i < 24000; ++i)
        block[std::size_t(i)] = float(i % 1000) / 1000.0f;
    std::vector<float*> planes{block.data()};
    capture.tapBefore(planes.data(), 1, 24000);
    capture.tapAfter(planes.data(), 1, 24000);

    struct Case {
        std::int64_t latency;
        std::optional<std::int64_t> samples;
    };
    // A snapshot drops the first latency samples of the after signal and cuts both to the same
    // length. With 24000 samples recorded, a latency of 12000 leaves exactly a quarter second and
    // is refused, while 11999 leaves 12001 and is enough. A negative latency counts as 0, and one
    // beyond the recording gives no result.
    for (const Case c : {Case{12000, std::nullopt}, Case{11999, 12001}, Case{-5, 24000}, Case{30000, std::nullopt}}) {
        SCOPED_TRACE(c.latency);
        const auto result = capture.snapshot(c.latency);
        ASSERT_EQ(result.has_value(), c.samples.has_value());
        if (!result)
            continue;
        EXPECT_EQ(result->before.size(), 44 + 2 * std::size_t(*c.samples));
        EXPECT_EQ(result->after.size(), result->before.size());
        const auto after = platform::parseWav(result->after);
        const auto before = platform::parseWav(result->before);
        EXPECT_EQ(after.sampleRate, 48000u);
        const std::int64_t latency = std::max<std::int64_t>(c.latency, 0);
        EXPECT_NEAR(after.samples[0], block[std::size_t(latency)], 1e-4);
        EXPECT_NEAR(before.samples[5], block[5], 1e-4);
    }
    EXPECT_EQ(capture.snapshot(11999)->before.size(), 24046u);
}

TEST(VoiceTestCapture, WavImageHeaderAndSampleConversion)
{
    // Finite values are clipped to the range -1 to 1, multiplied by 32767 and cut towards zero, so
    // 0.5 gives 16383.5 and then 16383. NaN and infinity both become 0; infinity is not clipped to
    // full scale.
    const float samples[] = {-1.0f, -2.0f, 1.0f, 1.5f, 0.5f, std::numeric_limits<float>::quiet_NaN(),
        std::numeric_limits<float>::infinity(), -0.25f};
    const auto wav = VoiceTestCapture::makeWAV(samples, 0, 8, 48000);
    ASSERT_EQ(wav.size(), 44u + 16u);
    EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
    EXPECT_EQ(u32(wav, 4), 36u + 16u);
    EXPECT_EQ(std::string(wav.begin() + 8, wav.begin() + 16), "WAVEfmt ");
    EXPECT_EQ(u32(wav, 16), 16u);
    // Two 16-bit header fields are read as one number: the low half is the format, the high half
    // the channel count. Offset 32 is read in the same way.
    EXPECT_EQ(u32(wav, 20), 1u | (1u << 16)); // PCM, mono
    EXPECT_EQ(u32(wav, 24), 48000u);
    EXPECT_EQ(u32(wav, 28), 96000u);
    EXPECT_EQ(u32(wav, 32), 2u | (16u << 16));
    EXPECT_EQ(std::string(wav.begin() + 36, wav.begin() + 40), "data");
    EXPECT_EQ(u32(wav, 40), 16u);
    std::vector<std::int16_t> pcm;
    for (std::size_t i = 44; i < wav.size(); i += 2)
        pcm.push_back(std::int16_t(wav[i] | (wav[i + 1] << 8)));
    EXPECT_THAT(pcm, ElementsAre(-32767, -32767, 32767, 32767, 16383, 0, 0, -8191));
}

TEST(OfflineDump, SecondsFromTheEnvironment)
{
    struct Case {
        std::optional<std::string> value;
        double seconds;
    };
    // The whole text has to be a number, so a space at either end or a hexadecimal form gives the
    // default of 120. Parsed values below 1, and NaN, become 1. "inf" parses and is capped,
    // whereas 1e400 does not fit a double and counts as unreadable.
    const Case cases[] = {
        {std::nullopt, 120}, {"abc", 120}, {" 5", 120}, {"", 120}, {"5 ", 120}, {"0x10", 120},
        {"0.25", 1}, {"2.5", 2.5}, {"-3", 1}, {"nan", 1}, {"+7", 7},
        // Mended: a huge or infinite length must not allocate without bound.
        {"1e7", OfflineDump::kMaximumSeconds}, {"inf", OfflineDump::kMaximumSeconds},
        {"1e400", 120},
    };
    for (const Case& c : cases) {
        platform::MapEnvironment env;
        if (c.value)
            env.set("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS", *c.value);
        SCOPED_TRACE(c.value.value_or("(absent)"));
        EXPECT_EQ(OfflineDump::secondsFromEnvironment(env), c.seconds);
    }
}

TEST(OfflineDump, OnlyANonEmptyDirectoryEnablesItAndCapacityFollowsTheRate)
{
    platform::MapEnvironment env;
    EXPECT_EQ(OfflineDump::fromEnvironment(48000, env), nullptr);
    env.set("HUSHCASTER_DIAGNOSTIC_DUMP", "");
    EXPECT_EQ(OfflineDump::fromEnvironment(48000, env), nullptr);
    env.set("HUSHCASTER_DIAGNOSTIC_DUMP", "/tmp/x");
    env.set("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS", "2.5");
    EXPECT_EQ(OfflineDump::fromEnvironment(48000, env)->capacity(), 120000);
    env.set("HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS", "1e12");
    EXPECT_EQ(OfflineDump::fromEnvironment(48000, env)->capacity(), std::int64_t(OfflineDump::kMaximumSeconds * 48000));
}

TEST(OfflineDump, RecordsWholeCallsUntilFullAndFlushesThreeFiles)
{
    const auto dir = uniqueTempDir("dump") / "nested" / "dir";
    OfflineDump dump(dir, 48000, 1000);
    std::vector<float> pre(480), post(480);
    // Two calls fill 960 of the 1000 places. The third would need 1440 and is dropped whole, where
    // VoiceTestCapture would have kept the part that fits.
    for (int call = 0; call < 3; ++call) {
        for (int i = 0; i < 480; ++i) {
            // A sample's value is its own position, and the post signal is the negative of it, so
            // lost, shifted or swapped data would show in the files.
            pre[std::size_t(i)] = float(call * 480 + i);
            post[std::size_t(i)] = -pre[std::size_t(i)];
        }
        dump.tapPre(pre.data(), 480);
        dump.tapPost(post.data(), 480);
    }
    EXPECT_EQ(dump.idx(), 960);
    EXPECT_EQ(dump.flush(), "");

    std::ifstream meta(dir / "meta.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(meta)), {});
    EXPECT_EQ(text, "sample_rate=48000\nframes=960\nformat=float32-le-mono\n"
                    "pre=post-VPIO (pre-processing) ch0 ; post=post-processing ch0");
    EXPECT_EQ(std::filesystem::file_size(dir / "pre.f32"), 960u * 4);
    std::ifstream postFile(dir / "post.f32", std::ios::binary);
    std::vector<float> back(960);
    postFile.read(reinterpret_cast<char*>(back.data()), 960 * 4);
    EXPECT_EQ(back[0], -0.0f);
    EXPECT_EQ(back[959], -959.0f);
}

TEST(OfflineDump, AFlushThatCannotWriteSaysWhatFailed)
{
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Sets up base and returns the dump's directory.
        std::function<fs::path(const fs::path& base)> place;
        std::string expected; // the reason starts so; the path follows base
    };
    // The cases fail at successive stages: creating the directory, opening a recording, and
    // writing to it. /dev/full can be opened, but writes to it fail for lack of space.
    const Case cases[] = {
        {"folder under a file",
            [](const fs::path& base) {
                std::ofstream(base / "file") << "x";
                return base / "file" / "sub";
            },
            "cannot create BASE/file/sub: "},
        {"a folder where a recording goes",
            [](const fs::path& base) {
                fs::create_directories(base / "dump" / "pre.f32");
                return base / "dump";
            },
            "cannot create BASE/dump/pre.f32"},
        {"a recording onto a full disk",
            [](const fs::path& base) {
                fs::create_directories(base / "dump");
                fs::create_symlink("/dev/full", base / "dump" / "post.f32");
                return base / "dump";
            },
            "cannot write BASE/dump/post.f32"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto base = uniqueTempDir("dump-blocked");
        OfflineDump dump(c.place(base), 48000, 10);
        const std::vector<float> call(10, 0.5f);
        dump.tapPre(call.data(), 10);
        dump.tapPost(call.data(), 10);
        std::string expected = c.expected;
        expected.replace(expected.find("BASE"), 4, base.string());
        const std::string error = dump.flush();
        // The comparison stops at the length of the expected text, since the system's own wording
        // may follow it.
        EXPECT_EQ(error.substr(0, expected.size()), expected) << error;
        EXPECT_FALSE(fs::exists(dump.dir() / "meta.txt"));
    }
}

} // namespace
} // namespace hushcaster
