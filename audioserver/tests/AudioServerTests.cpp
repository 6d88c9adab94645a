// The audio server as a real process beside a private PipeWire: a call
// application (pw-record) records "Hushcaster" and gets what was played into
// the device's sink, sample for sample.
#include "PipeWireTestSupport.h"

#include "hushcaster/audioserver/PlugInAudioServer.h"

#include "platform/audio/Wav.h"
#include "platform/audio/pipewire/PipeWireStream.h"
#include "platform/audio/testing/AllocationWatch.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::testing;

// A plug-in folder holding the built driver bundle, removed afterwards.
struct PlugInFolder {
    fs::path root = fs::temp_directory_path() / ("hushcaster-hal-" + std::to_string(::getpid()));
    PlugInFolder()
    {
        fs::remove_all(root);
        fs::create_directories(root);
        fs::copy(HUSHCASTER_DRIVER_BUNDLE, root / "HushcasterMicrophone.driver", fs::copy_options::recursive);
    }
    ~PlugInFolder() { fs::remove_all(root); }
};

std::string fileText(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Plays samples into a node, over and over.
struct Player {
    std::vector<float> samples;
    std::atomic<std::size_t> played{0};
    std::unique_ptr<PipeWireStream> stream;

    Player(PipeWireConnection& connection, const std::string& target, std::vector<float> s) : samples(std::move(s))
    {
        std::string error;
        stream = PipeWireStream::create(connection,
            {.name = "hushcaster-test-player", .capture = false, .target = target, .rate = 48000, .channels = 1},
            [this](float* out, std::uint32_t frames, const pw_time&) {
                const std::size_t at = played.load(std::memory_order_relaxed);
                for (std::uint32_t i = 0; i < frames; ++i)
                    out[i] = samples[(at + i) % samples.size()];
                played.store(at + frames, std::memory_order_relaxed);
            },
            error);
        EXPECT_TRUE(stream) << error;
    }
};

class AudioServerTest : public ::testing::Test {
protected:
    PlugInFolder folder;
    fs::path log = folder.root / "server.log";

    std::unique_ptr<ChildProcess> startServer()
    {
        auto server = std::make_unique<ChildProcess>(
            HUSHCASTER_AUDIO_SERVER, std::vector<std::string>{"--plug-ins", folder.root.string()}, log);
        EXPECT_TRUE(waitUntil([&] { return fileText(log).find("published \"Hushcaster\"") != std::string::npos; }))
            << fileText(log);
        return server;
    }
};

TEST_F(AudioServerTest, ACallApplicationRecordsWhatWasPlayedIntoTheDeviceWithoutABreak)
{
    // What is checked, that the device passes every sample, holds at any
    // quantum; the test's own player and recorder, though, are ordinary
    // clients that miss a graph cycle now and then on a busy machine (a
    // block of silence played, a block left unrecorded), and at a
    // 256-frame quantum (5.3 ms) they did in most runs. The graph
    // runs at PipeWire's default 1,024 frames (21 ms) instead.
    struct ForcedQuantum {
        ~ForcedQuantum() { std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null"); }
    } forced; // the other tests of this PipeWire run at their own
    ASSERT_EQ(std::system("pw-metadata -n settings 0 clock.force-quantum 1024 >/dev/null"), 0);
    ASSERT_TRUE(waitUntil([] {
        return commandOutput("pw-metadata -n settings 0 clock.force-quantum 2>/dev/null").find("value:'1024'")
            != std::string::npos;
    }));
    auto server = startServer();
    ASSERT_TRUE(pipeWireNodeExists("Hushcaster"));
    ASSERT_TRUE(pipeWireNodeExists("Hushcaster.playback"));

    const fs::path recording = folder.root / "call.wav";
    ChildProcess call("pw-record",
        {"--target", "Hushcaster", "--rate", "48000", "--channels", "1", "--format", "f32", recording.string()});
    // Recording has begun once samples reach the file.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(recording) && fs::file_size(recording) > 48000; }));

    std::string error;
    auto connection = PipeWireConnection::connect("hushcaster-test", error);
    ASSERT_TRUE(connection) << error;
    const std::vector<float> signal = noise(24000, 0.5f, 7);
    Player player(*connection, "Hushcaster.playback", signal);
    ASSERT_TRUE(waitUntil([&] { return player.played.load() > 6 * signal.size(); }));
    player.stream.reset();
    // pw-record closes its file on an interrupt (and then exits with 1).
    ASSERT_TRUE(call.stop(SIGINT).has_value());

    const WavAudio recorded = readWav(recording);
    ASSERT_EQ(recorded.sampleRate, 48000u);
    // Once the graph has settled (half a second after the sound arrives,
    // while PipeWire links the player), the device passes the looped noise
    // through unchanged: any break or repeated block in two loops would
    // leave a difference.
    std::size_t arrived = 0;
    while (arrived < recorded.samples.size() && recorded.samples[arrived] == 0.0f)
        ++arrived;
    ASSERT_LT(arrived + 24000, recorded.samples.size());
    const std::vector<float> settled(recorded.samples.begin() + std::ptrdiff_t(arrived + 24000), recorded.samples.end());
    const auto lag = findSignal(settled, signal);
    ASSERT_TRUE(lag) << "the played noise is not in the recording";
    ASSERT_LE(*lag + 2 * signal.size(), settled.size());
    float worst = 0;
    for (std::size_t i = 0; i < 2 * signal.size(); ++i)
        worst = std::max(worst, std::fabs(settled[*lag + i] - signal[i % signal.size()]));
    EXPECT_LT(worst, 1e-6f);
}

TEST_F(AudioServerTest, TheDeviceLeavesWithTheServerAndComesBackWithItsRestart)
{
    auto server = startServer();
    ASSERT_TRUE(pipeWireNodeExists("Hushcaster"));
    EXPECT_EQ(server->stop(SIGTERM), 0);
    EXPECT_TRUE(waitUntil([] { return !pipeWireNodeExists("Hushcaster") && !pipeWireNodeExists("Hushcaster.playback"); }));

    fs::remove(log);
    server = startServer();
    EXPECT_TRUE(pipeWireNodeExists("Hushcaster"));
    EXPECT_TRUE(pipeWireNodeExists("Hushcaster.playback"));
}

TEST_F(AudioServerTest, AFolderWithoutDriversPublishesNothingAndSaysSo)
{
    fs::remove_all(folder.root / "HushcasterMicrophone.driver");
    ChildProcess server(HUSHCASTER_AUDIO_SERVER, {"--plug-ins", folder.root.string()}, log);
    EXPECT_TRUE(waitUntil([&] { return fileText(log).find("no device to publish") != std::string::npos; }));
    EXPECT_FALSE(pipeWireNodeExists("Hushcaster"));
}

// The server's IO, run on PipeWire's data thread with a player into its
// sink and a recorder of its source (one connection: one data thread for
// the three), allocates nothing in its cycles.
TEST_F(AudioServerTest, TheDevicesCyclesOnPipeWiresDataThreadDoNotAllocate)
{
    std::string error;
    auto connection = PipeWireConnection::connect("hushcaster-test-server", error);
    ASSERT_TRUE(connection) << error;
    hushcaster::PlugInAudioServer server(*connection, folder.root.string());
    const auto problems = server.start();
    ASSERT_TRUE(problems.empty()) << problems.front();
    ASSERT_EQ(server.devices().size(), 1u);

    std::atomic<std::size_t> recorded{0}, played{0};
    auto recorder = PipeWireStream::create(*connection,
        {.name = "hushcaster-test-recorder", .capture = true, .target = server.devices()[0].sourceNodeName, .rate = 48000,
            .channels = 1},
        [&](float*, std::uint32_t frames, const pw_time&) {
            markThisThread();
            recorded.fetch_add(frames);
        },
        error);
    ASSERT_TRUE(recorder) << error;
    auto player = PipeWireStream::create(*connection,
        {.name = "hushcaster-test-player", .capture = false, .target = server.devices()[0].sinkNodeName, .rate = 48000,
            .channels = 1},
        [&](float* out, std::uint32_t frames, const pw_time&) {
            markThisThread();
            std::fill_n(out, frames, 0.1f);
            played.fetch_add(frames);
        },
        error);
    ASSERT_TRUE(player) << error;
    ASSERT_TRUE(waitUntil([&] { return recorded.load() > 24000 && played.load() > 24000; }));
    const std::size_t recordedBefore = recorded.load(), playedBefore = played.load();
    std::optional<AllocationWatch> watch;
    watch.emplace();
    const bool ran = waitUntil([&] { return recorded.load() > recordedBefore + 48000 && played.load() > playedBefore + 48000; });
    const long allocations = watch->allocations();
    watch.reset();
    player.reset();
    recorder.reset();
    ASSERT_TRUE(ran);
    EXPECT_EQ(allocations, 0) << "a cycle on PipeWire's data thread allocated";
}

} // namespace
