// The build and commit of a generation, the suppressor cache, the
// permission prompt, and the neural gate, with fake engines on virtual time.

#include "PipelineRig.h"

#include <functional>

namespace hushcaster {
namespace {

using namespace hushcaster::testing;
using Strings = std::vector<std::string>;
using Demand = AppState::Demand;

// The key is the engine's name, then "-ch" and the channel count, so the neural engine with 2
// channels gives "neural-ch2". Other tests here look entries up by these literal strings, so a
// change of format must reach them too.
TEST(PipelineBuild, TheCacheKeyNamesTheEffectiveEngineAndTheChannelCount)
{
    EXPECT_EQ(AppState::suppressorCacheKey(AppState::Engine::neural, 2), "neural-ch2");
    EXPECT_EQ(AppState::suppressorCacheKey(AppState::Engine::off, 1), "off-ch1");
}

// Three generations run in one rig: engine 0 loads the model, engine 1 must take the cached
// suppressor, and engine 2 switches to passthrough. The checks build on each other, so their order
// matters.
TEST(PipelineBuild, ANeuralSuppressorIsLoadedOnceAndReusedWhileItsKeyHolds)
{
    PipelineRig rig;
    ASSERT_TRUE(rig.isActive(0));
    EXPECT_EQ(rig.loadedModels, Strings{*rig.modelPath});
    // 480 / 48000 of a second is 10 ms. The passthrough generation at the end of the test must
    // bring this back to 0.
    EXPECT_EQ(rig.state->outputDelayMs(), 10.0) << "480 samples at 48 kHz";
    EXPECT_TRUE(rig.state->suppressorCacheHolds("neural-ch1"));
    EXPECT_EQ(rig.engine(0).configuration.inputChannelMap, std::vector<int>{0});
    EXPECT_EQ(rig.engine(0).demandGate()->load(), 1) << "demand unknown: the neural stage runs";

    rig.request();
    ASSERT_TRUE(rig.isActive(1));
    EXPECT_EQ(rig.loadedModels.size(), 1u) << "the cached suppressor was reused";
    // This compares the pointers, not the contents: a second load of the same model would give an
    // equal suppressor but fail here.
    EXPECT_EQ(rig.engine(1).configuration.suppressor, rig.engine(0).configuration.suppressor);
    // The neural stage sits inside a gating wrapper, so the test unwraps it to reach the fake. The
    // inner static_cast is unchecked and holds only while the rig supplies FakeNeuralSuppressor.
    auto* gated = dynamic_cast<DemandGatedSuppressor*>(rig.engine(1).configuration.suppressor.get());
    ASSERT_NE(gated, nullptr);
    // A suppressor handed on to another engine must be reset, or it would carry state from the
    // earlier audio. The check asks for at least one reset and leaves the exact number open.
    EXPECT_GE(static_cast<FakeNeuralSuppressor&>(*gated->wrapped()).resets, 1);

    // Changing the engine starts a new build by itself, with no call to request(). With the engine
    // off there is no neural work, so the new gate reads 0 although the demand is still unknown.
    rig.onMain([&] { rig.state->setSelectedEngine(AppState::Engine::off); });
    ASSERT_TRUE(rig.isActive(2));
    EXPECT_EQ(rig.engine(2).demandGate()->load(), 0);
    EXPECT_NE(dynamic_cast<PassthroughSuppressor*>(rig.engine(2).configuration.suppressor.get()), nullptr);
    EXPECT_EQ(rig.state->outputDelayMs(), 0.0);
    // The one entry is still the neural one: the passthrough suppressor is neither added to the
    // cache nor pushes the model out.
    EXPECT_EQ(rig.state->suppressorCacheSize(), 1u) << "a passthrough build leaves the cache as it was";
    EXPECT_EQ(rig.loadedModels.size(), 1u);
}

// The meters must move from engine 0, which the rig has already started, to engine 1. Visibility
// is set before the request because the commit reads it to decide whether the timer runs.
TEST(PipelineBuild, TheCommitConnectsTheMetersAndStartsThemOnlyWhileThePopoverShows)
{
    for (bool visible : {false, true}) {
        SCOPED_TRACE(visible);
        PipelineRig rig;
        rig.onMain([&] { rig.state->levelMonitor()->setPopoverVisible(visible); });
        rig.request();
        ASSERT_TRUE(rig.isActive(1));
        EXPECT_EQ(rig.state->levelMonitor()->engine(), rig.engines.made[1]);
        EXPECT_EQ(rig.state->levelMonitor()->isTimerRunning(), visible);
    }
}

// With two channels the map becomes {0, 1} and the key ends in "ch2", so a suppressor made for one
// channel is not found for a two-channel microphone.
TEST(PipelineBuild, ATwoChannelMicrophoneKeysTheCacheByItsChannelMap)
{
    PipelineRig rig(true, 2);
    ASSERT_TRUE(rig.isActive(0));
    EXPECT_EQ(rig.engine(0).configuration.inputChannelMap, (std::vector<int>{0, 1}));
    EXPECT_TRUE(rig.state->suppressorCacheHolds("neural-ch2"));
    EXPECT_EQ(rig.state->suppressorCacheSize(), 1u);
}

TEST(PipelineBuild, AMissingModelPublishesTheLoadErrorAndAPassthroughPipelineStillStarts)
{
    // Passing false leaves the rig without a running pipeline, so the model path can be cleared
    // before anything has been loaded or cached.
    PipelineRig rig(false);
    rig.modelPath.reset();
    rig.chooseMicrophone();
    EXPECT_EQ(rig.state->status(),
        AppState::Status::error(
            NoiseSuppressorError::errorDescription(NoiseSuppressorError::modelLoadFailed{"bundled DSP payload", -1})));
    // The load fails before an engine is made, so there is nothing to tear down.
    EXPECT_EQ(rig.madeEngines(), 0u);

    // The model path is still empty here. Passthrough needs no model, so switching the engine is
    // enough to replace the error with a running pipeline.
    rig.onMain([&] { rig.state->setSelectedEngine(AppState::Engine::off); });
    EXPECT_TRUE(rig.isActive(0));
    EXPECT_EQ(rig.state->status(), AppState::Status::running());
}

TEST(PipelineBuild, ANewRequestDuringTheModelLoadStopsTheBuildSilently)
{
    PipelineRig rig(false);
    rig.blocking.hold();
    rig.chooseMicrophone();
    ASSERT_EQ(rig.blocking.parked(), 1u) << "the model load is under way";
    // The second request arrives while the first build is still parked in its load. Once released,
    // the first build finds that it has been superseded and gives up, so engine 0 belongs to the
    // second request.
    rig.onMainOnly([&] { rig.state->reconfigurePipeline(false); });
    rig.blocking.release();
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.madeEngines(), 1u) << "the first build stopped before making an engine";
    EXPECT_TRUE(rig.isActive(0));
    EXPECT_EQ(rig.state->status(), AppState::Status::running());
    EXPECT_TRUE(rig.notifications.requests.empty()) << "no error was shown";
}

// Muted while the model loads: the engine, built for the old mute, starts
// muted, so a call never hears the microphone.
TEST(PipelineBuild, AMuteDuringTheModelLoadHoldsFromTheEnginesStart)
{
    PipelineRig rig(false);
    rig.blocking.hold();
    rig.chooseMicrophone();
    ASSERT_EQ(rig.blocking.parked(), 1u) << "the model load is under way";
    rig.onMain([&] { rig.state->setIsMuted(true); });
    rig.blocking.release();
    rig.harness.runUntilIdle();
    ASSERT_TRUE(rig.isActive(0));
    // The two checks belong together: the configuration still carries the old unmuted value, while
    // muteAtStart shows that the new mute had reached the engine by the time it started. Checking
    // the configuration alone would miss that.
    EXPECT_FALSE(rig.engine(0).configuration.muted);
    EXPECT_EQ(rig.engine(0).muteAtStart, 1u);
}

// Voice processing that binds the microphone itself leaves the default
// input free: the commit puts the virtual microphone there at once.
TEST(PipelineBuild, TheCommitEnforcesTheDefaultInputItsEngineAllows)
{
    PipelineRig rig(false);
    // This is set before any engine exists, so that the engine made after the microphone is chosen
    // already reports its own binding.
    rig.engines.vpioBound = true;
    rig.onMain([&] {
        rig.state->setSelectedAEC(AppState::AECMode::voiceProcessing);
        rig.state->setEnforceMic(true);
    });
    EXPECT_EQ(rig.state->inputEnforcer(), nullptr) << "no engine yet: voice processing may use the default input";
    rig.chooseMicrophone();
    ASSERT_TRUE(rig.isActive(0));
    // The ASSERT stops the test on null, since the next line dereferences the enforcer.
    ASSERT_NE(rig.state->inputEnforcer(), nullptr);
    EXPECT_EQ(rig.state->inputEnforcer()->targetUID(), "Hushcaster_UID");
}

TEST(PipelineBuild, AFailedStartRetiresTheEngineBeforeShowingTheError)
{
    PipelineRig rig;
    // Engine 1 is made but its start is held back, which leaves room to plant startError before
    // the start runs.
    rig.requestWithStartHeld();
    ASSERT_EQ(rig.madeEngines(), 2u);
    const AudioEngineError error(AudioEngineError::outputAudioUnitUnavailable{});
    rig.engine(1).startError = error;
    rig.blocking.release();
    rig.harness.runUntilIdle();
    EXPECT_EQ(rig.state->status(), AppState::Status::error(error.what()));
    EXPECT_EQ(rig.state->pendingAudioEngine(), nullptr);
    // Engine 0 was active before this request, yet it does not come back as a fallback: after a
    // failed start there is neither a pending nor an active engine.
    EXPECT_EQ(rig.state->audioEngine(), nullptr);
    // The order is part of the contract: metrics are flushed while the engine still has them, the
    // output unit stops before the teardown, and the teardown's result is recorded last.
    EXPECT_EQ(rig.engine(1).calls(),
        (Strings{"start", "flushMetrics", "stopOutputUnit", "teardown(true)", "recordExternalTeardown(complete)"}));
}

TEST(PipelineBuild, PermissionAskedAtTheFirstBuildDecidesTheStatus)
{
    for (bool granted : {true, false}) {
        SCOPED_TRACE(granted);
        PipelineRig rig(false);
        rig.authorization.status = platform::AVAuthorizationStatus::notDetermined;
        rig.chooseMicrophone();
        EXPECT_EQ(rig.state->status(), AppState::Status::requestingPermission());
        // The start deadline keeps running while the prompt is open, so after 20 s of virtual time
        // the warning shows. Either answer must clear it again.
        rig.harness.runFor(20s);
        EXPECT_EQ(rig.state->pipelineStartWarning(), kStartWarning);
        rig.authorization.answer(granted);
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.state->status(),
            granted ? AppState::Status::running()
                    : AppState::Status::error("Microphone access denied — enable it in System Settings → Privacy & "
                                              "Security → Microphone."));
        EXPECT_EQ(rig.state->pipelineStartWarning(), std::nullopt);
    }
}

