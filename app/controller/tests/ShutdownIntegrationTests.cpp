// Shutdown over the real engine in the stepped audio world: the termination
// stop transaction tears the engine down, and what the engine changed in the
// hardware is put back only where nobody changed it since.

#include "ControllerRig.h"

#include "hushcaster/diagnostics/DiagLogger.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"

#include "platform/audio/AudioUnits.h"
#include "platform/foundation/Environment.h"

#include <filesystem>

#include <unistd.h>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;
using platform::AudioObjectID;

// The voice-processing unit cannot bind the microphone per element, so the
// engine makes the microphone the system default input while it runs.
struct RealEngineController : ControllerRig {
    RealEngineController()
    {
        virtualMic = addVirtualMic();
        mic = addInput("BuiltInMic_UID", "MacBook Pro Microphone");
        usb = addInput("USBMic_UID", "USB Microphone");
        speakers = addOutput("Speakers_UID", "MacBook Pro Speakers");
        world.setDefaultOutputDevice(speakers); // built in: the automatic echo mode uses voice processing
        world.setDefaultInputDevice(virtualMic);
        world.injectUnitFault({.subType = platform::kAudioUnitSubType_VoiceProcessingIO,
            .call = platform::UnitCall::SetProperty,
            .property = platform::kAudioOutputUnitProperty_CurrentDevice,
            .element = 1u,
            .status = -10851});
        defaults.seed(settings::kDidInitialLoginRegistration, true);
        defaults.seed(settings::kSelectedEngine, std::string("off"));
        defaults.seed(settings::kMicSelectionMode, jsonData(R"({"pinned":{"uid":"BuiltInMic_UID"}})"));

        AudioEngineServices engineServices;
        engineServices.diagLogger = &diag;
        engineServices.osLog = osLog;
        engineServices.environment = &env;
        engineServices.halRegistry = &registry;
        AppStateServices s = services();
        s.makeEngine = audioEngineFactory(engineServices);
        harness.main().post([&] { state = AppState::make(true, std::move(s)); });
        harness.runUntilIdle();
        harness.runFor(1s); // the bootstrap's first build runs
    }
    ~RealEngineController()
    {
        state.reset();
        harness.runFor(5s);
    }

    // Set before the logger, which writes there from its construction on.
    std::filesystem::path logDir = [] {
        auto dir = std::filesystem::path(::testing::TempDir()) / ("controller-shutdown-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        return dir;
    }();
    DiagLogger diag{DiagLogger::Options{logDir, nullptr, osLog}};
    platform::MapEnvironment env;
    HALOverrideOwnershipRegistry registry;
    AudioObjectID virtualMic = 0, mic = 0, usb = 0, speakers = 0;
    std::shared_ptr<AppState> state;
};

TEST(ControllerShutdown, PutsTheDefaultInputBackOnlyWhereNobodyChangedIt)
{
    struct Case {
        const char* name;
        std::function<void(RealEngineController&)> meanwhile;
        std::function<AudioObjectID(const RealEngineController&)> after;
    };
    const Case cases[] = {
        {"nobody changed it", [](auto&) {}, [](const auto& r) { return r.virtualMic; }},
        {"the user picked another input", [](auto& r) { r.world.setDefaultInputDevice(r.usb); },
            [](const auto& r) { return r.usb; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RealEngineController rig;
        ASSERT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
        ASSERT_TRUE(rig.state->audioEngine()->useVoiceProcessing());
        ASSERT_FALSE(rig.state->audioEngine()->vpioBoundViaCurrentDevice());
        ASSERT_EQ(rig.world.defaultInputDevice(), rig.mic) << "the engine took the default input";
        c.meanwhile(rig);

        rig.onMain([&] { rig.applicationNotifications.post(platform::NSApplicationWillTerminateNotification); });
        ASSERT_TRUE(rig.state->terminationStopTransaction());
        rig.harness.runFor(3s);
        const auto& engine = rig.state->terminationStopTransaction()->engine;
        EXPECT_EQ(engine->residency(), AudioEngineResidency::stopped) << "torn down with proof";
        EXPECT_EQ(rig.world.liveUnitCount(), 0u);
        EXPECT_EQ(rig.world.defaultInputDevice(), c.after(rig));
    }
}

} // namespace
} // namespace hushcaster
