/*
 * Drives the microphone mute from two outside triggers, the global hot key and the media commands
 * of the AirPods gesture, against the scripted system fakes of ControllerRig. A test seeds
 * devices, defaults and failures first, calls start() to build the AppState, then sends events on
 * the main context. The hot key only queues its toggle, so the harness must run until idle before
 * the mute is read. Results come from the state, the recorded system calls and the logs.
 */
#include "ControllerRig.h"

#include "hushcaster/controller/AirPodsMuteControl.h"
#include "hushcaster/controller/HotkeyManager.h"

namespace hushcaster {
namespace {

using namespace testing;
using Strings = std::vector<std::string>;
using platform::LogRecord;
using platform::LogType;

// A configured state with the product's virtual microphone, a built-in
// microphone and speakers; hot-key and media failures are scripted before
// start().
struct Muting : ControllerRig {
    Muting()
    {
        addVirtualMic();
        mic = addInput("BuiltInMic_UID", "MacBook Pro Microphone");
        speakers = addOutput("Speakers_UID", "MacBook Pro Speakers");
        world.setDefaultInputDevice(mic);
        world.setDefaultOutputDevice(speakers);
        defaults.seed(settings::kDidInitialLoginRegistration, true);
    }
    // Clears the messages that building the state produced, so audioLines() and the claim counts
    // cover only what a test does afterwards. hotkeyLog() reads osLog, which is not cleared here,
    // and therefore still holds the install record.
    void start()
    {
        state = make();
        lines.clear();
    }
    std::vector<LogRecord> hotkeyLog() const
    {
        std::vector<LogRecord> out;
        for (const auto& r : osLog->records())
            if (r.category == "HotkeyManager")
                out.push_back(r);
        return out;
    }
    Strings audioLines() const { return messages("Audio"); }
    // Returns what the registry answered and leaves queued main work alone, so a caller can look
    // at the state before the toggle runs. Call harness.runUntilIdle() before expecting a new mute
    // value.
    platform::OSStatus press(std::string_view keys)
    {
        platform::OSStatus status = 0;
        onMainOnly([&] { status = hotKeys.press(keys); });
        return status;
    }

