// System events, the watchdog, the voice-processing probe and the metrics
// flush, each on virtual time with fake engines.

#include "PipelineRig.h"
#include "ScenarioRig.h"

namespace hushcaster {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;
using Demand = VirtualMicDemandReducer::Demand;

// Returns the matching messages of every category in log order, counted from the last time the
// lines were cleared. Comparing the result with a full list therefore also proves that nothing
// else with that prefix was logged.
Strings startingWith(const Scenario& s, std::string_view prefix)
{
    Strings out;
    for (const auto& l : s.lines)
        if (l.message.starts_with(prefix))
            out.push_back(l.message);
    return out;
}

// ---- system events ---------------------------------------------------------------------

TEST(SystemEvents, RouteChangesReconfigureOnce300MillisecondsAfterTheLast)
{
    Scenario s;
    auto headphones = s.addOutput("Headphones_UID", "USB Headphones", platform::kAudioDeviceTransportTypeUSB);
    auto display = s.addOutput("Display_UID", "LG UltraFine", platform::fourcc("dprt"));
    s.launch();
    s.harness.runFor(1s);
    // Baseline taken after launch has settled; the checks below count reconfigurations relative to
    // it.
    const auto before = s.reconfigureLines().size();
    // The changes come 100 ms apart, so each falls inside the 300 ms wait of the one before and
    // starts it again. The last one returns to the speakers, which is still a change of its own.
    for (platform::AudioObjectID device : {headphones, display, s.speakers}) {
        s.onMain([&] { s.world.setDefaultOutputDevice(device); });
        s.harness.runFor(100ms);
    }
    EXPECT_EQ(startingWith(s, "default output changed"),
        (Strings{"default output changed \u2192 USB Headphones; reconfiguring AEC reference route",
            "default output changed \u2192 LG UltraFine; reconfiguring AEC reference route",
            "default output changed \u2192 MacBook Pro Speakers; reconfiguring AEC reference route"}));
    // The loop already ran 100 ms after the last change: 100 + 199 = 299 ms, one short of the
    // limit. The next millisecond brings the single rebuild.
    s.harness.runFor(199ms); // 0.299 s after the last change
    EXPECT_EQ(s.reconfigureLines().size(), before);
    s.harness.runFor(1ms);
    EXPECT_EQ(s.reconfigureLines().size(), before + 1);

    // The same device notified again: nothing.
    const platform::AudioObjectPropertyAddress dOut{platform::kAudioHardwarePropertyDefaultOutputDevice,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    // Notifies without changing the device. The comparison with the last known default output must
    // stop this one, or each repeated notice from the system would cut the audio.
    s.onMain([&] { s.world.notify(platform::kAudioObjectSystemObject, {dOut}); });
    s.harness.runFor(1s);
    EXPECT_EQ(startingWith(s, "default output changed").size(), 3u);
    EXPECT_EQ(s.reconfigureLines().size(), before + 1);
}

// Same change as above with echo cancellation off. The output then serves as no reference, so
// there is neither a log line nor a rebuild.
TEST(SystemEvents, WithoutEchoCancellationTheRouteDoesNotMatter)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    auto headphones = s.addOutput("Headphones_UID", "USB Headphones", platform::kAudioDeviceTransportTypeUSB);
    s.launch();
    s.harness.runFor(1s);
    const auto before = s.reconfigureLines().size();
    s.onMain([&] { s.world.setDefaultOutputDevice(headphones); });
    s.harness.runFor(1s);
    EXPECT_TRUE(startingWith(s, "default output changed").empty());
    EXPECT_EQ(s.reconfigureLines().size(), before);
}

TEST(SystemEvents, ADeviceListChangeLogsOnlyACaptureChange)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    // Ranks a microphone that is not connected yet, so the built-in one is in use until the USB
    // one appears.
    s.defaults.seed(settings::kMicTierList, jsonData(R"([{"uid":"USBMic_UID","name":"USB Microphone"}])"));
    auto spare = s.addOutput("Spare_UID", "Spare Speakers");
    s.launch();
    s.harness.runFor(1s);
    const auto before = s.reconfigureLines().size();
    // The device list changes, but neither the capture microphone nor the output in use does, so
    // the call is not interrupted.
    s.onMain([&] { s.world.removeDevice(spare); }); // not in use
    s.harness.runFor(1s);
    EXPECT_TRUE(startingWith(s, "device-list change").empty());
    EXPECT_EQ(s.reconfigureLines().size(), before);

