// One node for both sides on a private PipeWire, the graph at a 256-frame
// quantum: linked by itself between a microphone and a speaker, it passes
// the microphone's frames into the speaker in the cycle they came; unlinked
// it is not scheduled, and linked again it runs again.
#include "PipeWireTestSupport.h"

#include "platform/audio/RTCounter.h"
#include "platform/audio/Wav.h"
#include "platform/audio/pipewire/PipeWireDuplexNode.h"
#include "platform/audio/testing/AllocationWatch.h"

#include <gtest/gtest.h>

#include <pipewire/pipewire.h>
#include <spa/node/io.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using namespace platform;
using namespace platform::testing;

constexpr std::uint32_t quantum = 256;
// A quarter second at 48 kHz: the stretch of a recording judged at once.
constexpr std::size_t windowFrames = 12000;

// The node's process function: the input passed on unchanged, its cycles
// counted.
struct PassThrough {
    std::atomic<std::uint64_t> calls{0};
    std::atomic<std::uint32_t> lastFrames{0};

    PipeWireDuplexNode::Process process()
    {
        return [this](const float* const* in, float* const* out, std::uint32_t frames, const spa_io_position&) {
            markThisThread();
            std::copy_n(in[0], frames, out[0]);
            lastFrames.store(frames, std::memory_order_relaxed);
            calls.fetch_add(1, std::memory_order_relaxed);
        };
    }
};

// A stretch of a recording of the source and the sink on the graph's
// clock: the lag at which most of the source's frames turn up unchanged in
// the sink (none when not even half of them do), and of the source's
// cycles the recorder heard whole on both sides, how many the sink did
// not carry unchanged at that lag.
struct Window {
    std::size_t at = 0;
    std::optional<std::size_t> lag;
    std::size_t judged = 0;
    std::size_t changed = 0;
};

bool same(float a, float b) { return std::fabs(a - b) < 1e-6f; }

std::vector<Window> windowsOf(const WavAudio& heard, std::size_t length, std::size_t maxLag)
{
    std::vector<float> source(heard.frames()), sink(heard.frames());
    for (std::size_t f = 0; f < heard.frames(); ++f) {
        source[f] = heard.samples[f * 2];
        sink[f] = heard.samples[f * 2 + 1];
    }
    // A cycle a recording stream missed is silence in its channel, and the
    // stream's next cycle may bring the missed cycle's frames late: the
    // cycles next to a silent one are not judged either.
    const std::size_t cycles = heard.frames() / quantum;
    std::vector<bool> silent(cycles);
    for (std::size_t c = 0; c < cycles; ++c) {
        const auto from = std::ptrdiff_t(c * quantum), to = std::ptrdiff_t((c + 1) * quantum);
        silent[c] = std::all_of(source.begin() + from, source.begin() + to, [](float s) { return s == 0; })
            || std::all_of(sink.begin() + from, sink.begin() + to, [](float s) { return s == 0; });
    }
    auto heardWhole = [&](std::size_t c) {
        return c < cycles && !silent[c] && (c == 0 || !silent[c - 1]) && (c + 1 == cycles || !silent[c + 1]);
    };
    std::vector<Window> windows;
    // The first quarter second left out: the recorder's streams start then.
    for (std::size_t at = windowFrames; at + length + maxLag <= heard.frames(); at += length) {
        Window w{at};
        std::size_t best = 0;
        for (std::size_t lag = 0; lag <= maxLag; ++lag) {
            std::size_t matches = 0;
            for (std::size_t i = at; i < at + length; ++i)
                matches += same(source[i], sink[i + lag]) ? 1 : 0;
            if (matches > best) {
                best = matches;
                w.lag = lag;
            }
        }
        if (best < length / 2) {
            w.lag.reset();
        } else {
            for (std::size_t c = at / quantum + 1; (c + 1) * quantum <= at + length; ++c) {
                if (!heardWhole(c) || !heardWhole((c * quantum + *w.lag) / quantum)
                    || !heardWhole((c * quantum + *w.lag) / quantum + 1))
                    continue;
                ++w.judged;
                for (std::size_t i = c * quantum; i < (c + 1) * quantum; ++i)
                    if (!same(source[i], sink[i + *w.lag])) {
                        ++w.changed;
                        break;
                    }
            }
        }
        windows.push_back(w);
    }
    return windows;
}