    std::shared_ptr<AppState> state;
    platform::AudioObjectID mic = 0, speakers = 0;
};

LogRecord hotkeyRecord(LogType type, std::string message)
{
    return {"zip.Vellik.Hushcaster", "HotkeyManager", type, std::move(message)};
}

TEST(MuteHotKey, CommandShiftMTogglesTheMuteInALaterMainActorTask)
{
    Muting rig;
    rig.start();
    // 0x0300 is cmdKey (0x0100) combined with shiftKey (0x0200), and the last number is the id
    // that a failed registration logs as id=1.
    EXPECT_EQ(rig.hotKeys.calls(), (Strings{"InstallEventHandler", "RegisterEventHotKey 46 0x0300 HSHK 1"}));
    EXPECT_EQ(rig.hotkeyLog(), std::vector<LogRecord>{hotkeyRecord(LogType::info, "hotkeys installed (carbon, count=1)")});

    // On Linux, Command-Shift-M is spelled Ctrl+Shift+M.
    EXPECT_EQ(rig.press("Ctrl+Shift+M"), platform::noErr);
    EXPECT_FALSE(rig.state->isMuted()); // never inside the event manager's dispatch
    rig.harness.runUntilIdle();
    EXPECT_TRUE(rig.state->isMuted());
    rig.press("Ctrl+Shift+M");
    rig.harness.runUntilIdle();
    EXPECT_FALSE(rig.state->isMuted());

    EXPECT_EQ(rig.audioLines(), (Strings{"isMuted=true inMS=0.0", "isMuted=false inMS=0.0"}));
    const auto log = rig.hotkeyLog();
    // Ends the test here if a record is absent, since log[1] and log[2] would then read past the
    // end. log[0] is the install record.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1], hotkeyRecord(LogType::info, "\u2318\u21e7M \u2192 isMuted=true"));
    EXPECT_EQ(log[2], hotkeyRecord(LogType::info, "\u2318\u21e7M \u2192 isMuted=false"));
}

TEST(MuteHotKey, InstallsOnceAndUninstallsCompletely)
{
    Muting rig;
    rig.start();
    auto& manager = *rig.state->hotkeyManager();
    // start() has already installed, so this second call must change nothing: another handler or
    // key would raise the counts to 2, and another summary would lengthen the log.
    rig.onMain([&] { manager.install(rig.state); });
    EXPECT_EQ(rig.hotKeys.handlerCount(), 1u);
    EXPECT_EQ(rig.hotKeys.hotKeyCount(), 1u);
    EXPECT_EQ(rig.hotkeyLog().size(), 1u);

    // Raw events: no direct object, or an identifier without an action.
    platform::OSStatus status = 0;
    rig.onMain([&] { status = rig.hotKeys.dispatch({platform::kEventClassKeyboard, platform::kEventHotKeyPressed, {}}); });
    EXPECT_EQ(status, platform::eventParameterNotFoundErr);
    // This key is asked for outside install(), so the zero counts after uninstall() cover more
    // than the mute shortcut.
    rig.onMain([&] { manager.registerHotKey(0x2D, platform::cmdKey, 7, nullptr); });
    rig.onMain([&] { manager.uninstall(); });
    EXPECT_EQ(rig.hotKeys.handlerCount(), 0u);
    EXPECT_EQ(rig.hotKeys.hotKeyCount(), 0u);
    EXPECT_EQ(manager.actionCount(), 0u);
    EXPECT_EQ(rig.press("Ctrl+Shift+M"), platform::eventNotHandledErr);
    rig.harness.runUntilIdle();
    EXPECT_FALSE(rig.state->isMuted());

    rig.onMain([&] { manager.install(rig.state); }); // works again
    rig.press("Ctrl+Shift+M");
    rig.harness.runUntilIdle();
    EXPECT_TRUE(rig.state->isMuted());
}

TEST(MuteHotKey, AShortcutThatCannotWorkIsNeverReportedAsInstalled)
{
    struct Case {
        const char* name;
        // Runs on the registry before start(), because the install attempt happens while the state
        // is built.
        std::function<void(platform::testing::RecordingHotKeyRegistry&)> script;
        std::vector<LogRecord> log;
        Strings calls;
    };
    // The two failures leave different traces. A refused key comes after a working handler, so
    // both calls are recorded and the summary still follows with count=0. A refused handler ends
    // the install early: RegisterEventHotKey is not called and no summary is logged.
    const Case cases[] = {
        {"another application holds the combination",
            [](auto& r) { r.takenElsewhere(46, platform::cmdKey | platform::shiftKey); },
            {hotkeyRecord(LogType::error, "RegisterEventHotKey failed: status=-9878 id=1"),
                hotkeyRecord(LogType::info, "hotkeys installed (carbon, count=0)")},
            {"InstallEventHandler", "RegisterEventHotKey 46 0x0300 HSHK 1"}},
        // Without a handler the key would register but never fire.
        {"the event manager refuses the handler", [](auto& r) { r.setInstallEventHandlerFailure(platform::paramErr); },
            {hotkeyRecord(LogType::error, "InstallEventHandler failed: status=-50; hotkeys not installed")},
            {"InstallEventHandler"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Muting rig;
        c.script(rig.hotKeys);
        rig.start();
        EXPECT_EQ(rig.hotkeyLog(), c.log);
        EXPECT_EQ(rig.hotKeys.calls(), c.calls);
        EXPECT_EQ(rig.state->hotkeyManager()->hotKeyCount(), 0u);
        EXPECT_EQ(rig.press("Ctrl+Shift+M"), platform::eventNotHandledErr);
        rig.harness.runUntilIdle();
        EXPECT_FALSE(rig.state->isMuted());
    }

    // A refused handler leaves the manager free to try again.
    Muting rig;
    rig.hotKeys.setInstallEventHandlerFailure(platform::paramErr);
    rig.start();
    rig.hotKeys.setInstallEventHandlerFailure(std::nullopt);
    // A repeated install is ignored only after one has succeeded. If the failed attempt counted as
    // installed, this call would do nothing and the shortcut would stay dead.
    rig.onMain([&] { rig.state->hotkeyManager()->install(rig.state); });
    EXPECT_EQ(rig.hotkeyLog().back(), hotkeyRecord(LogType::info, "hotkeys installed (carbon, count=1)"));
    rig.press("Ctrl+Shift+M");
    rig.harness.runUntilIdle();
    EXPECT_TRUE(rig.state->isMuted());
}

// ---- the AirPods gesture -----------------------------------------------------------------

struct Headset : Muting {
    // The AirPods are two devices, an output with two channels and an input with one, so a route
    // can use either side alone. The defaults set by Muting stay in place: until a test changes
    // them, the route is the built-in speakers and microphone, which earns no claim.
    Headset()
    {
        airpodsOut = world.addDevice({.uid = "AirPodsOut_UID", .name = "AirPods Pro", .outputBuffers = {2},
            .transportType = platform::kAudioDeviceTransportTypeBluetooth});
        airpodsIn = world.addDevice({.uid = "AirPodsIn_UID", .name = "AirPods Pro", .inputBuffers = {1},
            .transportType = platform::kAudioDeviceTransportTypeBluetooth});
        usb = addOutput("Headphones_UID", "USB Headphones", platform::kAudioDeviceTransportTypeUSB);
    }
    int claims() const { return count("AirPods mute control: claimed Now-Playing"); }
    int releases() const { return count("AirPods mute control: released Now-Playing"); }
    int count(const std::string& message) const
    {
        int n = 0;
        for (const auto& m : messages("Audio"))
            n += m == message;
        return n;
    }
    // True only when all three commands are enabled; false means at least one is off. The tests
    // therefore also look at the recorded calls, the targets or the now-playing info.
    bool claimed()
    {
        return remoteCommands.togglePlayPauseCommand().isEnabled() && remoteCommands.playCommand().isEnabled()
            && remoteCommands.pauseCommand().isEnabled();
    }
    platform::AudioObjectID airpodsOut = 0, airpodsIn = 0, usb = 0;
};

TEST(AirPodsGesture, ClaimsNowPlayingExactlyWhileABluetoothRouteExists)
{
    struct Case {
        const char* name;
        bool setting;
        const char* output; // "airpods", "usb", "speakers"
        const char* input; // "airpods", "mic"
        bool claimed;
    };
    // One Bluetooth side is enough, whichever it is. The last row has AirPods on both sides, which
    // shows that the setting overrides the route.
    const Case cases[] = {
        {"AirPods as output", true, "airpods", "mic", true},
        {"AirPods as input only", true, "speakers", "airpods", true},
        {"wired headphones and the built-in microphone", true, "usb", "mic", false},
        {"setting off with AirPods", false, "airpods", "airpods", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Headset rig;
        const std::map<std::string, platform::AudioObjectID> ids{{"airpods", rig.airpodsOut}, {"usb", rig.usb},
            {"speakers", rig.speakers}};
        rig.world.setDefaultOutputDevice(ids.at(c.output));
        rig.world.setDefaultInputDevice(std::string(c.input) == "airpods" ? rig.airpodsIn : rig.mic);
        rig.defaults.seed(settings::kAirPodsMuteControl, c.setting);
        rig.start();
        rig.onMain([&] { rig.state->applyAirPodsMuteControl(); }); // applying again changes nothing
        EXPECT_EQ(rig.state->airpodsMuteControl()->active(), c.claimed);
        EXPECT_EQ(rig.claimed(), c.claimed);
        if (c.claimed) {
            // One enable and one target per command, although the rule ran again after start(): a
            // repeated claim would list the six calls twice.
            EXPECT_EQ(rig.remoteCommands.calls(),
                (Strings{"togglePlayPause setEnabled(true)", "togglePlayPause addTarget", "play setEnabled(true)",
                    "play addTarget", "pause setEnabled(true)", "pause addTarget"}));
            EXPECT_EQ(rig.nowPlaying.nowPlayingInfo(), (platform::MPNowPlayingInfo{"Hushcaster", 1.0}));
            EXPECT_EQ(rig.nowPlaying.playbackState(), platform::MPNowPlayingPlaybackState::playing);
        } else {
            // Without a claim the commands must not be touched at all, not even to disable them.
            EXPECT_TRUE(rig.remoteCommands.calls().empty());
        }
    }
}

TEST(AirPodsGesture, FollowsRouteChangesAndTheSetting)
{
    Headset rig;
    rig.defaults.seed(settings::kAirPodsMuteControl, true);
    rig.start();
    EXPECT_FALSE(rig.claimed());

    // The default output moves to the AirPods: the listener re-evaluates.
    rig.onMain([&] { rig.world.setDefaultOutputDevice(rig.airpodsOut); });
    EXPECT_TRUE(rig.claimed());
    // Back to the speakers with the AirPods still the input: kept.
    rig.onMain([&] { rig.world.setDefaultOutputDevice(rig.speakers); });
    // The default input is still the built-in microphone at this point, so neither side is
    // Bluetooth and the claim is given up.
    EXPECT_FALSE(rig.claimed());
    rig.onMain([&] { rig.world.setDefaultInputDevice(rig.airpodsIn); });
    rig.onMain([&] { rig.world.removeDevice(rig.usb); }); // a device-list change runs the rule
    EXPECT_TRUE(rig.claimed());
    rig.onMain([&] { rig.state->setAirpodsMuteControlEnabled(false); });
    EXPECT_FALSE(rig.claimed());
    EXPECT_EQ(rig.remoteCommands.togglePlayPauseCommand().targetCount(), 0u);
    EXPECT_EQ(rig.nowPlaying.nowPlayingInfo(), std::nullopt);
    EXPECT_EQ(rig.nowPlaying.playbackState(), platform::MPNowPlayingPlaybackState::stopped);
    // Claimed by the output move and again with the AirPods as input; released by the return to
    // the speakers and by the setting. Claiming again while already active would raise the count.
    EXPECT_EQ(rig.claims(), 2);
    EXPECT_EQ(rig.releases(), 2);
}

TEST(AirPodsGesture, EveryCommandTogglesTheMute)
{
    Headset rig;
    rig.world.setDefaultOutputDevice(rig.airpodsOut);
    rig.defaults.seed(settings::kAirPodsMuteControl, true);
    rig.start();
    std::vector<platform::MPRemoteCommandHandlerStatus> answers;
    // No command stands for a fixed mute state: toggle mutes, pause unmutes and play mutes again,
    // so three sends end muted.
    for (auto* command : {&rig.remoteCommands.togglePlayPauseCommand(), &rig.remoteCommands.pauseCommand(),
             &rig.remoteCommands.playCommand()})
        rig.onMain([&] { answers.push_back(command->send()); });
    EXPECT_EQ(answers, std::vector<platform::MPRemoteCommandHandlerStatus>(3, platform::MPRemoteCommandHandlerStatus::success));
    EXPECT_TRUE(rig.state->isMuted());
    EXPECT_EQ(rig.messages("Audio"),
        (Strings{"isMuted=true inMS=0.0", "AirPods gesture \u2192 isMuted=true", "isMuted=false inMS=0.0",
            "AirPods gesture \u2192 isMuted=false", "isMuted=true inMS=0.0", "AirPods gesture \u2192 isMuted=true"}));
    // The playback state is still playing after a pause command and with the mute on.
    EXPECT_EQ(rig.nowPlaying.playbackState(), platform::MPNowPlayingPlaybackState::playing);

    // Once the state is gone the gesture is still answered, and ignored.
    auto control = rig.state->airpodsMuteControl();
    rig.state.reset();
    rig.harness.runFor(std::chrono::milliseconds(400)); // the bootstrap lets go of it
    platform::MPRemoteCommandHandlerStatus late{};
    rig.onMain([&] { late = rig.remoteCommands.playCommand().send(); });
    EXPECT_EQ(late, platform::MPRemoteCommandHandlerStatus::success);
}

} // namespace
} // namespace hushcaster
