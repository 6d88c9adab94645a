// The controller over the real engine, the HushcasterMicrophone plug-in and
// the neural suppressor (the real bridge and runtime on a writer-made
// identity model), in the stepped audio world on virtual time.

#include "ControllerRig.h"

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"
#include "hushcaster/engine/NeuralSuppressor.h"

#include "modelwriter/ModelWriter.h"
#include "platform/audio/SampleStreams.h"
#include "platform/audio/plugin/PlugInDevicePublisher.h"
#include "platform/audio/plugin/PlugInSystem.h"
#include "platform/foundation/Environment.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <set>

#include <unistd.h>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;
using platform::AudioObjectID;

std::filesystem::path freshDir(const std::string& stem)
{
    auto dir = std::filesystem::path(::testing::TempDir()) / (stem + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::string writeModel(const std::filesystem::path& dir)
{
    const auto bytes = hcx::modelwriter::writeModel(hcx::modelwriter::ModelSpec{});
    const auto path = dir / "core.hcx";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path.string();
}

// Root mean square of each 10-ms window.
std::vector<double> windowLevels(const std::vector<float>& samples)
{
    std::vector<double> levels;
    for (std::size_t at = 0; at + 480 <= samples.size(); at += 480) {
        double sum = 0;
        for (std::size_t i = at; i < at + 480; ++i)
            sum += double(samples[i]) * samples[i];
        levels.push_back(std::sqrt(sum / 480));
    }
    return levels;
}

struct AudioWorldController : ControllerRig {
    AudioWorldController()
    {
        platform::PlugInSystemControl::useManual({1, 1}, 0);
        std::string error;
        plugIn = platform::PublishedPlugIn::load(world, HUSHCASTER_DRIVER_BUNDLE, error);
        EXPECT_TRUE(plugIn) << error;
        micA = world.addDevice({.uid = "MicA", .name = "USB Microphone A", .inputBuffers = {1},
            .source = std::make_shared<platform::ToneSource>(440.0, 48000.0, 0.3f)});
        micB = world.addDevice({.uid = "MicB", .name = "USB Microphone B", .inputBuffers = {1},
            .source = std::make_shared<platform::ToneSource>(440.0, 48000.0, 0.3f)});
        defaults.seed(settings::kDidInitialLoginRegistration, true);
        defaults.seed(settings::kSelectedAECMode, std::string("off"));
        modelPath = writeModel(dir);

        AudioEngineServices engineServices;
        engineServices.diagLogger = &diag;
        engineServices.osLog = osLog;
        engineServices.environment = &env;
        engineServices.halRegistry = &registry;
        AppStateServices s = services();
        s.makeEngine = [this, factory = audioEngineFactory(engineServices)](PipelineEngineConfiguration c) {
            auto engine = factory(std::move(c));
            made.push_back(engine);
            return engine;
        };
        s.loadNeuralSuppressor = [this](std::string path, int channels)
            -> platform::Task<std::shared_ptr<NoiseSuppressor>> {
            co_return co_await NeuralSuppressor::load(std::move(path), channels, blocking);
        };
        harness.main().post([&] { state = AppState::make(true, std::move(s)); });
        harness.runUntilIdle();
        harness.runFor(400ms); // the bootstrap's first build
    }
    ~AudioWorldController()
    {
        harness.runFor(10s);
        state.reset();
        harness.runUntilIdle();
        plugIn.reset();
        platform::PlugInSystemControl::useReal();
    }

    // Audio and the controller's time move together, in 10-ms steps.
    void play(std::chrono::milliseconds d)
    {
        for (auto t = 0ms; t < d; t += 10ms) {
            world.advance(10ms);
            harness.runFor(10ms);
        }
    }
    void pin(const std::string& uid)
    {
        onMain([&] { state->setMicSelectionMode(AppState::MicSelectionMode::pinned(uid)); });
    }

    std::filesystem::path dir = freshDir("controller-audio-world");
    DiagLogger diag{DiagLogger::Options{dir / "logs", nullptr, osLog}};
    platform::MapEnvironment env;
    HALOverrideOwnershipRegistry registry;
    std::unique_ptr<platform::PublishedPlugIn> plugIn;
    AudioObjectID micA = 0, micB = 0;
    std::vector<std::weak_ptr<PipelineEngine>> made;
    std::shared_ptr<AppState> state;
};

TEST(PipelineOnTheAudioWorld, AMicrophoneChangeWhileACallRecordsRetiresTheOldEngineAndKeepsTheCallFed)
{
    AudioWorldController rig;
    const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
    ASSERT_TRUE(hushcaster);
    rig.pin("MicA");
    ASSERT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
    ASSERT_EQ(rig.made.size(), 1u);
    EXPECT_GT(rig.state->outputDelayMs(), 0.0) << "the neural suppressor's latency";
    const std::size_t unitsOfOneEngine = rig.world.liveUnitCount();

    auto recording = std::make_shared<platform::MemorySink>(48000 * 4, 1, 48000.0);
    const AudioObjectID call =
        rig.world.addRecordingClient({.pid = 4242, .bundleID = "com.example.call"}, *hushcaster, recording);
    rig.play(500ms);
    rig.world.startRecordingClient(call);
    rig.play(500ms);

    rig.world.clearUnitCalls();
    rig.pin("MicB");
    ASSERT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
    rig.play(1000ms);
    rig.world.stopRecordingClient(call);

    // The old engine: its output unit stopped before anything of its input.
    std::set<std::uint64_t> inputUnits;
    for (const auto& c : rig.world.unitCalls())
        if (c.call == platform::UnitCall::SetProperty && c.property == platform::kAudioOutputUnitProperty_EnableIO
            && c.scope == platform::kAudioUnitScope_Input && c.element == 1)
            inputUnits.insert(c.unitSerial);
    const auto calls = rig.world.unitCalls();
    const auto firstStop = std::find_if(calls.begin(), calls.end(),
        [](const platform::UnitCallRecord& c) { return c.call == platform::UnitCall::Stop; });
    ASSERT_NE(firstStop, calls.end());
    EXPECT_FALSE(inputUnits.contains(firstStop->unitSerial)) << "the output unit stops first";
    for (const auto& m : rig.messages("Pipeline"))
        EXPECT_FALSE(m.starts_with("quarantined")) << m;

    // The new engine runs on microphone B, with the cached suppressor.
    ASSERT_EQ(rig.made.size(), 2u);
    EXPECT_EQ(rig.state->audioEngine(), rig.made[1].lock());
    EXPECT_EQ(rig.state->audioEngine()->residency(), AudioEngineResidency::running);
    EXPECT_GT(rig.state->audioEngine()->outputHealthyCallbackCount(), 50u);
    EXPECT_GT(rig.state->audioEngine()->flushMetrics().processCallCount, 50) << "the neural stage ran";

    // The call heard the tone throughout, apart from one short gap.
    const auto levels = windowLevels(recording->recorded().samples);
    ASSERT_GE(levels.size(), 140u) << "the call application recorded without interruption";
    std::vector<std::size_t> silent;
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] < 0.05)
            silent.push_back(i);
    ASSERT_FALSE(silent.empty()) << "the change leaves a gap";
    EXPECT_EQ(silent.back() - silent.front() + 1, silent.size()) << "one gap only";
    EXPECT_LE(silent.size(), 10u) << "the gap lasts at most 100 ms";
    EXPECT_GE(silent.front(), 40u) << "the tone played before the change";
    // The window the tone comes back in is partly silent.
    for (std::size_t i = silent.back() + 2; i < levels.size(); ++i)
        EXPECT_NEAR(levels[i], 0.3 / std::sqrt(2.0), 0.02) << "window " << i;

    // No engine leaked: the retired one is gone with its units.
    rig.harness.runUntilIdle();
    EXPECT_TRUE(rig.made[0].expired());
    EXPECT_EQ(rig.world.liveUnitCount(), unitsOfOneEngine);
}