// Both cases fail before an engine is made. The permission test shows that the warning appears
// within 20 s if the deadline is left running, so its absence after the same wait proves the
// cancellation.
TEST(PipelineBuild, FailedChecksPublishTheirErrorAndCancelTheDeadline)
{
    struct Case {
        const char* name;
        std::function<void(PipelineRig&)> arrange;
        std::string message;
    };
    const Case cases[] = {
        {"permission denied", [](PipelineRig& r) { r.authorization.status = platform::AVAuthorizationStatus::denied; },
            "Microphone access denied — enable it in System Settings → Privacy & Security → Microphone."},
        {"a loop-back device as the only microphone",
            [](PipelineRig& r) {
                // Only the loop-back input is left, and the expected error shows that it does not
                // count as a physical microphone.
                r.world.removeDevice(r.mic);
                r.addInput("Cable", "VB-Cable Input");
            },
            "No physical microphone is available. Connect a microphone and refresh devices."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig(false);
        c.arrange(rig);
        // The device list is refreshed first, so that the request is judged against the devices
        // that arrange left behind.
        rig.onMain([&] {
            rig.state->refreshInputDevices();
            rig.state->reconfigurePipeline(false);
        });
        EXPECT_EQ(rig.state->status(), AppState::Status::error(c.message));
        rig.harness.runFor(20s);
        EXPECT_EQ(rig.state->pipelineStartWarning(), std::nullopt);
        EXPECT_EQ(rig.madeEngines(), 0u);
    }
}

// ---- the neural gate ---------------------------------------------------------------------

TEST(NeuralGate, FollowsTheDemandWithoutRebuilding)
{
    // The reference to engine 0 is used to the end, which works because no step here may build
    // another engine. The gate reads 1 for unknown or active demand and 0 for inactive.
    PipelineRig rig;
    FakePipelineEngine& engine = rig.engine(0);
    ASSERT_EQ(engine.demandGate()->load(), 1);
    // Clearing the log drops the lines from the start, so the exact list below covers just the two
    // inactive calls.
    rig.lines.clear();
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
    EXPECT_EQ(engine.demandGate()->load(), 0);
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
    EXPECT_EQ(rig.messages("Pipeline"),
        (Strings{"neuralProcessing=false activation=automatic demand=inactive",
            "pipeline parked: nobody records the virtual mic, no voice test, no meters shown"}))
        << "a repeated demand logs nothing";
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::active); });
    EXPECT_EQ(engine.demandGate()->load(), 1);

    // Always-on is set before the demand drops, so the gate stays at 1 where the same demand
    // closed it earlier.
    rig.onMain([&] {
        rig.state->setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn);
        rig.state->handleVirtualMicDemand(Demand::inactive);
    });
    EXPECT_EQ(engine.demandGate()->load(), 1) << "always on: the demand does not matter";
    // Turning denoising off outranks always-on: the gate closes although the mode has not changed.
    rig.onMain([&] { rig.state->setIsDenoising(false); });
    EXPECT_EQ(engine.demandGate()->load(), 0);
    EXPECT_EQ(rig.madeEngines(), 1u) << "the gate flips, the pipeline stays";
    EXPECT_TRUE(rig.isActive(0));
}