    s.onMain([&] { s.addInput("USBMic_UID", "USB Microphone"); }); // ranks first in the tier list
    s.harness.runFor(1s);
    EXPECT_EQ(startingWith(s, "device-list change"),
        Strings{"device-list change \u2192 capture mic BuiltInMic_UID \u2192 USBMic_UID"});
    // One rebuild, not two: the device-list handler only logs the change, and the rebuild comes
    // from the observer of the capture microphone.
    EXPECT_EQ(s.reconfigureLines().size(), before + 1) << "rebuilt by the capture microphone's observer";
}

// The devices the pipeline runs on made anew under their UIDs (their
// driver, or the audio server that publishes them, started again): the
// device-list change lists them under other ids. The pipeline runs again on
// the new ids, also when a rebuild was starting on the old ones and that
// start failed; a start that failed is tried again at the next change; a
// change that leaves the pipeline's devices as they were rebuilds nothing (a
// rebuild cuts the call).
TEST(SystemEvents, ThePipelineFollowsItsDevicesToNewIDs)
{
    using Rig = PipelineRig;
    auto request = [](Rig& r) { r.state->reconfigurePipeline(false); };
    // The service restart gives the devices new ids, so the rig's two ids are looked up again by
    // UID. The final checks compare the engine with them; a device that is missing would read as
    // 0.
    auto restart = [](Rig& r) {
        r.world.restartService();
        r.product = r.world.deviceID("Hushcaster_UID").value_or(0);
        r.mic = r.world.deviceID("Mic").value_or(0);
    };
    // Same UIDs and names, new ids, without a restart of the service.
    auto makeAnew = [](Rig& r) {
        r.world.removeDevice(r.product);
        r.world.removeDevice(r.mic);
        r.product = r.addVirtualMic();
        r.mic = r.addInput("Mic", "MacBook Pro Microphone");
    };
    auto addSpare = [](Rig& r) { r.addOutput("Spare", "Spare Speakers"); };
    // What a start reports when it was given an id that no longer exists.
    const AudioEngineError staleDevice(AudioEngineError::deviceAssignmentFailed{
        platform::kAudioHardwareBadDeviceError, "kAudioOutputUnitProperty_CurrentDevice(output)"});
    // A failure that has nothing to do with ids. It shows that a retry depends on the failed
    // start, not on the kind of error.
    const AudioEngineError busy(AudioEngineError::audioUnitUnavailable{"AudioOutputUnitStart(output)"});
    struct Case {
        const char* name;
        // A rebuild (none: the running engine) whose start fails with
        // startError, while the device list changes or before it does.
        std::function<void(Rig&)> rebuild;
        std::optional<AudioEngineError> startError;
        // True: the devices change while the start is parked, and it fails afterwards. False: a
        // start fails first and the change comes later, or there is no rebuild at all.
        bool changeWhileStartWaits;
        std::function<void(Rig&)> change;
        // Engines made beyond the one that was running. 2 means the rebuild whose start failed
        // plus its successor, 1 the successor alone, and 0 that the running engine was left in
        // place.
        std::size_t enginesAfterwards;
    };
    const Case cases[] = {
        {"made anew under the running engine", {}, {}, false, makeAnew, 1},
        {"made anew while a rebuild starts on the old ids", request, staleDevice, true, makeAnew, 2},
        {"made anew again while the audio-system restart's rebuild starts", restart, staleDevice, true, makeAnew, 2},
        {"a failed start is tried again at the next change", request, busy, false, addSpare, 2},
        {"an unrelated change under the running engine", {}, {}, false, addSpare, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.harness.runFor(1s); // past the start-up's own rebuild
        const std::size_t before = rig.madeEngines();
        ASSERT_TRUE(rig.isActive(before - 1));
        if (c.rebuild) {
            // One hold parks two steps in turn: the old engine's output stop, which is let through
            // below, and then the new engine's start.
            rig.blocking.hold();
            rig.onMain([&] { c.rebuild(rig); });
            rig.harness.runFor(400ms); // a restart's rebuild follows 0.3 s after it
            rig.blocking.releaseOne(); // the old engine's output stop
            rig.harness.runUntilIdle();
            ASSERT_EQ(rig.madeEngines(), before + 1);
            // An empty call log proves that the start has not begun, so the error set next is in
            // time for it.
            ASSERT_TRUE(rig.engine(before).calls().empty()) << "its start waits";
            rig.engine(before).startError = c.startError;
            // In this row the failure must have been published before the devices change, as the
            // change is what has to trigger the new attempt.
            if (!c.changeWhileStartWaits) {
                rig.blocking.release();
                rig.harness.runFor(2s);
                ASSERT_TRUE(rig.state->status().isError());
            }
        }
        rig.onMain([&] { c.change(rig); });
        // Where a start is parked, it fails now, with the device change already known. The
        // controller has to combine the two and build once more on the new ids.
        rig.blocking.release();
        rig.harness.runFor(2s);

        EXPECT_EQ(rig.madeEngines(), before + c.enginesAfterwards);
        // The cast yields null for a missing engine too, so the ASSERT below covers both that and
        // an unexpected type.
        const auto* active = dynamic_cast<const FakePipelineEngine*>(rig.state->audioEngine().get());
        ASSERT_NE(active, nullptr);
        EXPECT_EQ(rig.state->status(), AppState::Status::running()) << rig.state->status().message();
        EXPECT_EQ(active->residency(), AudioEngineResidency::running);
        // Being in the running state is not enough: an engine still configured with the old ids
        // would pass the checks above.
        EXPECT_EQ(active->configuration.inputDeviceID, rig.mic);
        EXPECT_EQ(active->configuration.outputDeviceID, rig.product);
    }
}

TEST(SystemEvents, TheDefaultInputPolicyDuringCalls)
{
    struct Case {
        const char* name;
        bool enforce;
        bool removeMic;
        Strings lines;
        // Tells whether the virtual microphone is still the system's default input after the call
        // was reported.
        bool defaultIsVirtual; // during the call
    };
    // In the first row the default input is the real microphone from the start, so publishing the
    // call changes nothing. In the second, enforcement had set the virtual microphone, and without
    // a real one there is nothing to switch to, so it stays.
    const Case cases[] = {
        {"enforcement off: the call is published only", false, false,
            {"telephony call detected \u2014 yielding default input to the real mic for the call"}, false},
        {"no real microphone to yield to", true, true,
            {"telephony call detected \u2014 yielding default input to the real mic for the call",
                "telephony yield skipped \u2014 no real capture mic resolved"},
            true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
        s.defaults.seed(settings::kEnforceMic, c.enforce);
        s.launch();
        s.harness.runFor(1s);
        if (c.removeMic)
            s.onMain([&] { s.world.removeDevice(s.mic); });
        // Launch logs under the same category; the comparison below wants the lines of the call
        // alone.
        s.lines.clear();
        // The second report equals the current state and must add no line, hence a single
        // "detected" in both rows.
        s.onMain([&] {
            s.state->handleTelephonyChange(true);
            s.state->handleTelephonyChange(true); // reported twice: handled once
        });
        EXPECT_TRUE(s.state->telephonyCallActive());
        EXPECT_EQ(s.messages("Pipeline"), c.lines);
        EXPECT_EQ(s.world.defaultInputDevice() == s.virtualMic, c.defaultIsVirtual);
    }
}

TEST(SystemEvents, EnforcementWaitsForAVoiceProcessingUnitBoundPerElement)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("voiceProcessing"));
    s.defaults.seed(settings::kEnforceMic, true);
    s.launch();
    s.harness.runFor(1s);
    // The engine has to be running at this point: the missing enforcer is then due to how the
    // voice-processing unit is bound and not to an absent engine.
    ASSERT_TRUE(s.active());
    EXPECT_EQ(s.state->inputEnforcer(), nullptr) << "bound through the default input: pinning would loop";
    EXPECT_EQ(s.world.defaultInputDevice(), s.mic);
    // Changes what the engine reports about its binding, after which enforcement is asked for by
    // hand. With the unit bound to its devices directly, pinning the default input no longer
    // changes what it captures.
    s.active()->vpioBound = true;
    s.onMain([&] { s.state->enforceDefaultInput(); });
    EXPECT_NE(s.state->inputEnforcer(), nullptr);
    EXPECT_EQ(s.world.defaultInputDevice(), s.virtualMic);
}