std::string describe(const std::vector<Window>& windows)
{
    std::ostringstream out;
    for (const Window& w : windows)
        out << "\n  from frame " << w.at << ": lag " << (w.lag ? std::to_string(*w.lag) : "none") << ", " << w.changed
            << " of " << w.judged << " cycles changed";
    return out.str();
}

// What the speaker's monitor hears: its cycles counted and the loudest
// sample since the test last asked.
struct Monitor {
    std::atomic<std::uint64_t> cycles{0};
    RTCounter<float> peak;
    std::unique_ptr<PipeWireStream> stream;

    explicit Monitor(PipeWireConnection& connection)
    {
        std::string error;
        stream = PipeWireStream::create(connection,
            {.name = "duplex-test.monitor", .capture = true, .target = "duplex-speaker",
                .properties = {{PW_KEY_STREAM_CAPTURE_SINK, "true"}}},
            [this](float* samples, std::uint32_t frames, const pw_time&) {
                for (std::uint32_t i = 0; i < frames; ++i)
                    peak.raise(std::fabs(samples[i]));
                cycles.fetch_add(1, std::memory_order_relaxed);
            },
            error);
        if (!stream)
            throw std::runtime_error("the speaker's monitor: " + error);
    }
    // Waits (bounded) until the monitor has run count more cycles.
    bool ran(std::uint64_t count)
    {
        const std::uint64_t from = cycles.load();
        return waitUntil([&] { return cycles.load() >= from + count; });
    }
};

class PipeWireDuplexNodeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        connection = PipeWireConnection::connect("hushcaster-duplex-test", error);
        ASSERT_TRUE(connection) << error;
        const std::string force = "pw-metadata -n settings 0 clock.force-quantum " + std::to_string(quantum) + " >/dev/null";
        ASSERT_EQ(std::system(force.c_str()), 0);
        // A second of noise, looped: longer than any lag looked for.
        microphone = std::make_unique<TestMicrophone>(*connection, "duplex-mic", "Duplex Microphone", noise(48000, 0.5f, 7));
        speaker = PipeWireObject::createVirtualNode(*connection, "duplex-speaker", "Duplex Speaker", "Audio/Sink", 1, 48000, {}, error);
        ASSERT_TRUE(speaker) << error;
        ASSERT_TRUE(waitForPipeWirePorts(*connection, speaker->globalID(), "in", 1));
    }
    void TearDown() override { std::system("pw-metadata -n settings 0 clock.force-quantum 0 >/dev/null"); }

    std::unique_ptr<PipeWireDuplexNode> passingNode(PassThrough& pass)
    {
        std::string error;
        auto node = PipeWireDuplexNode::create(*connection,
            {.name = "duplex-test", .description = "Duplex Test", .latencyFrames = quantum}, pass.process(), error);
        EXPECT_TRUE(node) << error;
        return node;
    }

    // The microphone and the speaker's monitor recorded for seconds by
    // the recorder, aligned on the graph's clock, cut into windows.
    std::vector<Window> recorded(double seconds)
    {
        const fs::path file = fs::temp_directory_path() / ("hushcaster-duplex-" + std::to_string(::getpid()) + ".wav");
        ChildProcess recorder(
            PIPEWIRE_TEST_RECORDER, {std::to_string(seconds), file.string(), "duplex-mic", "monitor:duplex-speaker"});
        if (!waitUntil([&] { return !recorder.running(); }, std::chrono::milliseconds(std::int64_t(seconds * 1000) + 30000))
            || recorder.stop(SIGTERM) != 0)
            return {};
        const WavAudio heard = readWav(file);
        fs::remove(file);
        return windowsOf(heard, windowFrames, 8 * quantum);
    }

    std::unique_ptr<PipeWireConnection> connection;
    std::unique_ptr<TestMicrophone> microphone;
    std::unique_ptr<PipeWireObject> speaker;
};