// ---- parking the path while nobody hears it ------------------------------------------------

using Residency = AudioEngineResidency;

TEST(Parking, NobodyListeningParksTheEngineAndEachNeedStartsItAgainAtOnce)
{
    struct Need {
        const char* name;
        // takeBack must undo give completely and leave the demand inactive, or the second park
        // would never come. For the unknown demand that means going to inactive, not back to an
        // earlier state.
        std::function<void(AppState&)> give, takeBack;
    };
    const std::vector<Need> needs{
        {"a recorder of the virtual microphone", [](AppState& s) { s.handleVirtualMicDemand(Demand::active); },
            [](AppState& s) { s.handleVirtualMicDemand(Demand::inactive); }},
        {"a demand not yet known (after a wake)", [](AppState& s) { s.handleVirtualMicDemand(Demand::unknown); },
            [](AppState& s) { s.handleVirtualMicDemand(Demand::inactive); }},
        {"the popover's meters", [](AppState& s) { s.levelMonitor()->setPopoverVisible(true); },
            [](AppState& s) { s.levelMonitor()->setPopoverVisible(false); }},
        {"always-on processing",
            [](AppState& s) { s.setProcessingActivationMode(AppState::ProcessingActivationMode::alwaysOn); },
            [](AppState& s) { s.setProcessingActivationMode(AppState::ProcessingActivationMode::automatic); }},
    };
    for (const Need& need : needs) {
        SCOPED_TRACE(need.name);
        PipelineRig rig;
        FakePipelineEngine& engine = rig.engine(0);
        ASSERT_EQ(engine.residency(), Residency::running) << "demand unknown at start: the path runs";
        rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
        EXPECT_EQ(engine.residency(), Residency::preparedParked);
        EXPECT_FALSE(rig.state->watchdogRunning()) << "a parked engine is no dead one";
        EXPECT_EQ(rig.state->status(), AppState::Status::running());

        rig.onMain([&] { need.give(*rig.state); });
        EXPECT_EQ(engine.residency(), Residency::running);
        EXPECT_TRUE(rig.state->watchdogRunning());
        rig.onMain([&] { need.takeBack(*rig.state); });
        EXPECT_EQ(engine.residency(), Residency::preparedParked);
        // Two parks with one resume between them give two flushes, each directly before its park.
        // The resume itself flushes nothing.
        EXPECT_EQ(engine.calls(), (Strings{"start", "flushMetrics", "park", "resume", "flushMetrics", "park"}))
            << "the counters are flushed before parking clears them";
        EXPECT_EQ(rig.madeEngines(), 1u) << "parked and started again, never rebuilt";
        EXPECT_EQ(rig.pipelineLines("pipeline resumed").size(), 1u);
    }
}