TEST(SystemEvents, APassiveStateInstallsNothing)
{
    Scenario s;
    s.state = s.make(false);
    // A minute of virtual time gives a timer installed by mistake the chance to fire before the
    // checks.
    s.harness.runFor(60s);
    EXPECT_FALSE(s.state->isConfigured());
    EXPECT_TRUE(s.hotKeys.calls().empty());
    EXPECT_EQ(s.applicationNotifications.observerCount(platform::NSApplicationWillTerminateNotification), 0u);
    EXPECT_EQ(s.workspaceNotifications.observerCount(platform::NSWorkspaceWillSleepNotification), 0u);
    EXPECT_EQ(s.state->telephonyMonitor(), nullptr);
    EXPECT_EQ(s.state->virtualMicDemandMonitor(), nullptr);
    // Even a direct request is ignored: no reconfigure line and, by the next check, no log line at
    // all.
    s.onMain([&] { s.state->reconfigurePipeline(false); });
    EXPECT_TRUE(s.reconfigureLines().empty());
    EXPECT_TRUE(s.lines.empty());
}

// ---- the watchdog ----------------------------------------------------------------------

TEST(Watchdog, BothUnitsSilentPauseThirtyTicksThenTheSystemIsDeclaredDead)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    // A recording call keeps the engine running. Without one it would be parked, and silent units
    // would be expected, as the next test shows.
    s.addRecordingCall();
    s.launch();
    s.harness.runFor(1s);
    // Kept to prove below that the verdict led to a different engine.
    const auto first = s.engines.made.back();
    // Stops the callback counters of both units. The watchdog takes that for a global pause first,
    // since sleep looks the same, and holds back for 30 ticks before it gives a verdict.
    s.inputRuns = s.outputRuns = false;
    const std::string verdict = "RT input watchdog: no callbacks on EITHER unit for 30 consecutive awake ticks \u2014 "
                                "audio system dead (coreaudiod hung?). Reconfiguring pipeline.";
    // The result is the virtual time that passed until the line appeared, which bounds the verdict
    // from both sides: not before the 30 ticks are over, and not much later.
    const auto took = s.runUntilLine(verdict);
    EXPECT_GE(took, 66s);
    EXPECT_LE(took, 68s);
    EXPECT_EQ(startingWith(s, "RT input watchdog hold"),
        Strings{"RT input watchdog hold: globalPause (healthy frozen, raw frozen, output frozen)"})
        << "a long hold is logged once";
    s.harness.runFor(1s);
    EXPECT_NE(s.state->audioEngine(), first);
    // The dead engine goes through quarantine instead of holding up its replacement with a
    // teardown that may hang.
    EXPECT_EQ(s.count("quarantined output-silent engine"), 1u) << "retired as a wedged input";
}

