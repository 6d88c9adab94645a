// The controller's life on virtual time with fake engines: launch, sleep and
// wake, a wedged input, the echo-cancellation fallback and its retries, a
// phone call, the mute inputs and shutdown.

#include "ScenarioRig.h"

#include "hushcaster/controller/AirPodsMuteControl.h"
#include "hushcaster/controller/HotkeyManager.h"

#include <chrono>
#include <functional>

namespace hushcaster {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;
using platform::Duration;

// One row of the table below. The loop skips a null arrange, but it calls play unconditionally, so
// play must be set: an empty std::function throws when called.
struct Play {
    const char* name;
    std::function<void(Scenario&)> arrange; // before launch
    std::function<void(Scenario&)> play;
};

// Each row starts from a Scenario of its own, so rows can be reordered or removed without
// affecting one another. An ASSERT that fails inside a play returns from that lambda only, and the
// rows after it still run.
TEST(ControllerScenarios, OnVirtualTime)
{
    // The arrange lambdas capture this string by reference, so it has to stay in scope until the
    // loop has finished. The play lambdas capture nothing and take all they need from the
    // Scenario.
    const std::string aec = settings::kSelectedAECMode.data();
    const Play plays[] = {
        {"launch, bootstrap 0.4 s later, running, a metrics line every 30 s", nullptr,
            [](Scenario& s) {
                // Checked before the play runs any virtual time, so these are in place ahead of
                // the bootstrap. The observer counts are exact because a second registration would
                // handle the same notification twice.
                EXPECT_TRUE(s.state->isConfigured());
                EXPECT_EQ(s.applicationNotifications.observerCount(platform::NSApplicationWillTerminateNotification), 1u);
                EXPECT_EQ(s.workspaceNotifications.observerCount(platform::NSWorkspaceWillSleepNotification), 1u);
                EXPECT_EQ(s.workspaceNotifications.observerCount(platform::NSWorkspaceDidWakeNotification), 1u);
                EXPECT_EQ(s.hotKeys.hotKeyCount(), 1u);
                EXPECT_TRUE(s.state->telephonyMonitor());
                EXPECT_TRUE(s.state->virtualMicDemandMonitor());
                EXPECT_EQ(s.state->selectedInputUID(), std::nullopt) << "resolved by the bootstrap, not before";
                // 399 ms and then 1 ms bracket the 0.4 s delay: nothing is built one millisecond
                // early, and the engine is running at 400 ms exactly.
                s.harness.runFor(399ms);
                EXPECT_TRUE(s.reconfigureLines().empty());
                EXPECT_EQ(s.engines.made.size(), 0u);
                s.harness.runFor(1ms);
                EXPECT_EQ(s.state->selectedInputUID(), "BuiltInMic_UID");
                EXPECT_EQ(s.state->status(), AppState::Status::running());
                ASSERT_EQ(s.engines.made.size(), 1u) << "one build for the bootstrap's generation";
                EXPECT_EQ(s.engines.made[0]->configuration.inputDeviceID, s.mic);
                // The fake reports whatever is stored here, so the line's numbers can be
                // predicted. At the 480 samples per 10 ms that the rig uses, 30 s make 3000 x 480
                // = 1440000 frames.
                s.active()->metrics = {.inputFrames = 1440000, .outputFrames = 1440000, .rawInputPeak = 0.5f};
                // The time is now 0.4 + 29.5 = 29.9 s, just short of a full period. The next 0.5 s
                // reaches 30.4 s, which is 30 s after the bootstrap built the engine.
                s.harness.runFor(29500ms);
                EXPECT_EQ(s.count("audio-30s"), 0u);
                s.harness.runFor(500ms);
                EXPECT_EQ(s.count("audio-30s in=1440000 out=1440000 underrun=0(0.00%)"), 1u);
                s.harness.runFor(30s);
                EXPECT_EQ(s.count("audio-30s"), 2u);
            }},
        {"a setting changed before the bootstrap reconfigures at once, and the bootstrap again", nullptr,
            [](Scenario& s) {
                // Falls inside the bootstrap's 400 ms wait. The 300 ms run further down completes
                // it, 100 + 300 = 400, and brings the count from one reconfiguration to three.
                s.harness.runFor(100ms);
                s.onMain([&] { s.state->setSelectedAEC(AppState::AECMode::off); });
                EXPECT_EQ(s.reconfigureLines().size(), 1u) << "configured from construction on";
                s.harness.runFor(300ms);
                EXPECT_EQ(s.reconfigureLines().size(), 3u) << "the capture microphone's observer, then the bootstrap";
                EXPECT_EQ(s.state->status(), AppState::Status::running());
            }},
        {"sleep and wake: timers stand still on uptime while wall and continuous time move",
            [&](Scenario& s) {
                s.defaults.seed(aec, std::string("off"));
                s.addRecordingCall();
            },
            [](Scenario& s) {
                s.harness.runFor(1s);
                // All three clocks are read before the sleep, because the checks below compare how
                // far each one moved and not its absolute value.
                const auto wall = s.harness.clocks().wall();
                const auto continuous = s.harness.clocks().continuous();
                const auto uptime = s.harness.clocks().uptime();
                // Drops the launch messages, so the exact comparison further down sees only what
                // the sleep and the wake logged.
                s.lines.clear();
                s.post(platform::NSWorkspaceWillSleepNotification, s.workspaceNotifications);
                EXPECT_TRUE(s.state->isSystemSleeping());
                // Nothing runs during these ten minutes. Uptime stands still, so timers based on
                // it do not fall due in a burst at the wake, although ten minutes have passed on
                // the other two clocks.
                s.harness.clocks().systemSleep(10min);
                EXPECT_EQ(s.harness.clocks().wall() - wall, 10min);
                EXPECT_EQ(s.harness.clocks().continuous() - continuous, 10min);
                EXPECT_EQ(s.harness.clocks().uptime(), uptime);
                s.post(platform::NSWorkspaceDidWakeNotification, s.workspaceNotifications);
                EXPECT_FALSE(s.state->isSystemSleeping());
                // Far longer than the 6 to 8 s in which the wedged-input play gets its verdict, so
                // a watchdog that counted the sleep as silence would show up here.
                s.harness.runFor(30s);
                // The demand scan's lines are left out of the exact list and checked separately
                // with a lower bound, so the number of scans can change without breaking this
                // comparison.
                Strings pipeline;
                for (const auto& m : s.messages("Pipeline"))
                    if (!m.starts_with("neuralProcessing="))
                        pipeline.push_back(m);
                EXPECT_EQ(pipeline, (Strings{"system willSleep \u2014 watchdog + VPIO probes gated", "system didWake"}))
                    << "no verdict, no hold, no rebuild after the wake";
                EXPECT_GE(s.count("neuralProcessing="), 1u) << "the demand is scanned again after the wake";
                EXPECT_EQ(s.engines.made.size(), 1u);
            }},
        {"a missed wake is healed from the callbacks, on the wall clock",
            [&](Scenario& s) { s.defaults.seed(aec, std::string("off")); },
            [](Scenario& s) {
                s.harness.runFor(1s);
                s.post(platform::NSWorkspaceWillSleepNotification, s.workspaceNotifications);
                s.harness.clocks().systemSleep(10min); // the wake notification never comes
                s.harness.runFor(2s); // a tick more than 6 s of continuous time after the last: progress
                // The flag outlasts the first 2 s and is cleared within the following 4 s, so the
                // healing takes more than one look at the callbacks.
                EXPECT_TRUE(s.state->isSystemSleeping());
                s.harness.runFor(4s);
                EXPECT_FALSE(s.state->isSystemSleeping());
                EXPECT_EQ(s.count("watchdog self-heal: RT callbacks advancing while sleeping flag set \u2014 clearing "
                                  "(missed didWake)"),
                    1u);
                // The ten-minute gap must not be taken for a stuck thread: the flag is cleared
                // without the input watchdog giving a verdict.
                EXPECT_EQ(s.count("RT input watchdog:"), 0u);
            }},
        {"a wedged input is detected, retired and rebuilt",
            [&](Scenario& s) { s.defaults.seed(aec, std::string("off")); },
            [](Scenario& s) {
                s.harness.runFor(1s);
                // Taken before the fault, because made.back() is the replacement once the rebuild
                // has happened. The pointer serves afterwards to compare the two engines and to
                // read the old one's calls.
                auto wedged = s.engines.made.back();
                s.inputRuns = false; // the capture thread stops calling back; the output still runs
                // Returns the virtual time that passed until the line appeared, which the two
                // bounds below hold between 6 and 8 s.
                const Duration took = s.runUntilLine("RT input watchdog: thread stuck");
                EXPECT_GE(took, 6s);
                EXPECT_LE(took, 8s);
                s.harness.runFor(1s);
                EXPECT_EQ(s.count("quarantined output-silent engine"), 1u);
                EXPECT_NE(s.state->audioEngine(), wedged);
                EXPECT_EQ(s.state->status(), AppState::Status::running());
                // The whole list is compared, so it fixes both the order and the number of calls:
                // the output unit stops before the teardown, the result is recorded last, and a
                // second retirement would add entries.
                EXPECT_EQ(wedged->calls(), (Strings{"start", "flushMetrics", "stopOutputUnit", "teardown(true)",
                                               "recordExternalTeardown(complete)"}));
            }},
        {"voice processing fails, falls back, and is retried 10, 30 and 120 s later", nullptr,
            [](Scenario& s) {
                // Makes every voice-processing engine unhealthy and every other engine healthy.
                // Each retry is therefore bound to fail, while each fallback works.
                s.healthy = [](const FakePipelineEngine& e) { return !e.useVoiceProcessing(); };
                // With no demand for the virtual microphone the retries come at their plain
                // delays. The next play shows how an active demand postpones them.
                s.onMain([&] { s.state->handleVirtualMicDemand(VirtualMicDemandReducer::Demand::inactive); });
                // Kept in a variable because the same line is awaited again after each retry.
                const std::string failed = "VPIO health check failed after 3 sec: input callbacks not delivering "
                                           "(healthy=0 in 3 s) \u2014 device likely held by another app or VPIO stuck; "
                                           "falling back to non-VPIO for this session";
                s.runUntilLine(failed);
                EXPECT_TRUE(s.state->vpioFallbackActive());
                // Gives the rebuild time to finish, so that active() is the fallback engine and
                // not the one that failed.
                s.harness.runFor(100ms);
                EXPECT_FALSE(s.active()->useVoiceProcessing());
                int attempt = 0;
                // Each delay is measured from the failure before it. The first wait starts 100 ms
                // after that failure because of the run above, one reason to compare with a
                // tolerance.
                for (const Duration delay : {10s, 30s, 120s}) {
                    SCOPED_TRACE(++attempt);
                    const std::string retry = "VPIO fallback retry attempt=" + std::to_string(attempt);
                    expectNear(s.runUntilLine(retry), delay);
                    EXPECT_FALSE(s.state->vpioFallbackActive());
                    // The line is already in the log once, so attempt 1 waits for its second
                    // occurrence and attempt 3 for its fourth. The health check takes 3 s, which
                    // fits in the 5 s limit.
                    s.runUntilLine(failed, attempt + 1, 5s); // the voice-processing unit fails again
                }
                EXPECT_EQ(s.count("VPIO retries exhausted; retaining working fallback until route or Echo changes"), 1u);
                EXPECT_TRUE(s.state->vpioRecoveryPaused());
                // More than twice the longest delay of 120 s, so a fourth retry on the same
                // schedule would have shown itself by now.
                s.harness.runFor(300s);
                EXPECT_EQ(s.count("VPIO fallback retry"), 3u);
                EXPECT_EQ(s.state->status(), AppState::Status::running());
                EXPECT_FALSE(s.active()->useVoiceProcessing());
                // Selecting the echo mode is what ends the pause: it clears the flag and sets the
                // attempt count back to 0, neither of which time alone did in the 300 s above.
                s.onMain([&] { s.state->setSelectedAEC(AppState::AECMode::voiceProcessing); });
                EXPECT_FALSE(s.state->vpioRecoveryPaused());
                EXPECT_EQ(s.state->vpioRetryAttempts(), 0);
            }},
        {"a retry due while a call records from the virtual microphone waits a full delay more", nullptr,
            [](Scenario& s) {
                using Demand = VirtualMicDemandReducer::Demand;
                // Same fault as in the play before: the first engine fails its health check and
                // the working fallback then waits for its retry.
                s.healthy = [](const FakePipelineEngine& e) { return !e.useVoiceProcessing(); };
                s.runUntilLine("VPIO health check failed");
                s.onMain([&] { s.state->handleVirtualMicDemand(Demand::active); });
                s.harness.runFor(12s);
                s.onMain([&] { s.state->handleVirtualMicDemand(Demand::inactive); });
                // The retry due at 10 s finds the call active and is put off by another 10 s, to
                // 20 s. The call's end at 12 s does not bring it forward, so about 8 s remain: 8 +
                // 12 = 20.
                expectNear(s.runUntilLine("VPIO fallback retry attempt=1") + 12s, 20s);
            }},
        {"a phone call takes the default input to the real microphone and gives it back",
            [&](Scenario& s) {
                // Both settings are seeded before launch, so the virtual microphone is already
                // pinned as the default input when the call begins.
                s.defaults.seed(aec, std::string("off"));
                s.defaults.seed(settings::kEnforceMic, true);
            },
            [](Scenario& s) {
                s.harness.runFor(1s);
                EXPECT_EQ(s.world.defaultInputDevice(), s.virtualMic) << "enforced";
                // Declared outside the lambda because the same process is needed again to end the
                // call.
                platform::AudioObjectID call = 0;
                s.onMain([&] {
                    call = s.world.addProcess(
                        {.pid = 501, .bundleID = "com.apple.telephonyutilities.callservicesd", .runningInput = true});
                });
                s.harness.runFor(100ms);
                EXPECT_TRUE(s.state->telephonyCallActive());
                EXPECT_EQ(s.world.defaultInputDevice(), s.mic);
                // The enforcer is dropped for the length of the call. If it were kept, it would
                // set the default input back to the virtual microphone.
                EXPECT_EQ(s.state->inputEnforcer(), nullptr);
                EXPECT_EQ(s.count("telephony yield: default input \u2192 'MacBook Pro Microphone' id="
                              + std::to_string(s.mic) + " status=0"),
                    1u);
                s.harness.runFor(10s);
                EXPECT_EQ(s.world.defaultInputDevice(), s.mic) << "not fought over during the call";
                // The process stays in the world and merely stops its input, which is enough to
                // end the call.
                s.onMain([&] { s.world.setProcessRunningInput(call, false); });
                s.harness.runFor(100ms);
                EXPECT_FALSE(s.state->telephonyCallActive());
                EXPECT_EQ(s.world.defaultInputDevice(), s.virtualMic) << "re-pinned";
                EXPECT_EQ(s.count("telephony call ended \u2014 re-pinning virtual mic as default input"), 1u);
            }},
        {"the hot key and the headset gesture toggle the mute",
            [&](Scenario& s) {
                s.defaults.seed(aec, std::string("off"));
                s.defaults.seed(settings::kAirPodsMuteControl, true);
                // A Bluetooth output made the default before launch, so the headset control finds
                // its device when the state starts.
                auto airpods = s.world.addDevice({.uid = "AirPods_UID", .name = "AirPods Pro", .outputBuffers = {2},
                    .transportType = platform::kAudioDeviceTransportTypeBluetooth});
                s.world.setDefaultOutputDevice(airpods);
            },
            [](Scenario& s) {
                s.harness.runFor(1s);
                // The same engine is checked after both gestures, which shows that a mute reaches
                // the running engine through its mute state, 1 for muted and 0 for open, without a
                // rebuild.
                auto* engine = s.active();
                ASSERT_TRUE(engine);
                s.onMain([&] { s.hotKeys.press("Ctrl+Shift+M"); }); // Command-Shift-M
                EXPECT_TRUE(s.state->isMuted());
                EXPECT_EQ(engine->muteState().load(), 1u);
                // Play/pause flips the same flag as the hot key, so after one press of each the
                // state is back to unmuted.
                s.onMain([&] { s.remoteCommands.togglePlayPauseCommand().send(); });
                EXPECT_FALSE(s.state->isMuted());
                EXPECT_EQ(engine->muteState().load(), 0u);
            }},
        {"shutdown retires the engine once and stops everything",
            [&](Scenario& s) { s.defaults.seed(aec, std::string("off")); },
            [](Scenario& s) {
                s.harness.runFor(1s);
                // Fetched before the shutdown, since the state gives up its engine and
                // audioEngine() is null afterwards.
                auto engine = s.engines.made.back();
                s.post(platform::NSApplicationWillTerminateNotification, s.applicationNotifications);
                // The second notification must change nothing. The call list below would show a
                // repeated teardown.
                s.post(platform::NSApplicationWillTerminateNotification, s.applicationNotifications);
                EXPECT_FALSE(s.state->isConfigured());
                ASSERT_TRUE(s.state->terminationStopTransaction());
                EXPECT_EQ(s.state->audioEngine(), nullptr);
                EXPECT_EQ(s.hotKeys.hotKeyCount(), 0u);
                EXPECT_EQ(s.hotKeys.handlerCount(), 0u);
                EXPECT_EQ(s.state->virtualMicDemandMonitor(), nullptr);
                EXPECT_FALSE(s.state->watchdogRunning());
                // Gives the retired engine frames to report, and the 60 s run below covers two
                // metrics periods, so a timer that had survived would have both the time and the
                // data for a line.
                s.engines.made.back()->metrics = {.inputFrames = 480};
                const auto reconfigures = s.reconfigureLines().size();
                // Removing the selected microphone is a device event that concerns the state
                // directly. After shutdown it neither reconfigures nor changes the selection,
                // which still names the removed device.
                s.onMain([&] { s.world.removeDevice(s.mic); });
                s.harness.runFor(60s);
                EXPECT_EQ(engine->calls(),
                    (Strings{"start", "flushMetrics", "stopOutputUnit", "teardown(true)", "recordExternalTeardown(complete)"}))
                    << "retired once";
                EXPECT_EQ(s.reconfigureLines().size(), reconfigures) << "device events start nothing";
                EXPECT_EQ(s.state->selectedInputUID(), "BuiltInMic_UID");
                EXPECT_EQ(s.count("audio-30s"), 0u) << "the metrics timer is gone";
            }},
    };
    for (const auto& p : plays) {
        SCOPED_TRACE(p.name);
        // Built and destroyed within one pass, so the defaults, log lines and audio world of one
        // play do not reach the next.
        Scenario s;
        if (p.arrange)
            p.arrange(s);
        s.launch();
        p.play(s);
    }
}

} // namespace
} // namespace hushcaster