// Parking clears the engine's counters: what it counted since its last
// metrics line (a call's last seconds) is logged as it parks, critical when
// the call lost audio there; a window that counted nothing is not logged.
TEST(Parking, TheSecondsSinceTheLastMetricsLineAreLoggedAsTheEngineParks)
{
    struct Case {
        const char* name;
        PipelineEngine::MetricsSnapshot metrics;
        std::string line; // its beginning; empty: no line
        bool critical;
    };
    // In the first case 480 of 96000 frames is 0.50%, and that underrun makes the line critical.
    // The second case has two slow input callbacks but no lost frames, so it is logged without
    // being critical.
    const Case cases[] = {
        {"a call's last seconds, one block lost", {.inputFrames = 96000, .outputFrames = 96000, .ringUnderrunFrames = 480},
            "audio-parked in=96000 out=96000 underrun=480(0.50%) overrun=0(0.00%)", true},
        {"a clean tail", {.inputFrames = 4800, .outputFrames = 4800, .slowInputCallbacks = 2},
            "audio-parked in=4800 out=4800 underrun=0(0.00%)", false},
        {"nothing counted", {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PipelineRig rig;
        FakePipelineEngine& engine = rig.engine(0);
        // The counters are planted before the demand drops, because the flush reads them on the
        // way to parking.
        engine.metrics = c.metrics;
        rig.lines.clear();
        rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
        ASSERT_EQ(engine.residency(), Residency::preparedParked);
        std::vector<LogLine> parked;
        for (const auto& l : rig.lines)
            if (l.message.starts_with("audio-"))
                parked.push_back(l);
        if (c.line.empty()) {
            EXPECT_TRUE(parked.empty());
            // The case ends here, since the checks below index parked[0], which does not exist
            // when nothing was logged.
            continue;
        }
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_TRUE(parked[0].message.starts_with(c.line)) << parked[0].message;
        EXPECT_EQ(parked[0].category, "Audio");
        EXPECT_EQ(parked[0].critical, c.critical);
    }
}

// The new engine is still started and committed in full, even though nobody listens, and parks
// only afterwards. Hence "start" comes first in its calls, and no "resume" follows.
TEST(Parking, ANewGenerationThatNobodyNeedsParksOnceCommitted)
{
    PipelineRig rig;
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
    rig.request();
    ASSERT_EQ(rig.madeEngines(), 2u);
    ASSERT_TRUE(rig.isActive(1));
    EXPECT_EQ(rig.engine(1).calls(), (Strings{"start", "flushMetrics", "park"}));
    EXPECT_FALSE(rig.state->watchdogRunning());
}

TEST(Parking, AnEngineThatCannotParkOrStartAgainIsRebuilt)
{
    for (const bool failParking : {true, false}) {
        SCOPED_TRACE(failParking ? "park fails" : "start fails");
        PipelineRig rig;
        FakePipelineEngine& engine = rig.engine(0);
        if (failParking)
            engine.parkError = AudioEngineError(AudioEngineError::deviceAssignmentFailed{-50, "AudioOutputUnitStop(input)"});
        // With parkError set, this call fails and triggers the rebuild. In the other case it parks
        // the engine normally, which the resume failure needs as its starting point.
        rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
        if (!failParking) {
            engine.resumeError = AudioEngineError(AudioEngineError::deviceAssignmentFailed{-50, "AudioOutputUnitStart(output)"});
            rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::active); });
        }
        rig.harness.runUntilIdle();
        EXPECT_EQ(rig.pipelineLines(failParking ? "pipeline could not be parked" : "pipeline could not be resumed")
                      .size(),
            1u);
        ASSERT_EQ(rig.madeEngines(), 2u);
        EXPECT_TRUE(rig.isActive(1));
        EXPECT_EQ(rig.state->status(), AppState::Status::running());
        // The replacement follows the demand that stands at that time: still inactive after a
        // failed park, so it parks, but active after a failed resume, so it runs.
        EXPECT_EQ(rig.engine(1).residency(), failParking ? Residency::preparedParked : Residency::running);
    }
}

