// The engine with the demand-gated neural suppressor over the real bridge
// and runtime, running a writer-made model, in the simulated audio world.
// Nothing on the devices' IO threads may allocate.

#include "EngineTestSupport.h"

#include "hushcaster/engine/AudioDevices.h"
#include "hushcaster/engine/DemandGatedSuppressor.h"
#include "hushcaster/engine/NeuralSuppressor.h"

#include "modelwriter/ModelWriter.h"
#include "platform/audio/SampleStreams.h"
#include "platform/audio/plugin/PlugInDevicePublisher.h"
#include "platform/audio/plugin/PlugInSystem.h"
#include "platform/audio/testing/AllocationWatch.h"
#include "platform/dispatch/Harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <cmath>
#include <cstdlib>
#include <new>
#include <thread>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using platform::testing::AllocationWatch;
using platform::testing::markThisThread;
using namespace std::chrono_literals;

// A sine on every channel; marks the thread it renders on (a device's IO
// thread, where nothing may allocate).
class MarkingTone final : public SampleSource {
public:
    explicit MarkingTone(float amplitude) : tone_(440.0, 48000.0, amplitude) { }
    void render(float* interleaved, UInt32 frames, UInt32 channels) override
    {
        markThisThread();
        tone_.render(interleaved, frames, channels);
    }

private:
    ToneSource tone_;
};

class MarkingSink final : public SampleSink {
public:
    void write(const float*, UInt32 frames, UInt32) override
    {
        markThisThread();
        written.fetch_add(frames, std::memory_order_relaxed);
    }
    std::atomic<long> written{0};
};

// The writer's identity network: the model passes speech through unchanged,
// delayed by its transform's latency.
std::string writeModelFile(const std::filesystem::path& dir)
{
    const auto bytes = hcx::modelwriter::writeModel(hcx::modelwriter::ModelSpec{});
    const auto path = dir / "core.hcx";
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

std::shared_ptr<NeuralSuppressor> buildNeural(const std::string& path, int channels)
{
    platform::Harness h;
    auto task = platform::spawn(h.main(), h.scheduler(), [&]() -> platform::Task<std::shared_ptr<NeuralSuppressor>> {
        co_return co_await NeuralSuppressor::load(path, channels, h.background());
    });
    h.runUntilIdle();
    return task.get();
}

// Microphone → engine → "Hushcaster" → a call application recording it. The
// identity model must hand the call application the microphone's tone,
// delayed, at its level.
TEST(NeuralPipeline, TheCallApplicationRecordsTheMicrophoneThroughTheGatedModelAndTheVirtualMicrophone)
{
    PlugInSystemControl::useManual({1, 1}, 0);
    {
        EngineRig rig;
        std::string error;
        auto plugIn = PublishedPlugIn::load(rig.world, HUSHCASTER_DRIVER_BUNDLE, error);
        ASSERT_TRUE(plugIn) << error;
        const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
        ASSERT_TRUE(hushcaster);

        const AudioObjectID mic = rig.addMic(1, std::make_shared<ToneSource>(440.0, 48000.0, 0.3f));
        auto neural = buildNeural(writeModelFile(uniqueTempDir("neural-model")), 1);
        EXPECT_EQ(neural->sampleRate(), 48000.0);
        auto gated = std::make_shared<DemandGatedSuppressor>(neural, true);

        auto recording = std::make_shared<MemorySink>(48000 * 3, 1, 48000.0);
        const AudioObjectID call = rig.world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *hushcaster, recording);
        auto engine = rig.engine(gated, mic, *hushcaster, std::vector<int>{0});
        engine->start();
        rig.world.startRecordingClient(call);
        rig.world.advance(2s);

        EXPECT_EQ(engine->inputProcessErrCount(), 0);
        EXPECT_GT(engine->processCallCount(), 100) << "the model ran";
        const WavAudio recorded = recording->recorded();
        ASSERT_GE(recorded.samples.size(), std::size_t(48000));
        // The last half second is the tone: find its lag against a clean
        // sine, then require the recording to match it sample by sample.
        const std::size_t start = recorded.samples.size() - 24000;
        const double step = 2.0 * M_PI * 440.0 / 48000.0;
        double bestError = 1e9;
        for (int phase = 0; phase < 480; ++phase) { // one period is 109.09 samples; try a fine grid
            double worst = 0;
            for (std::size_t i = start; i < recorded.samples.size() && worst < bestError; i += 7) {
                const double expected = 0.3 * std::sin(step * (double(i) + phase / 4.0));
                worst = std::max(worst, std::fabs(double(recorded.samples[i]) - expected));
            }
            bestError = std::min(bestError, worst);
        }
        EXPECT_LT(bestError, 0.01) << "a clean 440 Hz tone at 0.3 reaches the call application";

        rig.world.stopRecordingClient(call);
        EXPECT_TRUE(engine->stop());
        engine.reset();
    }
    PlugInSystemControl::useReal();
}

// The whole road on the world's real-time IO threads: microphone, engine,
// "Hushcaster" and the call application recording it.
TEST(NeuralPipeline, RenderCallbacksAllocateNothingWhileTheGateOpensAndCloses)
{
    PlugInSystemControl::useReal();
    EngineRig rig(AudioWorldMode::RealTime);
    std::string error;
    auto plugIn = PublishedPlugIn::load(rig.world, HUSHCASTER_DRIVER_BUNDLE, error);
    ASSERT_TRUE(plugIn) << error;
    const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
    ASSERT_TRUE(hushcaster);
    const AudioObjectID mic = rig.addMic(2, std::make_shared<MarkingTone>(0.3f));
    auto neural = buildNeural(writeModelFile(uniqueTempDir("neural-model")), 2);
    auto gated = std::make_shared<DemandGatedSuppressor>(neural, false);
    auto recording = std::make_shared<MarkingSink>();
    const AudioObjectID call = rig.world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *hushcaster,
        recording);
    auto engine = rig.engine(gated, mic, *hushcaster, std::vector<int>{0, 1});
    engine->start();
    rig.world.startRecordingClient(call);
    rig.diag->flush();

    std::optional<AllocationWatch> watch;
    watch.emplace();
    for (int flip = 0; flip < 4; ++flip) {
        std::this_thread::sleep_for(120ms);
        gated->enabled().store(flip % 2 == 0 ? 1 : 0); // opens, closes, opens, closes
    }
    std::this_thread::sleep_for(120ms);
    const long ioAllocations = watch->allocations();
    watch.reset();

    EXPECT_EQ(ioAllocations, 0);
    EXPECT_GT(recording->written.load(), 48000 / 4) << "the call application's thread was watched too";
    EXPECT_GT(engine->inputHealthyCallbackCount(), 20);
    EXPECT_GT(engine->outputHealthyCallbackCount(), 20);
    EXPECT_GT(engine->processCallCount(), 0);
    EXPECT_EQ(engine->inputProcessErrCount(), 0);
    rig.world.stopRecordingClient(call);
    EXPECT_TRUE(engine->stop());
}

} // namespace
} // namespace hushcaster
