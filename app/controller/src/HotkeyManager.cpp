/*
 * Registers the mute hotkey with the event services and turns each press into a mute toggle on the
 * app state. install() adds the event handler first and the key second; a press then reaches the
 * static handler, which reads the hotkey's id and queues the matching action on the main executor.
 * The app state is held weakly, so a press after it has gone does nothing. uninstall() undoes both
 * steps and lets a later install() start afresh.
 */
#include "hushcaster/controller/HotkeyManager.h"

#include "hushcaster/controller/AppState.h"

#include <cstdlib>

namespace hushcaster {

using namespace platform;

// The object has to be owned by a shared_ptr from the start, because install() and the event
// handler call weak_from_this() and shared_from_this().
std::shared_ptr<HotkeyManager> HotkeyManager::make(Services services)
{
    return std::shared_ptr<HotkeyManager>(new HotkeyManager(std::move(services)));
}

HotkeyManager::HotkeyManager(Services services)
    : services_(std::move(services))
    , osLog_("zip.Vellik.Hushcaster", "HotkeyManager", services_.osLog)
{
}

HotkeyManager::~HotkeyManager()
{
    // The event manager holds a raw pointer to this manager.
    if (eventHandler_)
        services_.events.RemoveEventHandler(eventHandler_);
}

void HotkeyManager::install(const std::shared_ptr<AppState>& appState)
{
    // A live app state marks the manager as installed, so a repeated call returns before it can
    // add a second handler.
    if (!appState_.expired())
        return;
    appState_ = appState;
    const EventTypeSpec eventType{kEventClassKeyboard, kEventHotKeyPressed};
    EventHandlerRef handler = nullptr;
    const OSStatus status = services_.events.InstallEventHandler(
        services_.events.GetApplicationEventTarget(), &HotkeyManager::handleHotKeyEvent, 1, &eventType, this, &handler);
    if (status != noErr || !handler) {
        // Without a handler a registered key would never fire: register
        // nothing, and let a later install() try again.
        osLog_.error("InstallEventHandler failed: status=" + std::to_string(status) + "; hotkeys not installed");
        appState_.reset();
        return;
    }
    eventHandler_ = handler;
    // actions_ belongs to this manager, so a strong reference in the action would be a cycle that
    // keeps the manager alive.
    registerHotKey(kMuteKeyCode, kMuteModifiers, kMuteHotKeyID, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->toggleMute();
    });
    osLog_.info("hotkeys installed (carbon, count=" + std::to_string(hotKeys_.size()) + ")");
}

void HotkeyManager::registerHotKey(UInt32 keyCode, UInt32 modifiers, UInt32 id, std::function<void()> action)
{
    EventHotKeyRef ref = nullptr;
    const OSStatus status = services_.events.RegisterEventHotKey(
        keyCode, modifiers, EventHotKeyID{kSignature, id}, services_.events.GetApplicationEventTarget(), 0, &ref);
    // The reference is kept for uninstall() and the action for the handler's lookup, under the
    // same id. After a failure neither map has an entry, so the count logged by install() leaves
    // the key out.
    if (status == noErr && ref) {
        hotKeys_[id] = ref;
        actions_[id] = std::move(action);
        return;
    }
    osLog_.error("RegisterEventHotKey failed: status=" + std::to_string(status) + " id=" + std::to_string(id));
}

OSStatus HotkeyManager::handleHotKeyEvent(EventHandlerCallRef, EventRef event, void* userData)
{
    if (!event || !userData)
        return eventNotHandledErr;
    auto* manager = static_cast<HotkeyManager*>(userData);
    // The maps and the app state are used without a lock, so a call on another thread ends the
    // process instead of racing with them.
    if (!manager->services_.main.isCurrent()) {
        manager->osLog_.fault("handleHotKeyEvent called off the main thread");
        std::abort();
    }
    EventHotKeyID hotKeyID{};
    const OSStatus status = manager->services_.events.GetEventParameter(
        event, kEventParamDirectObject, typeEventHotKeyID, nullptr, sizeof hotKeyID, nullptr, &hotKeyID);
    if (status != noErr)
        return status;
    // The action runs later, never inside the event manager's dispatch.
    spawn(manager->services_.main, manager->services_.scheduler,
        [self = manager->shared_from_this(), id = hotKeyID.id]() -> Task<void> {
            // The lookup happens when the task runs, not at the press: a press still queued when
            // uninstall() clears actions_ finds nothing and is dropped.
            if (auto found = self->actions_.find(id); found != self->actions_.end())
                found->second();
            co_return;
        });
    return noErr;
}

void HotkeyManager::toggleMute()
{
    auto appState = appState_.lock();
    if (!appState)
        return;
    appState->setIsMuted(!appState->isMuted());
    osLog_.info(std::string("\u2318\u21e7M \u2192 isMuted=") + (appState->isMuted() ? "true" : "false"));
}

void HotkeyManager::uninstall()
{
    // The keys go before the handler, so no key stays registered with nothing to receive it.
    for (const auto& [id, ref] : hotKeys_)
        services_.events.UnregisterEventHotKey(ref);
    hotKeys_.clear();
    actions_.clear();
    if (eventHandler_) {
        services_.events.RemoveEventHandler(eventHandler_);
        // Cleared so that the destructor does not remove the same handler again.
        eventHandler_ = nullptr;
    }
    appState_.reset();
}

} // namespace hushcaster