// vpioBound keeps its default here, unlike in the default-input test above, so the engine is one
// that holds the default input. Inactive demand alone must not park such an engine.
TEST(Parking, AVoiceProcessingEngineHoldingTheDefaultInputKeepsRunning)
{
    PipelineRig rig(false);
    rig.onMain([&] { rig.state->setSelectedAEC(AppState::AECMode::voiceProcessing); });
    rig.chooseMicrophone();
    rig.harness.runFor(1s);
    // back() takes the newest engine, so the test does not depend on how many were made on the
    // way.
    auto& engine = *rig.engines.made.back();
    ASSERT_TRUE(engine.useVoiceProcessing());
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
    EXPECT_EQ(engine.residency(), Residency::running) << "parking it would tear it down";
}

TEST(NeuralGate, TheMicrophoneIsIdleOnlyWhileNobodyUsesIt)
{
    PipelineRig rig(false);
    // The demand is already inactive before the build, so the start is all that can make the
    // microphone busy. Once the pipeline is up, the same demand counts as idle, until a recorder
    // appears.
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::inactive); });
    rig.blocking.hold();
    rig.chooseMicrophone();
    EXPECT_EQ(rig.state->status(), AppState::Status::starting());
    EXPECT_FALSE(rig.state->isMicrophoneIdle()) << "starting counts as busy";
    rig.blocking.release();
    rig.harness.runUntilIdle();
    EXPECT_TRUE(rig.state->isMicrophoneIdle());
    rig.onMain([&] { rig.state->handleVirtualMicDemand(Demand::active); });
    EXPECT_FALSE(rig.state->isMicrophoneIdle());
}

} // namespace
} // namespace hushcaster