TEST(Watchdog, APipelineParkedWhileNobodyRecordsIsNeverTakenForADeadOne)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    s.launch();
    // Several times longer than the 66 to 68 s after which the test above declares the audio
    // system dead.
    s.harness.runFor(300s);
    EXPECT_EQ(s.count("RT input watchdog"), 0u);
    // A single engine in all this time: the parked one was kept and not rebuilt.
    ASSERT_EQ(s.engines.made.size(), 1u);
    EXPECT_EQ(s.active()->residency(), AudioEngineResidency::preparedParked);
    s.addRecordingCall();
    s.harness.runFor(100ms);
    // Nobody waits for a tick here; 100 ms after the call begins the same engine runs again.
    EXPECT_EQ(s.active()->residency(), AudioEngineResidency::running) << "the call's start is heard at once";
    EXPECT_TRUE(s.state->watchdogRunning());
    // Freezing the input after the restart shows that the watchdog resumed its work: parking must
    // not leave it suspended.
    s.inputRuns = false;
    s.runUntilLine("RT input watchdog: thread stuck", 1, 10s);
}

TEST(Watchdog, AFrozenOutputRebuildsWithoutTheWedgedRetirement)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    s.launch();
    s.harness.runFor(1s);
    // The input keeps delivering, which rules out a pause of the whole system and places the fault
    // in the output alone.
    s.outputRuns = false;
    s.runUntilLine("RT output watchdog: input healthy but virtual-output callback frozen for 6s. Reconfiguring "
                   "pipeline.");
    s.harness.runFor(1s);
    // The input thread still answers, so the engine can be torn down in the ordinary way; the
    // quarantine belongs to the wedged input.
    EXPECT_EQ(s.count("quarantined output-silent engine"), 0u);
    EXPECT_EQ(s.state->status(), AppState::Status::running());
}

