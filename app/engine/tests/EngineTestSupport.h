#pragma once

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/AudioEngine.h"
#include "hushcaster/engine/DemandGatedSuppressor.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioWorld.h"
#include "platform/foundation/Environment.h"
#include "platform/foundation/UnifiedLog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

namespace hushcaster::testing {

using namespace platform;

// A suppressor whose values are set by the test; it multiplies every sample
// by `gain`, records the frame count of each call and answers `failStatus`
// on call number `failOnCall` (1-based).
class FakeSuppressor : public NoiseSuppressor {
public:
    double rate = 48000;
    int channels = 1;
    int optimal = 480;
    NoiseSuppressorFrameMode mode = NoiseSuppressorFrameMode::variable;
    int delay = 0;
    float gain = 1.0f;
    // At 0 no call fails.
    int failOnCall = 0;
    std::int32_t failStatus = -1002;
    // Written on the render thread; read by the test after the units stop.
    std::vector<int> calls;
    int resets = 0;

    // Room for 65536 calls is set aside here, so that recording a call on the render thread
    // doesn't allocate.
    FakeSuppressor() { calls.reserve(1 << 16); }
    double sampleRate() const override { return rate; }
    int channelCount() const override { return channels; }
    int optimalFrameCount() const override { return optimal; }
    NoiseSuppressorFrameMode frameMode() const override { return mode; }
    int outputDelaySamples() const override { return delay; }
    std::int32_t process(float* const* planes, int planeCount, int frameCount) override
    {
        // Once the reserved room is full, further calls go unrecorded, because growing the vector
        // would allocate. The size then stops counting, so failOnCall has to lie within that room.
        if (calls.size() < calls.capacity())
            calls.push_back(frameCount);
        // Checked after the call is recorded, so the size is already this call's 1-based number. A
        // failing call still counts and leaves its samples unscaled.
        if (failOnCall != 0 && int(calls.size()) == failOnCall)
            return failStatus;
        if (planeCount != channels)
            return kChannelCountMismatch;
        for (int p = 0; p < planeCount; ++p)
            for (int i = 0; i < frameCount; ++i)
                planes[p][i] *= gain;
        return 0;
    }
    void reset() override { ++resets; }
};

// Frame n of channel c is value(n, c).
class FunctionSource final : public SampleSource {
public:
    explicit FunctionSource(std::function<float(std::uint64_t, UInt32)> value) : value_(std::move(value)) { }
    void render(float* interleaved, UInt32 frames, UInt32 channels) override
    {
        // frame_ carries on from one render call to the next while f restarts at 0: after a first
        // call of 512 frames, the second begins at value(512, c). With 2 channels, frame 3 of
        // channel 1 lands at index 3 * 2 + 1 = 7.
        for (UInt32 f = 0; f < frames; ++f, ++frame_)
            for (UInt32 c = 0; c < channels; ++c)
                interleaved[std::size_t(f) * channels + c] = value_(frame_, c);
    }

private:
    std::function<float(std::uint64_t, UInt32)> value_;
    std::uint64_t frame_ = 0;
};

// The process id keeps test processes running side by side apart, and the counter separates calls
// within one process, as in "engine-logs-812-0" and "engine-logs-812-1".
inline std::filesystem::path uniqueTempDir(const std::string& stem)
{
    static std::atomic<int> counter{0};
    auto dir = std::filesystem::path(::testing::TempDir())
        / (stem + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1)));
    // A past process with the same id may have left files here, which would mix with this test's
    // logs.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

// A simulated world with a diagnostic logger, a unified-log capture, an
// environment and an ownership registry of its own.
class EngineRig {
public:
    explicit EngineRig(AudioWorldMode mode = AudioWorldMode::Stepped)
        : world(mode)
        , current(world)
        , logDir(uniqueTempDir("engine-logs"))
        , diag(std::make_unique<DiagLogger>(DiagLogger::Options{logDir, nullptr, osLog}))
    {
    }

    // Members are built in this order, whatever the constructor's list says. osLog has to come
    // before diag, which takes a copy of that pointer when it is built, and current has to come
    // after world.
    AudioWorld world;
    ScopedCurrentAudioWorld current;
    std::filesystem::path logDir;
    std::shared_ptr<CapturingLogSink> osLog = std::make_shared<CapturingLogSink>();
    std::unique_ptr<DiagLogger> diag;
    MapEnvironment env;
    HALOverrideOwnershipRegistry registry;

    AudioEngineServices services()
    {
        AudioEngineServices s;
        s.diagLogger = diag.get();
        s.osLog = osLog;
        s.environment = &env;
        s.halRegistry = &registry;
        return s;
    }

    AudioObjectID addMic(UInt32 channels, std::shared_ptr<SampleSource> source, std::string uid = "mic", UInt32 buffer = 512)
    {
        // uid is copied rather than moved because the name is built from it too. All channels sit
        // in a single buffer.
        return world.addDevice(
            {.uid = uid, .name = "Mic " + uid, .bufferFrameSize = buffer, .inputBuffers = {channels}, .source = std::move(source)});
    }
    AudioObjectID addOutput(UInt32 channels, std::shared_ptr<SampleSink> sink, std::string uid = "out", UInt32 buffer = 512)
    {
        return world.addDevice(
            {.uid = uid, .name = "Out " + uid, .bufferFrameSize = buffer, .outputBuffers = {channels}, .sink = std::move(sink)});
    }

    std::shared_ptr<AudioEngine> engine(std::shared_ptr<NoiseSuppressor> suppressor, AudioObjectID mic, AudioObjectID out,
        std::optional<std::vector<int>> map = std::nullopt, bool vpio = false, bool muted = false,
        std::shared_ptr<VoiceTestCapture> capture = nullptr)
    {
        // The channel map comes before the output device here, but after it in this helper's own
        // parameters.
        return AudioEngine::make(std::move(suppressor), mic, std::move(map), out, vpio, muted, std::move(capture), services());
    }

    // The diagnostic log's general lines (messages only).
    std::vector<std::string> diagMessages()
    {
        // Lines still waiting in the logger must reach the file before it is read.
        diag->flush();
        std::ifstream in(logDir / "general.log");
        std::vector<std::string> lines;
        // Only lines with the marker are kept, cut after its 9 characters: "x] [CRIT] stalled"
        // gives "stalled". A file that can't be opened gives an empty list.
        for (std::string line; std::getline(in, line);) {
            const auto marker = line.find("] [CRIT] ");
            if (marker != std::string::npos)
                lines.push_back(line.substr(marker + 9));
        }
        return lines;
    }
    bool diagLogged(const std::string& text)
    {
        const auto lines = diagMessages();
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }
    // Searches records held in memory, so unlike diagLogged it neither flushes nor reads a file.
    bool osLogged(const std::string& text) const
    {
        const auto records = osLog->records();
        return std::any_of(records.begin(), records.end(),
            [&](const LogRecord& r) { return r.message.find(text) != std::string::npos; });
    }
};

} // namespace hushcaster::testing

namespace hushcaster::testing {

inline platform::UInt32 readBufferFrames(platform::AudioObjectID device)
{
    const platform::AudioObjectPropertyAddress address{platform::kAudioDevicePropertyBufferFrameSize,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    // The call's status is ignored, so 0 is returned when it writes nothing.
    platform::UInt32 frames = 0;
    platform::UInt32 size = sizeof frames;
    platform::AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, &frames);
    return frames;
}

} // namespace hushcaster::testing
