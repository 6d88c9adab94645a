/*
 * Runs an AudioEngine's set-up against a simulated audio world and checks the outcome: the error a
 * failing step reports, the units left alive, the slice and ring sizes, and the devices a
 * voice-processing unit is bound to. The tests add devices to an EngineRig, put faults or unit
 * traits into its world, and then make the engine and drive it by start(), which throws on
 * failure, or by a residency transition, which returns the state reached. Results are read from
 * the engine's accessors, the captured logs and the world's count of live units.
 */
#include "EngineTestSupport.h"

#include "platform/audio/AudioUnits.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using namespace std::chrono_literals;

std::shared_ptr<FakeSuppressor> suppressor(int channels = 1, int optimal = 480,
    NoiseSuppressorFrameMode mode = NoiseSuppressorFrameMode::variable)
{
    auto s = std::make_shared<FakeSuppressor>();
    s->channels = channels;
    s->optimal = optimal;
    s->mode = mode;
    return s;
}

// What start() throws, or "" when it succeeds.
std::string startError(AudioEngine& engine)
{
    try {
        engine.start();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

class EngineSetupTest : public ::testing::Test {
protected:
    EngineRig rig;
};

// An engine made without one of its services stops at once, naming it,
// instead of writing into the real user's logs or settings.
TEST(EngineServicesDeathTest, EveryServiceIsRequired)
{
    // The threadsafe style runs the test binary again for the death check instead of carrying on
    // in a bare fork, where a lock held by a thread missing from the child could hang it.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* name;
        void (*clear)(AudioEngineServices&);
    };
    const Case cases[] = {
        {"diagLogger", [](AudioEngineServices& s) { s.diagLogger = nullptr; }},
        {"osLog", [](AudioEngineServices& s) { s.osLog = nullptr; }},
        {"environment", [](AudioEngineServices& s) { s.environment = nullptr; }},
        {"halRegistry", [](AudioEngineServices& s) { s.halRegistry = nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The rig and the engine are built inside the statement, so they exist in the child
        // process alone. The expected text is a regular expression matched against the child's
        // error output, hence the escaped dot, and the service name at its end ties the stop to
        // the pointer that was cleared.
        EXPECT_DEATH(
            {
                EngineRig rig;
                AudioEngineServices services = rig.services();
                c.clear(services);
                AudioEngine::make(suppressor(), rig.addMic(1, nullptr), std::nullopt, rig.addOutput(2, nullptr), false,
                    false, nullptr, services);
            },
            std::string("AudioEngine::make needs services\\.") + c.name);
    }
}

// Each failing set-up step names itself, disposes exactly the unit it was
// building, and leaves the engine for external retirement; the retirement's
// teardown disposes of whatever is left.
TEST_F(EngineSetupTest, FailuresNameTheStepAndDisposeTheUnitTheyCreated)
{
    struct Case {
        std::string name;
        int micChannels;
        int suppressorChannels;
        // nullopt asks for no channel selection. An empty vector is a selection of no channels,
        // which is refused.
        std::optional<std::vector<int>> map;
        std::function<void(AudioWorld&)> fault;
        std::string error;
        // Units still alive between the failure and the teardown: 0 while the input unit is being
        // built, 1 when the output unit cannot be built beside a finished input unit, and 2 when
        // the output's initialize fails, since that step disposes of neither.
        std::size_t liveUnitsAfterFailure;
    };
    const auto unitFault = [](UnitFault f) { return [f](AudioWorld& w) { w.injectUnitFault(f); }; };
    // The map cases pair a 2-channel microphone with a 1-channel suppressor, so valid entries are
    // 0 and 1 and the map needs exactly one. {2} and {-1} break the first rule, {0, 1} and the
    // empty map the second. Without a map the microphone's own count is compared, so 4 against 1
    // fails. An injected status comes back in the error text, which shows that the failure is the
    // injected one.
    const Case cases[] = {
        {"channel count", 4, 1, std::nullopt, nullptr, "Input has 4 ch, suppressor expects 1", 0},
        {"map outside the device", 2, 1, std::vector<int>{2}, nullptr, "Selected microphone channels are unavailable", 0},
        {"map of the wrong length", 2, 1, std::vector<int>{0, 1}, nullptr, "Selected microphone channels are unavailable", 0},
        {"empty map", 2, 1, std::vector<int>{}, nullptr, "Selected microphone channels are unavailable", 0},
        {"negative map entry", 2, 1, std::vector<int>{-1}, nullptr, "Selected microphone channels are unavailable", 0},
        {"no component", 1, 1, std::nullopt,
            [](AudioWorld& w) { w.unitTraits(kAudioUnitSubType_HALOutput).available = false; },
            "Output audio unit not available", 0},
        {"instance", 1, 1, std::nullopt, unitFault({.call = UnitCall::InstanceNew, .status = -108, .times = 1}),
            "Could not AudioComponentInstanceNew(input) (OSStatus -108)", 0},
        {"input device", 1, 1, std::nullopt,
            unitFault({.call = UnitCall::SetProperty, .property = kAudioOutputUnitProperty_CurrentDevice, .status = -10851,
                .times = 1}),
            "Could not set input CurrentDevice (OSStatus -10851)", 0},
        {"input client format", 1, 1, std::nullopt,
            unitFault({.call = UnitCall::SetProperty, .property = kAudioUnitProperty_StreamFormat, .status = -10868, .times = 1}),
            "Could not set input client format (OSStatus -10868)", 0},
        {"input initialize", 1, 1, std::nullopt, unitFault({.call = UnitCall::Initialize, .status = -10875, .times = 1}),
            "Could not AudioUnitInitialize(HAL input) (OSStatus -10875)", 1},
        {"zero slice", 1, 1, std::nullopt,
            [](AudioWorld& w) { w.unitTraits(kAudioUnitSubType_HALOutput).reportedMaximumFramesPerSlice = 0; },
            "HAL input maximum frames reported unsupported slice size 0", 0},
        {"huge slice", 1, 1, std::nullopt,
            [](AudioWorld& w) { w.unitTraits(kAudioUnitSubType_HALOutput).reportedMaximumFramesPerSlice = 70000; },
            "HAL input maximum frames reported unsupported slice size 70000", 0},
        {"output instance", 1, 1, std::nullopt,
            [](AudioWorld& w) {
                // The input unit is instantiated first. This fault carries no error status and is
                // spent on that call, so the next one, with -108, falls on the output unit. The
                // two cases below pair their faults in the same way.
                w.injectUnitFault({.call = UnitCall::InstanceNew, .times = 1});
                w.injectUnitFault({.call = UnitCall::InstanceNew, .status = -108, .times = 1});
            },
            "Could not AudioComponentInstanceNew(output) (OSStatus -108)", 1},
        {"output device", 1, 1, std::nullopt,
            [](AudioWorld& w) {
                w.injectUnitFault({.call = UnitCall::SetProperty, .property = kAudioOutputUnitProperty_CurrentDevice, .times = 1});
                w.injectUnitFault({.call = UnitCall::SetProperty, .property = kAudioOutputUnitProperty_CurrentDevice,
                    .status = -10851, .times = 1});
            },
            "Could not set output CurrentDevice (OSStatus -10851)", 1},
        {"output initialize", 1, 1, std::nullopt,
            [](AudioWorld& w) {
                w.injectUnitFault({.call = UnitCall::Initialize, .times = 1});
                w.injectUnitFault({.call = UnitCall::Initialize, .status = -10875, .times = 1});
            },
            "Could not AudioUnitInitialize(output) (OSStatus -10875)", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig local;
        const AudioObjectID mic = local.addMic(UInt32(c.micChannels), nullptr);
        const AudioObjectID out = local.addOutput(2, nullptr);
        if (c.fault)
            c.fault(local.world);
        auto engine = local.engine(suppressor(c.suppressorChannels), mic, out, c.map);
        EXPECT_EQ(startError(*engine), c.error);
        EXPECT_TRUE(engine->residencyController().requiresExternalRetirement());
        EXPECT_EQ(local.world.liveUnitCount(), c.liveUnitsAfterFailure);
        // Leftover faults are removed first, so that they cannot disturb the teardown.
        local.world.clearFaults();
        const AudioEngineTeardownProof proof = engine->teardown(false);
        // The proof has to be recorded before the last check, which expects a complete one to have
        // lifted the need for external retirement.
        engine->residencyController().recordExternalTeardown(proof);
        EXPECT_TRUE(proof.complete());
        EXPECT_EQ(local.world.liveUnitCount(), 0u);
        EXPECT_FALSE(engine->residencyController().requiresExternalRetirement());
    }
}

TEST_F(EngineSetupTest, FormatsSlicesAndRingFollowTheSuppressorAndDevices)
{
    struct Case {
        std::string name;
        int micChannels;
        std::optional<std::vector<int>> map;
        int suppressorChannels;
        int optimal;
        bool vpio;
        UInt32 outputDeviceChannels;
        int expectedInputChannels;
        UInt32 expectedSlices;
        // Ring capacity in frames. Two slices of 4096 come to 8192, and the ring holds 9600. Two
        // of 8192 plus the cushion of 520 come to 16904, and the ring grows to that.
        std::int64_t expectedRing;
    };
    // An optimal count of 480 leaves the slices at 4096, while 8192 raises them to 8192. In the
    // third case neither the 4 microphone channels nor the map entry 9 is refused, though both
    // would fail a set-up without voice processing; the engine reports one input channel.
    const Case cases[] = {
        {"mono HAL", 1, std::nullopt, 1, 480, false, 2, 1, 4096, 9600},
        {"channel 1 of a stereo mic", 2, std::vector<int>{1}, 1, 480, false, 2, 1, 4096, 9600},
        {"map ignored with voice processing", 4, std::vector<int>{9}, 1, 480, true, 2, 1, 4096, 9600},
        // The cushion (the voice-processing unit leaves the microphone at
        // 512 frames; B of 8) and both largest slices.
        {"large blocks", 1, std::nullopt, 1, 8192, true, 1, 1, 8192, 512 + 8 + 8192 + 8192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineRig local;
        const AudioObjectID mic = local.addMic(UInt32(c.micChannels), nullptr);
        const AudioObjectID out = local.addOutput(c.outputDeviceChannels, nullptr);
        auto engine = local.engine(suppressor(c.suppressorChannels, c.optimal), mic, out, c.map, c.vpio);
        // The ring and scratch pointers are dereferenced below, so the case ends here if the
        // set-up did not reach the parked state.
        ASSERT_EQ(engine->residencyController().transition(AudioEngineResidency::preparedParked),
            AudioEngineResidency::preparedParked);
        EXPECT_EQ(engine->inputChannelCount(), c.expectedInputChannels);
        EXPECT_EQ(engine->outputChannelCount(), int(c.outputDeviceChannels));
        EXPECT_EQ(engine->inputMaximumFramesPerSlice(), c.expectedSlices);
        EXPECT_EQ(engine->outputMaximumFramesPerSlice(), c.expectedSlices);
        EXPECT_EQ(engine->ringBuffer()->capacityFrames(), c.expectedRing);
        // The ring is laid out for the output device, not for the suppressor: one input channel
        // and a stereo output give a two-channel ring.
        EXPECT_EQ(engine->ringBuffer()->channelCount(), int(c.outputDeviceChannels));
        EXPECT_EQ(engine->inputScratch()->capacityFrames, int(c.expectedSlices));
        EXPECT_EQ(engine->inputReblocker(), nullptr);
        EXPECT_TRUE(engine->stop());
        EXPECT_EQ(local.world.liveUnitCount(), 0u);
    }
}

// A unit that clamps or rejects the requested slice size is logged and its
// reported value used; neither stops the set-up.
TEST_F(EngineSetupTest, ClampedOrRejectedSliceSizesAreToleratedAndLogged)
{
    const AudioObjectID mic = rig.addMic(1, nullptr);
    const AudioObjectID out = rig.addOutput(2, nullptr);
    // The unit accepts the request for 4096 frames but then reports 2048, and the report is the
    // figure the engine has to use. The smaller slices do not shrink the ring, which stays at
    // 9600.
    rig.world.unitTraits(kAudioUnitSubType_HALOutput).maximumFramesPerSliceCeiling = 2048;
    auto clamped = rig.engine(suppressor(), mic, out);
    clamped->start();
    EXPECT_EQ(clamped->inputMaximumFramesPerSlice(), 2048u);
    EXPECT_EQ(clamped->ringBuffer()->capacityFrames(), 9600);
    EXPECT_TRUE(rig.osLogged("HAL input clamped MaximumFramesPerSlice requested=4096 reported=2048"));
    EXPECT_TRUE(rig.osLogged("HAL output clamped MaximumFramesPerSlice requested=4096 reported=2048"));
    EXPECT_TRUE(clamped->stop());

    // The ceiling now lies above the 8192 frames the next engine asks for, so the injected
    // rejection is what keeps a unit from getting them.
    rig.world.unitTraits(kAudioUnitSubType_HALOutput).maximumFramesPerSliceCeiling = 65536;
    // The fault lasts for one call, and the input unit makes its request first. The input
    // therefore stays at its reported 4096 while the output is granted 8192: the two sides may end
    // up with different slice sizes.
    rig.world.injectUnitFault({.call = UnitCall::SetProperty, .property = kAudioUnitProperty_MaximumFramesPerSlice,
        .status = -10865, .times = 1});
    auto rejected = rig.engine(suppressor(1, 8192), mic, out);
    rejected->start();
    EXPECT_EQ(rejected->inputMaximumFramesPerSlice(), 4096u);
    EXPECT_EQ(rejected->outputMaximumFramesPerSlice(), 8192u);
    EXPECT_TRUE(rig.osLogged("HAL input rejected MaximumFramesPerSlice=8192 status=-10865; using reported=4096"));
    EXPECT_TRUE(rejected->stop());
}

// In exactOptimal mode the suppressor needs blocks of exactly its optimal count, which device
// callbacks do not promise, so a reblocker cuts the input into blocks of 480 frames for both
// microphone channels.
TEST_F(EngineSetupTest, ExactOptimalSuppressorGetsAReblocker)
{
    const AudioObjectID mic = rig.addMic(2, nullptr);
    const AudioObjectID out = rig.addOutput(2, nullptr);
    auto engine = rig.engine(suppressor(2, 480, NoiseSuppressorFrameMode::exactOptimal), mic, out);
    engine->residencyController().transition(AudioEngineResidency::preparedParked);
    ASSERT_NE(engine->inputReblocker(), nullptr);
    EXPECT_EQ(engine->inputReblocker()->blockFrames, 480);
    EXPECT_EQ(engine->inputReblocker()->channelCount, 2);
    EXPECT_TRUE(engine->stop());
}

TEST_F(EngineSetupTest, VoiceProcessingFallsBackOnceToTheDefaultInput)
{
    const AudioObjectID other = rig.addMic(1, nullptr, "other");
    const AudioObjectID mic = rig.addMic(1, nullptr);
    const AudioObjectID out = rig.addOutput(2, nullptr);
    rig.world.setDefaultInputDevice(other);
    // The fault hits element 1, the input side of the voice-processing unit, and lasts for one
    // call, so the second attempt does not meet it.
    rig.world.injectUnitFault({.subType = kAudioUnitSubType_VoiceProcessingIO, .call = UnitCall::SetProperty,
        .property = kAudioOutputUnitProperty_CurrentDevice, .element = 1u, .status = -10851, .times = 1});
    auto engine = rig.engine(suppressor(), mic, out, std::nullopt, true);
    engine->start();
    EXPECT_FALSE(engine->vpioBoundViaCurrentDevice());
    // On the fallback path the engine makes its microphone the system's default input and
    // remembers the device it displaced, so that stopping can put that one back.
    EXPECT_EQ(rig.world.defaultInputDevice(), mic);
    EXPECT_EQ(engine->priorDefaultInputDeviceID(), other);
    int voiceUnitsMade = 0;
    // Two instances made but two units alive in all means that the first voice-processing unit was
    // disposed of: what remains is its replacement and the output unit.
    for (const UnitCallRecord& call : rig.world.unitCalls())
        voiceUnitsMade += call.subType == kAudioUnitSubType_VoiceProcessingIO && call.call == UnitCall::InstanceNew;
    EXPECT_EQ(voiceUnitsMade, 2);
    EXPECT_EQ(rig.world.liveUnitCount(), 2u);
    EXPECT_TRUE(rig.diagLogged("VPIO per-element setup failed; falling back to default-input path"));
    EXPECT_TRUE(rig.diagLogged("VPIO bound via default-input fallback"));
    EXPECT_TRUE(rig.osLogged("VPIO per-element setup failed: Could not set VPIO per-element CurrentDevice (OSStatus -10851)"
                             " — retrying via default-input fallback"));

    // Parking would hold the default input for nothing: it tears down.
    EXPECT_EQ(engine->residencyController().transition(AudioEngineResidency::preparedParked), AudioEngineResidency::stopped);
    EXPECT_EQ(rig.world.defaultInputDevice(), other);
    EXPECT_EQ(rig.world.liveUnitCount(), 0u);
}

// A voice-processing unit has the microphone on element 1 and, on element 0, the output it takes
// as its reference. That is the system's default output, or the engine's own output when there is
// no default.
TEST_F(EngineSetupTest, VoiceProcessingBindsPerElementWithTheDefaultOutputOrTheEngineOutputAsReference)
{
    const AudioObjectID mic = rig.addMic(1, nullptr);
    const AudioObjectID out = rig.addOutput(2, nullptr);
    const AudioObjectID speakers = rig.addOutput(2, nullptr, "speakers");
    rig.world.setDefaultOutputDevice(speakers);
    // The round with a default output has to come first, because the fault injected in the second
    // round is not cleared here.
    for (const auto& [noDefaultOutput, reference] :
        std::vector<std::pair<bool, AudioObjectID>>{{false, speakers}, {true, out}}) {
        // Zero is not a valid device ID, so the engine sees a system without a default output.
        if (noDefaultOutput)
            rig.world.injectHalFault(
                {.selector = kAudioHardwarePropertyDefaultOutputDevice, .effect = HalFaultEffect::ZeroValue});
        auto engine = rig.engine(suppressor(), mic, out, std::nullopt, true);
        engine->residencyController().transition(AudioEngineResidency::preparedParked);
        EXPECT_TRUE(engine->vpioBoundViaCurrentDevice());
        AudioObjectID bound = 0;
        UInt32 size = sizeof bound;
        ASSERT_EQ(AudioUnitGetProperty(engine->inputUnit(), kAudioOutputUnitProperty_CurrentDevice, kAudioUnitScope_Global, 0,
                      &bound, &size),
            noErr);
        EXPECT_EQ(bound, reference);
        EXPECT_TRUE(rig.diagLogged("VPIO bound via per-element CurrentDevice (no default-input change)"));
        EXPECT_TRUE(engine->stop());
    }
}

} // namespace
} // namespace hushcaster
