/*
 * Checks the in-process versions of three system event services: notifications, global hot keys
 * and media remote commands. Notification tests use manually run executors, so each step decides
 * when queued work happens. Hot-key tests drive a C-style callback through the recording registry
 * and compare the statuses that come back. The media test sends a command in each state, enabled
 * or not and with or without a target, and then compares the log.
 */
#include "platform/dispatch/ManualExecutor.h"
#include "platform/system/HotKeys.h"
#include "platform/system/MediaRemote.h"
#include "platform/system/NotificationCenter.h"
#include "platform/system/testing/RecordingHotKeyRegistry.h"
#include "platform/system/testing/RecordingRemoteCommandCenter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// ---- notification centre ---------------------------------------------------------------

TEST(NotificationCenter, DeliversInlineOnTheObserversQueueAndPostsElsewhere)
{
    ManualExecutor main, other;
    NotificationCenter center;
    std::vector<std::string> seen;
    // The tokens must stay in scope for the whole test, because dropping one removes its observer.
    auto onMain = center.addObserver(NSWorkspaceWillSleepNotification, main, [&] { seen.push_back("main"); });
    auto onOther = center.addObserver(NSWorkspaceWillSleepNotification, other, [&] { seen.push_back("other"); });
    // Listens for a different notification on the same queue; "wake" turning up in seen would mean
    // that names are not told apart.
    auto unrelated = center.addObserver(NSWorkspaceDidWakeNotification, main, [&] { seen.push_back("wake"); });

    // Posting from a task that main itself runs makes main the current queue, which is what the
    // inline delivery depends on.
    main.post([&] { center.post(NSWorkspaceWillSleepNotification); });
    main.runUntilIdle();
    EXPECT_EQ(seen, std::vector<std::string>{"main"}); // inline on main, queued on the other queue
    other.runUntilIdle();
    EXPECT_EQ(seen, (std::vector<std::string>{"main", "other"}));
}

TEST(NotificationCenter, DroppingTheTokenRemovesTheObserverAndSkipsAQueuedDelivery)
{
    ManualExecutor main;
    NotificationCenter center;
    int calls = 0;
    auto token = center.addObserver(NSApplicationWillTerminateNotification, main, [&] { ++calls; });
    EXPECT_EQ(center.observerCount(NSApplicationWillTerminateNotification), 1u);

    center.post(NSApplicationWillTerminateNotification); // not on main: queued
    // The order matters: the delivery is already queued when the token goes, so the run below
    // shows that a queued delivery checks for its observer again before calling it.
    token.reset();
    main.runUntilIdle();
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(center.observerCount(NSApplicationWillTerminateNotification), 0u);
    center.post(NSApplicationWillTerminateNotification);
    main.runUntilIdle();
    EXPECT_EQ(calls, 0);
}

// ---- hot keys --------------------------------------------------------------------------

struct Pressed {
    // The callback is a plain function without captures, so it reaches the registry through this
    // pointer, passed along as userData.
    HotKeyRegistry* registry;
    std::vector<UInt32> ids;
    OSStatus answer = noErr;
};

// Reads the hot key's identifier out of the event and notes its number. A failed read is returned
// unchanged, and a foreign signature counts as not handled; in both cases ids stays untouched.
OSStatus recordPress(EventHandlerCallRef, EventRef event, void* userData)
{
    auto& pressed = *static_cast<Pressed*>(userData);
    EventHotKeyID id{};
    const OSStatus status = pressed.registry->GetEventParameter(
        event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof id, nullptr, &id);
    if (status != noErr)
        return status;
    if (id.signature != fourcc("HSHK"))
        return eventNotHandledErr;
    pressed.ids.push_back(id.id);
    return pressed.answer;
}

TEST(HotKeyRegistry, LinuxSpellingMapsCommandToCtrl)
{
    struct Case {
        UInt32 keyCode, modifiers;
        std::optional<std::string> spelling;
    };
    // Command becomes Ctrl, so the real Control key has to become something else, Super. For
    // example, key 45 with controlKey and cmdKey gives "Ctrl+Super+N".
    const std::vector<Case> cases{
        {46, cmdKey | shiftKey, "Ctrl+Shift+M"},
        {0, optionKey, "Alt+A"},
        {45, controlKey | cmdKey, "Ctrl+Super+N"},
        {0x24, cmdKey, std::nullopt}, // Return: not a letter key
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyCode);
        EXPECT_EQ(HotKeyRegistry::linuxSpelling(c.keyCode, c.modifiers), c.spelling);
        // Where a spelling exists, parsing it must give back the same key code and modifiers.
        if (c.spelling) {
            EXPECT_EQ(HotKeyRegistry::parseLinuxSpelling(*c.spelling), std::make_pair(c.keyCode, c.modifiers));
        }
    }
    EXPECT_EQ(HotKeyRegistry::parseLinuxSpelling("ctrl+shift+m"), std::nullopt); // modifier names are exact
    // The letter itself may be in either case, unlike the modifier names.
    EXPECT_EQ(HotKeyRegistry::parseLinuxSpelling("Ctrl+Shift+m"), std::make_pair(46u, cmdKey | shiftKey));
    EXPECT_EQ(HotKeyRegistry::parseLinuxSpelling("Ctrl+Hyper+M"), std::nullopt);
}

