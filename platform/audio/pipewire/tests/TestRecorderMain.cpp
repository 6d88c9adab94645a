// pipewire-test-recorder SECONDS OUT.wav NODE...: records the nodes (a sink's
// monitor as monitor:SINK), each by a stream of its own that follows the
// node where it is (the graph is not regrouped: a recording in one node
// group would join the nodes' drivers and change the very path it
// measures), into the channels of OUT.wav, aligned sample for sample on the
// graph's clock: each cycle's samples are placed by the cycle's time
// (pw_time.now, CLOCK_MONOTONIC), so that what the nodes carried at one time
// is in one frame of every channel, and a cycle a stream missed is silence
// in its channel. For measuring a path's latency end to end.
#include "PipeWireTestSupport.h"

#include "platform/audio/Wav.h"

#include <pipewire/pipewire.h>

#include <cmath>
#include <cstdlib>
#include <iostream>
#include <mutex>

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::cerr << "usage: pipewire-test-recorder SECONDS OUT.wav NODE...\n";
        return 2;
    }
    const double seconds = std::stod(argv[1]);
    const std::size_t total = std::size_t(seconds * 48000);
    const std::size_t count = std::size_t(argc - 3);
    std::string error;
    auto connection = platform::PipeWireConnection::connect("pipewire-test-recorder", error);
    if (!connection) {
        std::cerr << error << "\n";
        return 1;
    }
    // Each cycle's samples and the cycle's time.
    struct Track {
        std::vector<std::pair<std::int64_t, std::vector<float>>> cycles;
        std::size_t frames = 0;
        std::unique_ptr<platform::PipeWireStream> stream;
    };
    std::vector<Track> tracks(count);
    std::mutex mutex; // a measuring tool, not a real-time path
    for (std::size_t i = 0; i < count; ++i) {
        Track& t = tracks[i];
        // monitor:SINK records what plays into a sink.
        std::string node = argv[3 + i];
        const bool monitor = node.rfind("monitor:", 0) == 0;
        if (monitor)
            node.erase(0, 8);
        t.stream = platform::PipeWireStream::create(*connection,
            {.name = "pipewire-test-recorder." + std::to_string(i),
                .capture = true,
                .target = node,
                .channels = 1,
                .properties = {{PW_KEY_STREAM_CAPTURE_SINK, monitor ? "true" : "false"}}},
            [&t, &mutex](float* s, std::uint32_t frames, const pw_time& time) {
                std::lock_guard lock(mutex);
                t.cycles.emplace_back(time.now, std::vector<float>(s, s + frames));
                t.frames += frames;
            },
            error);
        if (!t.stream) {
            std::cerr << error << "\n";
            return 1;
        }
    }
    platform::testing::waitUntil(
        [&] {
            std::lock_guard lock(mutex);
            for (auto& t : tracks)
                if (t.frames < total)
                    return false;
            return true;
        },
        std::chrono::milliseconds(std::int64_t(seconds * 1000) + 20000));
    for (auto& t : tracks)
        t.stream.reset();
    // Every cycle at its place on the common time line from the latest
    // first cycle on; what a stream missed stays silent.
    std::int64_t start = 0;
    for (auto& t : tracks) {
        if (t.cycles.empty()) {
            std::cerr << "pipewire-test-recorder: a node was never recorded\n";
            return 3;
        }
        start = std::max(start, t.cycles.front().first);
    }
    platform::WavAudio out;
    out.channels = std::uint16_t(count);
    const std::size_t frames = total;
    out.samples.assign(frames * count, 0.0f);
    for (std::size_t c = 0; c < count; ++c)
        for (const auto& [nanos, samples] : tracks[c].cycles) {
            const std::int64_t at = std::llround(double(nanos - start) * 48000 / 1e9);
            for (std::size_t f = 0; f < samples.size(); ++f)
                if (at + std::int64_t(f) >= 0 && std::size_t(at) + f < frames)
                    out.samples[(std::size_t(at) + f) * count + c] = samples[f];
        }
    platform::writeWav(argv[2], out, platform::WavSampleFormat::Float32);
    std::cout << "recorded " << frames << " frames of " << count << " nodes\n";
    return 0;
}
