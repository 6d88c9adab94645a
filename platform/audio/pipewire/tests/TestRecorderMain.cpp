// pipewire-test-recorder SECONDS OUT.wav NODE...: records the nodes at once,
// in one graph cycle (one node group), into the channels of OUT.wav, each
// channel placed by the graph's clock so that the channels are aligned
// sample for sample: what one node played at graph time t is in the same
// frame of every channel. For measuring a path's latency end to end.
#include "PipeWireTestSupport.h"

#include "platform/audio/Wav.h"

#include <pipewire/pipewire.h>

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
    struct Track {
        std::vector<float> samples;
        std::int64_t firstTick = -1;
        std::unique_ptr<platform::PipeWireStream> stream;
    };
    std::vector<Track> tracks(count);
    std::mutex mutex; // a measuring tool, not a real-time path
    for (std::size_t i = 0; i < count; ++i) {
        Track& t = tracks[i];
        t.stream = platform::PipeWireStream::create(*connection,
            {.name = "pipewire-test-recorder." + std::to_string(i),
                .capture = true,
                .target = argv[3 + i],
                .channels = 1,
                .properties = {{PW_KEY_NODE_GROUP, "pipewire-test-recorder"}}},
            [&t, &mutex](float* s, std::uint32_t frames, const pw_time& time) {
                std::lock_guard lock(mutex);
                if (t.firstTick < 0)
                    t.firstTick = std::int64_t(time.ticks);
                t.samples.insert(t.samples.end(), s, s + frames);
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
                if (t.samples.size() < total)
                    return false;
            return true;
        },
        std::chrono::milliseconds(std::int64_t(seconds * 1000) + 20000));
    for (auto& t : tracks)
        t.stream.reset();
    std::int64_t start = 0;
    for (auto& t : tracks)
        start = std::max(start, t.firstTick);
    platform::WavAudio out;
    out.channels = std::uint16_t(count);
    std::size_t frames = SIZE_MAX;
    for (auto& t : tracks)
        frames = std::min(frames, t.samples.size() - std::size_t(start - t.firstTick));
    out.samples.resize(frames * count);
    for (std::size_t c = 0; c < count; ++c)
        for (std::size_t f = 0; f < frames; ++f)
            out.samples[f * count + c] = tracks[c].samples[std::size_t(start - tracks[c].firstTick) + f];
    platform::writeWav(argv[2], out, platform::WavSampleFormat::Float32);
    std::cout << "recorded " << frames << " frames of " << count << " nodes\n";
    return 0;
}