TEST(HotKeyRegistry, APressReachesTheHandlerWithTheRegisteredIdentifier)
{
    testing::RecordingHotKeyRegistry registry;
    Pressed pressed{&registry, {}};
    const EventTypeSpec eventType{kEventClassKeyboard, kEventHotKeyPressed};
    EventHandlerRef handler = nullptr;
    ASSERT_EQ(registry.InstallEventHandler(
                  registry.GetApplicationEventTarget(), recordPress, 1, &eventType, &pressed, &handler),
        noErr);
    EventHotKeyRef hotKey = nullptr;
    ASSERT_EQ(registry.RegisterEventHotKey(
                  46, cmdKey | shiftKey, {fourcc("HSHK"), 1}, registry.GetApplicationEventTarget(), 0, &hotKey),
        noErr);

    EXPECT_EQ(registry.press("Ctrl+Shift+M"), noErr);
    // Same key without Shift: the modifiers have to match exactly, not merely overlap.
    EXPECT_EQ(registry.press("Ctrl+M"), eventNotHandledErr); // not registered
    EXPECT_EQ(pressed.ids, std::vector<UInt32>{1});
    // Presses add no lines to the log. The comparison stands before the second registration, which
    // would add one.
    EXPECT_EQ(registry.calls(),
        (std::vector<std::string>{"InstallEventHandler", "RegisterEventHotKey 46 0x0300 HSHK 1"}));

    // A second registration of the same combination is refused.
    EventHotKeyRef again = nullptr;
    // Nothing is scripted to fail here, so this refusal comes from the base registry's own check
    // for duplicates.
    EXPECT_EQ(registry.RegisterEventHotKey(
                  46, cmdKey | shiftKey, {fourcc("HSHK"), 2}, registry.GetApplicationEventTarget(), 0, &again),
        eventHotKeyExistsErr);

    EXPECT_EQ(registry.UnregisterEventHotKey(hotKey), noErr);
    // The handler is still installed at this point, so the press goes unhandled because its
    // combination is gone.
    EXPECT_EQ(registry.press("Ctrl+Shift+M"), eventNotHandledErr);
    EXPECT_EQ(registry.RemoveEventHandler(handler), noErr);
    EXPECT_EQ(registry.handlerCount(), 0u);
}

TEST(HotKeyRegistry, FailuresAreScriptedAndTakenCombinationsRefused)
{
    testing::RecordingHotKeyRegistry registry;
    Pressed pressed{&registry, {}};
    const EventTypeSpec eventType{kEventClassKeyboard, kEventHotKeyPressed};
    EventHandlerRef handler = nullptr;
    // Stays in force for later installs until it is cleared with nullopt further down.
    registry.setInstallEventHandlerFailure(paramErr);
    EXPECT_EQ(registry.InstallEventHandler(
                  registry.GetApplicationEventTarget(), recordPress, 1, &eventType, &pressed, &handler),
        paramErr);
    EXPECT_EQ(handler, nullptr);
    EXPECT_EQ(registry.handlerCount(), 0u);

    registry.takenElsewhere(46, cmdKey | shiftKey);
    EventHotKeyRef hotKey = nullptr;
    EXPECT_EQ(registry.RegisterEventHotKey(
                  46, cmdKey | shiftKey, {fourcc("HSHK"), 1}, registry.GetApplicationEventTarget(), 0, &hotKey),
        eventHotKeyExistsErr);
    // A refused registration must leave the caller's reference alone, so it is still null.
    EXPECT_EQ(hotKey, nullptr);

    // A raw event without its direct object: the handler's read fails.
    registry.setInstallEventHandlerFailure(std::nullopt);
    ASSERT_EQ(registry.InstallEventHandler(
                  registry.GetApplicationEventTarget(), recordPress, 1, &eventType, &pressed, &handler),
        noErr);
    // The parameter list is empty, so recordPress gets an error from GetEventParameter and returns
    // it, and dispatch hands that same status back to its caller.
    EXPECT_EQ(registry.dispatch(Event{kEventClassKeyboard, kEventHotKeyPressed, {}}), eventParameterNotFoundErr);
}

// ---- media remote ----------------------------------------------------------------------

TEST(MediaRemote, CommandsReachTheirTargetsOnlyWhileEnabled)
{
    testing::RecordingRemoteCommandCenter center;
    auto& toggle = center.togglePlayPauseCommand();
    int presses = 0;
    toggle.addTarget([&](const MPRemoteCommandEvent& event) {
        EXPECT_EQ(event.command().name(), "togglePlayPause");
        ++presses;
        return MPRemoteCommandHandlerStatus::success;
    });
    // The target is already added, so being disabled is the one reason for this failure.
    EXPECT_EQ(toggle.send(), MPRemoteCommandHandlerStatus::commandFailed); // not enabled
    toggle.setEnabled(true);
    EXPECT_EQ(toggle.send(), MPRemoteCommandHandlerStatus::success);
    // Still one press after two sends: the refused one never reached the target.
    EXPECT_EQ(presses, 1);
    toggle.removeTarget(nullptr);
    EXPECT_EQ(toggle.targetCount(), 0u);
    // The command is still enabled here, so this time the failure comes from having no target.
    EXPECT_EQ(toggle.send(), MPRemoteCommandHandlerStatus::commandFailed);
    // The three sends leave no trace in the log, which holds just the changes made to the command,
    // in order.
    EXPECT_EQ(center.calls(), (std::vector<std::string>{"togglePlayPause addTarget", "togglePlayPause setEnabled(true)",
                                  "togglePlayPause removeTarget(all)"}));

    // Separate from the command centre above; it must simply give back the info and the state that
    // were last set.
    MPNowPlayingInfoCenter nowPlaying;
    nowPlaying.setNowPlayingInfo(MPNowPlayingInfo{"Hushcaster", 1.0});
    nowPlaying.setPlaybackState(MPNowPlayingPlaybackState::playing);
    EXPECT_EQ(nowPlaying.nowPlayingInfo(), (MPNowPlayingInfo{"Hushcaster", 1.0}));
    EXPECT_EQ(nowPlaying.playbackState(), MPNowPlayingPlaybackState::playing);
}

} // namespace
} // namespace platform