TEST(Watchdog, ASecondVerdictWaitsForTheCooldown)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    s.addRecordingCall();
    s.launch();
    s.harness.runFor(1s);
    // The flag belongs to the scenario and not to one engine, so the replacement is stuck from its
    // start and earns a second verdict.
    s.inputRuns = false; // every engine's capture thread is stuck
    s.runUntilLine("RT input watchdog: thread stuck");
    // Measured from the first verdict to the second. More than 30 s must lie between them, or a
    // fault that a rebuild cannot cure would rebuild the pipeline without pause.
    const auto took = s.runUntilLine("RT input watchdog: thread stuck", 2);
    EXPECT_GT(took, 30s);
    EXPECT_LE(took, 33s);
    // While the cooldown lasts the hold is logged once, with its reason and the state of the three
    // counters, and not at each tick.
    EXPECT_EQ(startingWith(s, "RT input watchdog hold"),
        Strings{"RT input watchdog hold: cooldown (healthy frozen, raw frozen, output advancing)"});
}

TEST(Watchdog, EndsWhenThePipelineStopsRunning)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    s.launch();
    s.harness.runFor(1s);
    EXPECT_TRUE(s.state->watchdogRunning());
    // Sets the status directly and leaves the engine in place, so the watchdog has to notice the
    // status itself and end; 2 s are allowed for that.
    s.onMain([&] { s.state->setStatus(AppState::Status::idle()); });
    s.harness.runFor(2s);
    EXPECT_FALSE(s.state->watchdogRunning());
}

TEST(Watchdog, LogsThePathLatencyOnceKnownAndAgainWhenItMovesByHalfAMillisecond)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    s.launch();
    s.harness.runFor(1s);
    const auto engine = s.engines.made.back();
    s.harness.runFor(4s);
    EXPECT_TRUE(startingWith(s, "path latency").empty()) << "none before the output has read";
    // The first line: 1440 + 1440 + 480 = 3360 frames, which at 48000 Hz is 70.00 ms.
    AudioEngine::PathLatency latency{
        .sampleRate = 48000, .heldFrames = 1440, .suppressorFrames = 1440, .outputBufferFrames = 480};
    engine->setPathLatency(latency);
    s.harness.runFor(2s);
    // 23 frames are 0.48 ms, just under the half millisecond, so this step adds no line.
    latency.heldFrames += 23; // the drift correction's frames: less than half a millisecond
    engine->setPathLatency(latency);
    s.harness.runFor(4s);
    // A cushion grown by repeats that stops 47 frames on (0.98 ms): the line
    // logged before it would be that far from the path, so it is logged.
    latency.heldFrames += 24;
    // Now 23 + 24 = 47 frames from the logged value. The difference is taken from the last line
    // and not from the last tick, otherwise two small steps would go unnoticed: 3407 frames, 70.98
    // ms.
    engine->setPathLatency(latency);
    s.harness.runFor(4s);
    // The devices' own latencies moved (a server's quantum changed): the
    // watchdog reads them again.
    engine->setDeviceLatencies(24, 5);
    // The devices add 24 + 5 = 29 frames, or 0.60 ms, which is enough for a third line: 3436
    // frames, 71.58 ms.
    s.harness.runFor(2s);
    EXPECT_EQ(startingWith(s, "path latency"),
        (Strings{"path latency 70.00 ms (3360 samples at 48000 Hz): microphone 0 + engine 1440 + suppressor 1440 + "
                 "output buffer 480 + output device 0",
            "path latency 70.98 ms (3407 samples at 48000 Hz): microphone 0 + engine 1487 + suppressor 1440 + "
            "output buffer 480 + output device 0",
            "path latency 71.58 ms (3436 samples at 48000 Hz): microphone 24 + engine 1487 + suppressor 1440 + "
            "output buffer 480 + output device 5"}));
}