// Linked between the microphone and the speaker, the node hands on each
// cycle's frames unchanged in that cycle: the speaker has them as many
// frames after the microphone as with the microphone linked straight to
// it (a whole number of quanta; the recorder measures none, as both sides
// carry a cycle's frames in that cycle), the same in every window. A node
// that wrote a cycle's input a cycle later would add a quantum. No cycle
// allocates.
TEST_F(PipeWireDuplexNodeTest, PassesTheSourcesFramesIntoTheSinkInTheCycleTheyCame)
{
    ASSERT_EQ(std::system("pw-link duplex-mic:capture_MONO duplex-speaker:playback_MONO"), 0);
    const std::vector<Window> straight = recorded(3);
    ASSERT_EQ(std::system("pw-link -d duplex-mic:capture_MONO duplex-speaker:playback_MONO"), 0);
    ASSERT_FALSE(straight.empty()) << "the recorder did not record";
    const std::optional<std::size_t> direct = straight.front().lag;
    ASSERT_TRUE(direct && std::all_of(straight.begin(), straight.end(), [&](const Window& w) { return w.lag == direct; }))
        << "the microphone linked straight to the speaker:" << describe(straight);

    PassThrough pass;
    auto node = passingNode(pass);
    ASSERT_TRUE(node);
    std::string error;
    ASSERT_TRUE(node->link("duplex-mic", "duplex-speaker", error)) << error;
    ASSERT_TRUE(waitUntil([&] { return pass.lastFrames.load() == quantum; })) << "cycles of " << pass.lastFrames.load();

    const std::uint64_t before = pass.calls.load();
    std::optional<AllocationWatch> watch;
    watch.emplace();
    const std::vector<Window> through = recorded(3);
    const long allocations = watch->allocations();
    watch.reset();
    ASSERT_FALSE(through.empty()) << "the recorder did not record";
    EXPECT_GT(pass.calls.load(), before + 100);
    EXPECT_EQ(allocations, 0) << "a cycle on PipeWire's data thread allocated";
    std::size_t judged = 0, cycles = 0;
    for (const Window& w : through) {
        judged += w.judged;
        cycles += windowFrames / quantum;
    }
    EXPECT_TRUE(std::all_of(through.begin(), through.end(), [&](const Window& w) { return w.lag == direct; }))
        << "the microphone linked straight to the speaker: " << *direct << " frames; through the node:"
        << describe(through);
    EXPECT_TRUE(std::all_of(through.begin(), through.end(), [](const Window& w) { return w.changed == 0; }))
        << "through the node:" << describe(through);
    EXPECT_EQ(*direct % quantum, 0u);
    // A busy machine makes the recorder miss cycles (the cycles around
    // them are not judged), never most of them.
    EXPECT_GE(judged * 4, cycles) << describe(through);
    std::cout << "latency from the microphone to the speaker: " << *direct << " frames, straight and through the node, "
              << "in every window (" << judged << " cycles judged)\n";
}

// A port no link feeds gives silence, and what is written to one that
// plays nowhere stays there: a node of two channels linked between a mono
// microphone and a mono speaker passes the first on and keeps the second.
TEST_F(PipeWireDuplexNodeTest, PortsWithoutALinkGiveSilenceAndKeepWhatIsWritten)
{
    Monitor monitor(*connection);
    std::atomic<std::uint64_t> calls{0};
    RTCounter<float> second;
    std::string error;
    auto node = PipeWireDuplexNode::create(*connection,
        {.name = "duplex-test", .channels = 2, .latencyFrames = quantum},
        [&](const float* const* in, float* const* out, std::uint32_t frames, const spa_io_position&) {
            for (std::uint32_t i = 0; i < frames; ++i)
                second.raise(std::fabs(in[1][i]));
            std::copy_n(in[0], frames, out[0]);
            std::fill_n(out[1], frames, 1.0f);
            calls.fetch_add(1, std::memory_order_relaxed);
        },
        error);
    ASSERT_TRUE(node) << error;
    ASSERT_TRUE(node->link("duplex-mic", "duplex-speaker", error)) << error;
    ASSERT_TRUE(waitUntil([&] { return calls.load() > 100 && monitor.peak.load() > 0.1f; }))
        << calls.load() << " cycles; the speaker heard at most " << monitor.peak.load();
    EXPECT_EQ(second.load(), 0.0f);
    // The microphone's noise peaks at 0.5.
    EXPECT_LE(monitor.peak.load(), 0.5f) << "the second channel reached the speaker";
}

