#pragma once

// System-wide hot keys in the shape of the Carbon event manager: an event
// handler installed on the application's event target receives a
// "hot key pressed" event whose direct object names the registered hot key.
//
// On Linux this is an in-process registry: nothing grabs the keyboard. The
// application shell (or a test) reports a key combination with press(), and
// the registry dispatches it like the event manager would. Tests that script
// failures or read the calls use testing::RecordingHotKeyRegistry. Key codes and
// modifier masks are the platform's (virtual key code 46 is M; cmdKey
// 0x0100, shiftKey 0x0200); their Linux spelling maps Command to Ctrl,
// Option to Alt and Control to Super, so Command-Shift-M is "Ctrl+Shift+M".

#include "platform/audio/CoreAudioTypes.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

using EventTargetRef = struct OpaqueEventTargetRef*;
using EventHandlerRef = struct OpaqueEventHandlerRef*;
using EventHandlerCallRef = struct OpaqueEventHandlerCallRef*;
using EventHotKeyRef = struct OpaqueEventHotKeyRef*;
using EventParamName = OSType;
using EventParamType = OSType;
using ByteCount = std::size_t;
using OptionBits = UInt32;

// One event as a handler receives it: its class, kind and parameters.
struct Event {
    OSType eventClass = 0;
    UInt32 eventKind = 0;
    std::map<EventParamName, std::pair<EventParamType, std::vector<std::uint8_t>>> parameters;
};
using EventRef = const Event*;

struct EventTypeSpec {
    OSType eventClass;
    UInt32 eventKind;
};

struct EventHotKeyID {
    OSType signature;
    UInt32 id;
};

using EventHandlerProcPtr = OSStatus (*)(EventHandlerCallRef nextHandler, EventRef event, void* userData);

constexpr OSType kEventClassKeyboard = fourcc("keyb");
constexpr UInt32 kEventHotKeyPressed = 5;
constexpr EventParamName kEventParamDirectObject = fourcc("----");
constexpr EventParamType typeEventHotKeyID = fourcc("hkid");

constexpr UInt32 cmdKey = 0x0100;
constexpr UInt32 shiftKey = 0x0200;
constexpr UInt32 optionKey = 0x0800;
constexpr UInt32 controlKey = 0x1000;

constexpr OSStatus eventNotHandledErr = -9874;
constexpr OSStatus eventHotKeyExistsErr = -9878;
constexpr OSStatus eventHotKeyInvalidErr = -9879;
constexpr OSStatus eventParameterNotFoundErr = -9870;
constexpr OSStatus paramErr = -50;

// The event manager of this process.
//
// Threads: main thread only, like the event manager; handlers run inside
// press() (or dispatch()) on the calling thread.
class HotKeyRegistry {
public:
    HotKeyRegistry();
    virtual ~HotKeyRegistry() = default;
    HotKeyRegistry(const HotKeyRegistry&) = delete;
    HotKeyRegistry& operator=(const HotKeyRegistry&) = delete;

    EventTargetRef GetApplicationEventTarget();
    // Installs handler on target for the listed event types; userData is
    // passed to it unretained. *outRef is set on success.
    virtual OSStatus InstallEventHandler(EventTargetRef target, EventHandlerProcPtr handler, UInt32 numTypes,
        const EventTypeSpec* list, void* userData, EventHandlerRef* outRef);
    virtual OSStatus RemoveEventHandler(EventHandlerRef handler);
    // Registers a key combination; eventHotKeyExistsErr when it is taken.
    virtual OSStatus RegisterEventHotKey(UInt32 keyCode, UInt32 modifiers, EventHotKeyID hotKeyID,
        EventTargetRef target, OptionBits options, EventHotKeyRef* outRef);
    virtual OSStatus UnregisterEventHotKey(EventHotKeyRef hotKey);
    OSStatus GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
        EventParamType* outActualType, ByteCount bufferSize, ByteCount* outActualSize, void* outData) const;

    // ---- the keyboard
    // The user presses a combination (platform key code and modifiers).
    // With a registered hot key for it, a hot-key-pressed event goes to the
    // handlers of its target for that event type, newest first, until one
    // answers something other than eventNotHandledErr; returns that answer,
    // or eventNotHandledErr when nothing handled it.
    OSStatus press(UInt32 keyCode, UInt32 modifiers);
    // The same with the Linux spelling ("Ctrl+Shift+M"); eventNotHandledErr
    // for a combination that cannot be spelled in the platform's codes.
    OSStatus press(std::string_view combination);
    // Sends any event to the application target's handlers (a test's raw
    // event, e.g. one without its direct object).
    OSStatus dispatch(const Event& event);

    // "Ctrl+Shift+M" for (46, cmdKey | shiftKey); nullopt for an unknown key.
    static std::optional<std::string> linuxSpelling(UInt32 keyCode, UInt32 modifiers);
    static std::optional<std::pair<UInt32, UInt32>> parseLinuxSpelling(std::string_view combination);

    // A key code as its four characters ("HSHK").
    static std::string codeText(OSType code);

protected:
    std::size_t handlerCount() const { return handlers_.size(); }
    std::size_t hotKeyCount() const { return hotKeys_.size(); }

private:
    struct Handler {
        EventHandlerProcPtr proc;
        std::vector<EventTypeSpec> types;
        void* userData;
    };
    struct HotKey {
        UInt32 keyCode;
        UInt32 modifiers;
        EventHotKeyID id;
    };

    std::uintptr_t nextRef_ = 1;
    std::map<std::uintptr_t, Handler> handlers_;
    std::map<std::uintptr_t, HotKey> hotKeys_;
    int applicationTarget_ = 0; // its address is the target
};

} // namespace platform