TEST(Watchdog, AnEngineRetiredBeforeItsFirstTickLogsItsPathLatency)
{
    Scenario s;
    s.defaults.seed(settings::kSelectedAECMode, std::string("off"));
    s.launch();
    // Long enough for the engine to be committed, too short for the watchdog's first tick. The
    // line expected below must therefore come from the retirement.
    s.harness.runFor(400ms);
    const auto engine = s.engines.made.back();
    engine->setPathLatency(AudioEngine::PathLatency{
        .sampleRate = 48000, .heldFrames = 1440, .suppressorFrames = 1440, .outputBufferFrames = 480});
    // Devices that moved since they were last read: a retiring engine (one
    // retired as wedged among them) is logged with what was read, not asked.
    engine->setDeviceLatencies(24, 5);
    s.onMain([&] { s.state->reconfigurePipeline(false); });
    s.harness.runFor(1s);
    ASSERT_NE(s.engines.made.back(), engine);
    // Microphone and output device still read 0 although 24 and 5 were set: asking a device
    // through a wedged engine could block the retirement, so the values read earlier are used.
    EXPECT_EQ(startingWith(s, "path latency"),
        Strings{"path latency 70.00 ms (3360 samples at 48000 Hz): microphone 0 + engine 1440 + suppressor 1440 + "
                "output buffer 480 + output device 0"});
}

// ---- the voice-processing probe --------------------------------------------------------