// Unlinked, the node is not scheduled: while the speaker's monitor runs a
// hundred cycles its process function is not called and the speaker hears
// nothing. Linked again, it runs and the speaker hears the microphone.
TEST_F(PipeWireDuplexNodeTest, UnlinkedItIsNotScheduledAndLinkedAgainItRuns)
{
    Monitor monitor(*connection);
    PassThrough pass;
    auto node = passingNode(pass);
    ASSERT_TRUE(node);
    std::string error;
    ASSERT_TRUE(node->link("duplex-mic", "duplex-speaker", error)) << error;
    ASSERT_TRUE(waitUntil([&] { return pass.calls.load() > 50 && monitor.peak.load() > 0.1f; }))
        << pass.calls.load() << " cycles; the speaker heard at most " << monitor.peak.load();

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        node->unlink();
        const std::uint64_t unlinked = pass.calls.load();
        // A cycle begun before the links went may still end.
        ASSERT_TRUE(monitor.ran(10));
        const std::uint64_t parked = pass.calls.load();
        EXPECT_LE(parked, unlinked + 1);
        monitor.peak.set(0);
        ASSERT_TRUE(monitor.ran(100));
        EXPECT_EQ(pass.calls.load(), parked) << "the unlinked node is still scheduled";
        EXPECT_EQ(monitor.peak.load(), 0.0f) << "the speaker still hears the node";

        ASSERT_TRUE(node->link("duplex-mic", "duplex-speaker", error)) << error;
        EXPECT_TRUE(waitUntil([&] { return pass.calls.load() > parked + 50 && monitor.peak.load() > 0.1f; }))
            << pass.calls.load() - parked << " cycles since it was linked again; the speaker heard at most "
            << monitor.peak.load();
    }
}

// What it cannot do it says, and makes nothing.
TEST_F(PipeWireDuplexNodeTest, BadInputGivesAReason)
{
    struct Made {
        const char* name;
        PipeWireDuplexNodeConfig config;
    };
    for (const Made& c : {Made{"no channels", {.name = "duplex-bad", .channels = 0}},
             Made{"65 channels", {.name = "duplex-bad", .channels = 65}},
             Made{"no rate", {.name = "duplex-bad", .rate = 0}}}) {
        SCOPED_TRACE(c.name);
        std::string error;
        EXPECT_FALSE(PipeWireDuplexNode::create(*connection, c.config, PassThrough{}.process(), error));
        EXPECT_EQ(error, "a duplex node needs 1 to 64 channels and a rate");
    }

    PassThrough pass;
    auto node = passingNode(pass);
    ASSERT_TRUE(node);
    struct Linked {
        const char* source;
        const char* sink;
        const char* error;
    };
    for (const Linked& c : {Linked{"no-such-node", "duplex-speaker", "no PipeWire node is named \"no-such-node\""},
             Linked{"duplex-mic", "no-such-node", "no PipeWire node is named \"no-such-node\""},
             Linked{"", "duplex-speaker", "no PipeWire node is named \"\""}}) {
        SCOPED_TRACE(std::string(c.source) + " to " + c.sink);
        std::string error;
        EXPECT_FALSE(node->link(c.source, c.sink, error));
        EXPECT_EQ(error, c.error);
    }
    // Still whole: it links where it can.
    std::string error;
    EXPECT_TRUE(node->link("duplex-mic", "duplex-speaker", error)) << error;
    EXPECT_TRUE(waitUntil([&] { return pass.calls.load() > 10; }));
}

// PipeWire gone: linking and making a node say so. (Last: it ends the
// test's PipeWire.)
TEST_F(PipeWireDuplexNodeTest, AConnectionGoneGivesAReason)
{
    PassThrough pass;
    auto node = passingNode(pass);
    ASSERT_TRUE(node);
    ASSERT_TRUE(stopPipeWire());
    ASSERT_TRUE(waitUntil([&] { return !connection->connected(); }));
    std::string error;
    EXPECT_FALSE(node->link("duplex-mic", "duplex-speaker", error));
    EXPECT_EQ(error, "PipeWire's connection is gone");
    error.clear();
    EXPECT_FALSE(PipeWireDuplexNode::create(*connection, {.name = "duplex-late"}, pass.process(), error));
    EXPECT_EQ(error, "PipeWire's connection is gone");
    node.reset();
    speaker.reset();
    microphone.reset();
}

} // namespace
