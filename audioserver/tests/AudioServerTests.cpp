// The audio server as a real process beside a private PipeWire: a call
// application records "Hushcaster" and gets what was played into the
// device's sink, sample for sample.
#include "PipeWireTestSupport.h"

#include "hushcaster/audioserver/PlugInAudioServer.h"

#include "platform/audio/pipewire/PipeWireStream.h"
#include "platform/audio/testing/AllocationWatch.h"

#include <gtest/gtest.h>

#include <pipewire/stream.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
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

// Plays samples into a node, over and over, on PipeWire's data thread.
struct Player {
    std::vector<float> samples;
    std::atomic<std::size_t> played{0};
    CycleLog log;
    std::unique_ptr<PipeWireStream> stream;

    Player(PipeWireConnection& connection, const std::string& target, std::vector<float> s) : samples(std::move(s))
    {
        std::string error;
        stream = PipeWireStream::create(connection,
            {.name = "hushcaster-test-player", .capture = false, .target = target, .rate = 48000, .channels = 1},
            [this](float* out, std::uint32_t frames, const pw_time& time) {
                const std::size_t at = played.load(std::memory_order_relaxed);
                for (std::uint32_t i = 0; i < frames; ++i)
                    out[i] = samples[(at + i) % samples.size()];
                played.store(at + frames, std::memory_order_relaxed);
                log.add(time, frames);
            },
            error);
        EXPECT_TRUE(stream) << error;
    }
};

// A call application: records a node on PipeWire's data thread, as a call
// application asking for real-time processing does, each cycle's samples
// kept with the cycle.
struct Recorder {
    std::vector<float> samples = std::vector<float>(30 * 48000);
    std::atomic<std::size_t> recorded{0};
    CycleLog log;
    std::unique_ptr<PipeWireStream> stream;

    Recorder(PipeWireConnection& connection, const std::string& target)
    {
        std::string error;
        stream = PipeWireStream::create(connection,
            {.name = "hushcaster-test-call", .capture = true, .target = target, .rate = 48000, .channels = 1},
            [this](float* in, std::uint32_t frames, const pw_time& time) {
                const std::size_t at = recorded.load(std::memory_order_relaxed);
                const std::size_t n = std::min<std::size_t>(frames, samples.size() - at);
                std::copy_n(in, n, samples.begin() + std::ptrdiff_t(at));
                recorded.store(at + n, std::memory_order_release);
                log.add(time, frames);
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
    // quantum. The test's own player and recorder run on PipeWire's data
    // thread, in real time; a busy machine may still wake them late, and a
    // cycle either of them missed is a break the device did not make: each
    // keeps the graph's time of its cycles, and the device is judged over
    // a stretch both ran through. (pw-record, whose process callback runs
    // on its main thread, lost a block now and then beside other work.) At
    // a 256-frame quantum (5.3 ms) ordinary clients miss cycles in most
    // runs; the graph runs at PipeWire's default 1,024 frames (21 ms).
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

    std::string error;
    auto connection = PipeWireConnection::connect("hushcaster-test", error);
    ASSERT_TRUE(connection) << error;
    Recorder call(*connection, "Hushcaster");
    // Recording has begun once samples arrive.
    ASSERT_TRUE(waitUntil([&] { return call.recorded.load() > 12000; }));

    const std::vector<float> signal = noise(24000, 0.5f, 7);
    Player player(*connection, "Hushcaster.playback", signal);
    ASSERT_TRUE(waitUntil([&] { return player.played.load() > 8 * signal.size(); }));
    player.stream.reset();
    call.stream.reset();

    const std::vector<float> recorded(
        call.samples.begin(), call.samples.begin() + std::ptrdiff_t(call.recorded.load()));
    // Once the graph has settled (half a second after the sound arrives,
    // while PipeWire links the player), the device passes the looped noise
    // through unchanged: any break or repeated block in two loops would
    // leave a difference. A difference where the player or the recorder
    // missed a cycle (a tenth of a second either side: the device's
    // loop-back and the links between lie in between) is looked past.
    std::size_t arrived = 0;
    while (arrived < recorded.size() && recorded[arrived] == 0.0f)
        ++arrived;
    std::size_t from = arrived + 24000;
    ASSERT_LT(from, recorded.size());
    const std::int64_t margin = 100'000'000;
    int lookedPast = 0;
    for (;;) {
        ASSERT_LT(from + 2 * signal.size(), recorded.size())
            << "no two loops of the played noise that the test's player and recorder both ran through ("
            << lookedPast << " stretch(es) where they missed cycles)";
        // The noise starts again within every loop.
        const std::size_t window = std::min(recorded.size() - from, 2 * signal.size());
        const std::vector<float> rest(
            recorded.begin() + std::ptrdiff_t(from), recorded.begin() + std::ptrdiff_t(from + window));
        const auto lag = findSignal(rest, signal);
        ASSERT_TRUE(lag) << "the played noise is not in the recording";
        const std::size_t at = from + *lag;
        ASSERT_LE(at + 2 * signal.size(), recorded.size()) << "the recording ends before two loops";
        const std::size_t broken = firstMismatch(recorded, at, signal, 2);
        if (broken == at + 2 * signal.size()) {
            if (lookedPast > 0)
                std::cout << "looked past " << lookedPast
                          << " break(s) where the test's player or recorder missed a cycle\n";
            break; // two loops passed through unchanged
        }
        const std::int64_t when = call.log.nanosAt(broken);
        const bool clientsRan = call.log.ranThroughout(when - margin, when + margin)
            && player.log.ranThroughout(when - margin, when + margin);
        ASSERT_FALSE(clientsRan) << "the device broke the noise " << (broken - at) << " frames into two loops "
                                 << "while the test's player and recorder ran in every cycle";
        ++lookedPast;
        from = broken + 1;
    }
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