// The audio server restarts under a running application (the Audio pane's
// "Restart virtual mic"): it drops every listener and renumbers the devices,
// and the call application opens "Hushcaster" again by its UID. The
// pipeline is built again on the new devices at once, twice in a row, and
// the call hears the tone within a second each time.
TEST(PipelineOnTheAudioWorld, AnAudioSystemRestartRebuildsThePipelineAndTheCallHearsAgain)
{
    AudioWorldController rig;
    rig.pin("MicA");
    ASSERT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
    // The call application records "Hushcaster" as the server numbers it now.
    auto record = [&](std::int32_t pid, const std::shared_ptr<platform::MemorySink>& sink) {
        const auto hushcaster = AudioDevices::deviceID("Hushcaster_UID");
        EXPECT_TRUE(hushcaster);
        const AudioObjectID call =
            rig.world.addRecordingClient({.pid = pid, .bundleID = "com.example.call"}, hushcaster.value_or(0), sink);
        rig.world.startRecordingClient(call);
        return call;
    };
    auto first = std::make_shared<platform::MemorySink>(48000 * 2, 1, 48000.0);
    AudioObjectID call = record(4242, first);
    rig.play(1000ms);
    ASSERT_NEAR(windowLevels(first->recorded().samples).back(), 0.3 / std::sqrt(2.0), 0.02) << "the call hears the tone";

    for (int restart = 1; restart <= 2; ++restart) {
        SCOPED_TRACE(restart);
        rig.world.stopRecordingClient(call);
        rig.world.restartService();
        auto heard = std::make_shared<platform::MemorySink>(48000 * 2, 1, 48000.0);
        call = record(4242 + restart, heard);
        rig.play(1000ms);
        EXPECT_EQ(rig.made.size(), std::size_t(1 + restart)) << "a new pipeline on the renumbered devices";
        EXPECT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
        // The last half second the call recorded holds the tone.
        const auto samples = heard->recorded().samples;
        ASSERT_GE(samples.size(), 24000u);
        const auto levels = windowLevels(std::vector<float>(samples.end() - 24000, samples.end()));
        for (std::size_t i = 0; i < levels.size(); ++i)
            EXPECT_NEAR(levels[i], 0.3 / std::sqrt(2.0), 0.02) << "window " << i;
    }
    rig.world.stopRecordingClient(call);

    // The controller listens to the restarted server: a microphone plugged
    // in now shows in its device list.
    rig.world.addDevice({.uid = "MicC", .name = "USB Microphone C", .inputBuffers = {1}});
    rig.play(500ms);
    const auto& inputs = rig.state->inputDevices();
    EXPECT_TRUE(std::any_of(inputs.begin(), inputs.end(), [](const auto& d) { return d.uid == "MicC"; }));
}

} // namespace
} // namespace hushcaster