TEST(VoiceProcessingProbe, JudgesTheFirstThreeSeconds)
{
    struct Case {
        const char* name;
        // Added to the engine's counter after the probe has taken its baseline; the probe judges
        // the difference.
        std::uint64_t healthy; // input callbacks delivered in the 3 s
        PipelineEngine::MetricsSnapshot metrics;
        std::optional<std::string> cause;
    };
    // Each limit is tried on both sides. 9 callbacks fail and 10 pass. Silence counts from 24000
    // frames, half a second at 48 kHz, and 23999 are too few to judge. A peak of 0.0001 is
    // silence, while 0.00025 is not.
    const Case cases[] = {
        {"9 healthy callbacks", 9, {}, "input callbacks not delivering (healthy=9 in 3 s)"},
        {"10 healthy callbacks", 10, {}, std::nullopt},
        {"half a second of near silence", 30, {.inputFrames = 24000, .rawInputPeak = 0.0001f},
            "(near-)silent input (rawPeak=0.0001)"},
        {"a frame short of half a second", 30, {.inputFrames = 23999, .rawInputPeak = 0.0001f}, std::nullopt},
        {"quiet but not silent", 30, {.inputFrames = 24000, .rawInputPeak = 0.00025f}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        // Stops the fake's own callbacks, so that the count in each row is exactly what the probe
        // sees.
        s.inputRuns = false;
        s.launch();
        s.harness.runFor(400ms); // committed: the probe takes its baseline
        ASSERT_TRUE(s.active());
        // The probe exists for voice processing alone; without this check a row that expects no
        // failure could pass because nothing was probed.
        ASSERT_TRUE(s.active()->useVoiceProcessing());
        s.active()->inputHealthyCallbacks += c.healthy;
        s.active()->metrics = c.metrics;
        s.harness.runFor(3s);
        const auto failed = startingWith(s, "VPIO health check failed");
        if (c.cause) {
            EXPECT_EQ(failed,
                Strings{"VPIO health check failed after 3 sec: " + *c.cause
                    + " \u2014 device likely held by another app or VPIO stuck; falling back to non-VPIO for this "
                      "session"});
            // The fallback is a flag for the running session, so the next build does without voice
            // processing.
            EXPECT_TRUE(s.state->vpioFallbackActive());
        } else {
            EXPECT_TRUE(failed.empty());
            EXPECT_FALSE(s.state->vpioFallbackActive());
        }
    }
}

// Every window an engine counted reaches the log: the probe's 3 s, which
// its flush empties before the next periodic line, and the seconds between
// an engine's last periodic line and its retirement (a run shorter than
// 30 s has no other). A window that lost audio is critical.
TEST(MetricsFlush, TheProbesWindowAndARetiredEnginesLastSecondsAreLogged)
{
    Scenario s;
    s.launch();
    s.harness.runFor(400ms);
    ASSERT_TRUE(s.active());
    auto* first = s.active();
    // 30 callbacks are above the limit of 10, so the probe passes and the engine stays for the
    // second half of the test.
    first->inputHealthyCallbacks += 30;
    // 144000 frames are 3 s at 48 kHz. The 480 frames of overrun are 0.33 % of them and make the
    // window critical, though the probe itself is content.
    first->metrics = {.inputFrames = 144000, .outputFrames = 144000, .ringOverrunFrames = 480, .rawInputPeak = 0.5f};
    s.harness.runFor(3s);
    std::vector<LogLine> windows;
    for (const auto& l : s.lines)
        if (l.message.starts_with("audio-"))
            windows.push_back(l);
    // No periodic line is due within these 3.4 s, so the one window in the log is the probe's.
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_TRUE(windows[0].message.starts_with("audio-probe in=144000 out=144000 underrun=0(0.00%) overrun=480(0.33%)"))
        << windows[0];
    EXPECT_EQ(windows[0].category, "Audio");
    EXPECT_TRUE(windows[0].critical);

    // A second window, without losses, that the next periodic line would come too late for.
    first->metrics = {.inputFrames = 4800, .outputFrames = 4800};
    // Retires the engine, whose flush must log the window before the engine is gone.
    s.onMain([&] { s.state->reconfigurePipeline(false); });
    s.harness.runFor(3s);
    ASSERT_NE(s.active(), first);
    const auto last = startingWith(s, "audio-final");
    ASSERT_EQ(last.size(), 1u);
    // Just the 4800 frames of the new window: the probe's frames were logged once and are not
    // counted again.
    EXPECT_TRUE(last[0].starts_with("audio-final in=4800 out=4800 underrun=0(0.00%) overrun=0(0.00%)")) << last[0];
}

TEST(VoiceProcessingProbe, DefersWhileAsleepAndGivesUpAfterFiveAttempts)
{
    Scenario s;
    s.launch();
    s.harness.runFor(400ms);
    // Posted before the probe's 3 s are over, so its first judgement already falls into the sleep.
    s.post(platform::NSWorkspaceWillSleepNotification, s.workspaceNotifications);
    s.harness.runFor(20s);
    const auto probes = startingWith(s, "VPIO probe");
    // Exactly five lines: four deferrals and the one that gives up. 20 s is enough for all the
    // attempts.
    ASSERT_EQ(probes.size(), 5u);
    for (int attempt = 1; attempt <= 4; ++attempt) {
        // Attempts count from 1 and the vector from 0. The line is compared from both ends, which
        // leaves out the number of healthy callbacks in the middle.
        const std::string& line = probes[attempt - 1];
        EXPECT_TRUE(line.starts_with("VPIO probe deferred \u2014 global audio pause (attempt " + std::to_string(attempt)
            + "/5, healthy="))
            << line;
        EXPECT_TRUE(line.ends_with(", sleeping=true)")) << line;
    }
    EXPECT_EQ(probes[4],
        "VPIO probe inconclusive after 5 attempts \u2014 leaving VPIO up (watchdog covers a genuinely dead unit)");
    // Missing callbacks during sleep prove nothing about the unit, so giving up leaves voice
    // processing on.
    EXPECT_FALSE(s.state->vpioFallbackActive());
}

// ---- the metrics flush and stuck silence -------------------------------------------------

TEST(MetricsFlush, TwoStuckFlushesFallBackFromVoiceProcessing)
{
    using Snapshot = PipelineEngine::MetricsSnapshot;
    // 1440000 frames are 30 s at 48 kHz, a full window with a peak of zero.
    const Snapshot silent{.inputFrames = 1440000, .outputFrames = 1440000, .rawInputPeak = 0.0f};
    struct Case {
        const char* name;
        const char* aec;
        std::function<void(Scenario&)> between; // after the first flush
        Snapshot second;
        // The count of stuck flushes expected when no fallback took place. Where one did, the test
        // expects 0, since the fallback starts the count anew.
        int countAfterSecond;
        bool fellBack;
    };
    // A muted microphone and a peak of 0.00025 both end the series and return the count to 0. With
    // echo cancellation off, nothing is counted. In the last row the second flush is counted,
    // giving 2, but the fallback is withheld because the pipeline is not running.
    const Case cases[] = {
        {"silent twice", "auto", nullptr, silent, 0, true},
        {"muted in between", "auto", [](Scenario& s) { s.onMain([&] { s.state->setIsMuted(true); }); }, silent, 0,
            false},
        {"a raw peak at the threshold", "auto", nullptr,
            {.inputFrames = 1440000, .outputFrames = 1440000, .rawInputPeak = 0.00025f}, 0, false},
        {"echo cancellation off", "off", nullptr, silent, 0, false},
        {"not running at the second flush", "auto",
            [](Scenario& s) { s.onMain([&] { s.state->setStatus(AppState::Status::idle()); }); }, silent, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scenario s;
        s.defaults.seed(settings::kSelectedAECMode, std::string(c.aec));
        s.launch();
        // Silence set before the probe's judgement would trigger the probe's own fallback, and the
        // flushes would not be what is tested.
        s.harness.runFor(5s); // past the probe
        ASSERT_TRUE(s.active());
        s.active()->metrics = silent;
        // 5 + 25 = 30 s after launch, the time of the first periodic flush.
        s.harness.runFor(25s); // the first flush, 30 s after launch
        EXPECT_EQ(s.state->vpioStuckFlushCount(), std::string(c.aec) == "off" ? 0 : 1);
        if (c.between)
            c.between(s);
        // Set after the step in between, so the second flush sees this row's window.
        s.active()->metrics = c.second;
        s.harness.runFor(30s);
        // The prefix differs from that of the failed probe, so a fallback by another route does
        // not satisfy this check.
        const auto stuck = startingWith(s, "VPIO stuck-silence detected");
        EXPECT_EQ(stuck.size(), c.fellBack ? 1u : 0u);
        if (c.fellBack) {
            EXPECT_EQ(stuck[0],
                "VPIO stuck-silence detected (2 consecutive zero-peak ticks) \u2192 falling back to passthrough for "
                "this session");
            EXPECT_TRUE(s.state->vpioFallbackActive());
            EXPECT_EQ(s.state->vpioStuckFlushCount(), 0);
        } else {
            EXPECT_EQ(s.state->vpioStuckFlushCount(), c.countAfterSecond);
        }
    }
}

TEST(MetricsFlush, TheLineIsCriticalWhenTheWindowLooksStuck)
{
    Scenario s;
    s.launch();
    s.harness.runFor(5s);
    // Set after the probe, as in the test above. One silent window is too few for the fallback but
    // enough to mark its line as critical.
    s.active()->metrics = {.inputFrames = 1440000, .outputFrames = 1440000, .rawInputPeak = 0.0f};
    s.harness.runFor(25s);
    ASSERT_EQ(s.count("audio-30s"), 1u);
    for (const auto& l : s.lines)
        if (l.message.starts_with("audio-30s")) {
            EXPECT_EQ(l.category, "Audio");
            EXPECT_EQ(l.level, DiagLogger::Level::critical);
            EXPECT_TRUE(l.critical);
        }
    // Asleep: nothing at all, and the engine keeps its window.
    s.post(platform::NSWorkspaceWillSleepNotification, s.workspaceNotifications);
    // The fake records each flush as a call, so an unchanged number of calls proves that the
    // engine was not asked and its window not emptied.
    const auto flushes = s.active()->calls().size();
    // A full period, so a periodic flush falls due while asleep and has to be skipped.
    s.harness.runFor(30s);
    EXPECT_EQ(s.count("audio-30s"), 1u);
    EXPECT_EQ(s.active()->calls().size(), flushes);
}

} // namespace
} // namespace hushcaster
