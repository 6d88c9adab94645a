#pragma once

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/UnifiedLog.h"
#include "platform/system/HotKeys.h"

#include <functional>
#include <map>
#include <memory>

namespace hushcaster {

class AppState;

// The global mute shortcut, Command-Shift-M ("Ctrl+Shift+M" on Linux):
// registers it as a system-wide hot key and toggles AppState's mute on the
// main actor when it is pressed. Logs to the unified log only (subsystem
// "zip.Vellik.Hushcaster", category "HotkeyManager").
//
// A handler that the event manager refuses is reported as a failure and
// nothing is registered, so the log never claims a shortcut that cannot
// fire; a later install() tries again.
//
// Threads: main actor only; the event manager calls the handler on the main
// thread, and the action runs later in a main-actor task. Lifetime: held by
// shared_ptr (AppState keeps it for the process); the event manager holds a
// raw pointer until uninstall() removes the handler, and the registry and
// the executors must outlive the manager.
class HotkeyManager : public std::enable_shared_from_this<HotkeyManager> {
public:
    struct Services {
        platform::Executor& main;
        platform::Scheduler& scheduler;
        platform::HotKeyRegistry& events;
        std::shared_ptr<platform::LogSink> osLog; // required
    };

    static constexpr platform::UInt32 kMuteKeyCode = 46; // M
    static constexpr platform::UInt32 kMuteModifiers = platform::cmdKey | platform::shiftKey; // 0x0300
    static constexpr platform::OSType kSignature = platform::fourcc("HSHK");
    static constexpr platform::UInt32 kMuteHotKeyID = 1;

    static std::shared_ptr<HotkeyManager> make(Services services);
    ~HotkeyManager();
    HotkeyManager(const HotkeyManager&) = delete;
    HotkeyManager& operator=(const HotkeyManager&) = delete;

    // Installs the handler and registers Command-Shift-M for appState (held
    // weakly); does nothing while installed for a living AppState.
    void install(const std::shared_ptr<AppState>& appState);
    // Registers one hot key and remembers its action under id (replacing an
    // earlier one); a refused registration is logged and stores nothing.
    // ("register" is a reserved word in C++.)
    void registerHotKey(platform::UInt32 keyCode, platform::UInt32 modifiers, platform::UInt32 id,
        std::function<void()> action);
    // The installed handler; userData is the manager.
    static platform::OSStatus handleHotKeyEvent(
        platform::EventHandlerCallRef next, platform::EventRef event, void* userData);
    // Flips AppState's mute through its observer.
    void toggleMute();
    // Unregisters every hot key, removes the handler and forgets the AppState.
    void uninstall();

    bool handlerInstalled() const { return eventHandler_ != nullptr; }
    std::size_t hotKeyCount() const { return hotKeys_.size(); }
    std::size_t actionCount() const { return actions_.size(); }

private:
    explicit HotkeyManager(Services services);

    Services services_;
    platform::Logger osLog_;
    std::weak_ptr<AppState> appState_;
    platform::EventHandlerRef eventHandler_ = nullptr;
    std::map<platform::UInt32, platform::EventHotKeyRef> hotKeys_;
    std::map<platform::UInt32, std::function<void()>> actions_;
};

} // namespace hushcaster
