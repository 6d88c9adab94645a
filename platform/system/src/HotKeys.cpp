/*
 * Keeps handlers and hot keys in two maps keyed from one shared counter, and turns a key press
 * into an event sent through the handlers. A press in Linux spelling is parsed into a key code and
 * modifier mask; a matching hot key then puts its ID into the event as the direct object, and a
 * handler reads it back with GetEventParameter. The references given to callers are map keys cast
 * to pointer types, so they serve for lookup and must not be dereferenced.
 */
#include "platform/system/HotKeys.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace platform {
namespace {

// The platform's virtual key codes of the letter keys (ANSI layout).
constexpr std::array<std::pair<char, UInt32>, 26> kLetterKeyCodes{{
    {'A', 0x00}, {'S', 0x01}, {'D', 0x02}, {'F', 0x03}, {'H', 0x04}, {'G', 0x05}, {'Z', 0x06}, {'X', 0x07},
    {'C', 0x08}, {'V', 0x09}, {'B', 0x0B}, {'Q', 0x0C}, {'W', 0x0D}, {'E', 0x0E}, {'R', 0x0F}, {'Y', 0x10},
    {'T', 0x11}, {'O', 0x1F}, {'U', 0x20}, {'I', 0x22}, {'P', 0x23}, {'L', 0x25}, {'J', 0x26}, {'K', 0x28},
    {'N', 0x2D}, {'M', 0x2E},
}};

// Linux modifier names in the order they are written, and their masks.
constexpr std::array<std::pair<std::string_view, UInt32>, 4> kModifiers{{
    {"Ctrl", cmdKey}, {"Super", controlKey}, {"Alt", optionKey}, {"Shift", shiftKey},
}};


} // namespace

HotKeyRegistry::HotKeyRegistry() = default;

std::string HotKeyRegistry::codeText(OSType code)
{
    // The high byte comes first: 0x6B657962, shifted by 24, 16, 8 and 0, gives "keyb".
    std::string text(4, ' ');
    for (int i = 0; i < 4; ++i)
        text[i] = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
    return text;
}

EventTargetRef HotKeyRegistry::GetApplicationEventTarget()
{
    // The member's address is unique to this registry, so a target obtained from another registry
    // fails the checks in the install and register calls.
    return reinterpret_cast<EventTargetRef>(&applicationTarget_);
}

OSStatus HotKeyRegistry::InstallEventHandler(EventTargetRef target, EventHandlerProcPtr handler, UInt32 numTypes,
    const EventTypeSpec* list, void* userData, EventHandlerRef* outRef)
{
    // A null list is accepted when numTypes is 0; that handler is stored but matches no event.
    if (target != GetApplicationEventTarget() || !handler || (numTypes > 0 && !list))
        return paramErr;
    // Counting up from 1 keeps references non-null and avoids reusing a removed one. It also makes
    // map order the order of installation, which dispatch relies on.
    const auto ref = nextRef_++;
    handlers_[ref] = Handler{handler, std::vector<EventTypeSpec>(list, list + numTypes), userData};
    if (outRef)
        *outRef = reinterpret_cast<EventHandlerRef>(ref);
    return noErr;
}

OSStatus HotKeyRegistry::RemoveEventHandler(EventHandlerRef handler)
{
    return handlers_.erase(reinterpret_cast<std::uintptr_t>(handler)) ? noErr : paramErr;
}

OSStatus HotKeyRegistry::RegisterEventHotKey(UInt32 keyCode, UInt32 modifiers, EventHotKeyID hotKeyID,
    EventTargetRef target, OptionBits options, EventHotKeyRef* outRef)
{
    if (target != GetApplicationEventTarget() || options != 0)
        return paramErr;
    // Both key code and modifiers must be equal to clash, so M with Command and M with
    // Command-Shift can coexist. This uniqueness lets press stop at its first match.
    const bool taken = std::any_of(hotKeys_.begin(), hotKeys_.end(),
        [&](const auto& entry) { return entry.second.keyCode == keyCode && entry.second.modifiers == modifiers; });
    if (taken)
        return eventHotKeyExistsErr;
    const auto ref = nextRef_++;
    hotKeys_[ref] = HotKey{keyCode, modifiers, hotKeyID};
    if (outRef)
        *outRef = reinterpret_cast<EventHotKeyRef>(ref);
    return noErr;
}

OSStatus HotKeyRegistry::UnregisterEventHotKey(EventHotKeyRef hotKey)
{
    return hotKeys_.erase(reinterpret_cast<std::uintptr_t>(hotKey)) ? noErr : eventHotKeyInvalidErr;
}

OSStatus HotKeyRegistry::GetEventParameter(EventRef event, EventParamName name, EventParamType desiredType,
    EventParamType* outActualType, ByteCount bufferSize, ByteCount* outActualSize, void* outData) const
{
    if (!event)
        return paramErr;
    const auto found = event->parameters.find(name);
    // A parameter stored under another type counts as not found; no conversion is tried.
    if (found == event->parameters.end() || found->second.first != desiredType)
        return eventParameterNotFoundErr;
    const auto& bytes = found->second.second;
    if (outActualType)
        *outActualType = found->second.first;
    if (outActualSize)
        *outActualSize = bytes.size();
    // Copies what fits and still answers noErr when the buffer is too small. Callers can compare
    // outActualSize with their buffer, or pass a null outData to learn the size first.
    if (outData)
        std::memcpy(outData, bytes.data(), std::min(bufferSize, bytes.size()));
    return noErr;
}

OSStatus HotKeyRegistry::press(UInt32 keyCode, UInt32 modifiers)
{
    for (const auto& [ref, hotKey] : hotKeys_) {
        if (hotKey.keyCode != keyCode || hotKey.modifiers != modifiers)
            continue;
        Event event{kEventClassKeyboard, kEventHotKeyPressed, {}};
        // The ID travels as raw bytes, so a handler must read it into an EventHotKeyID.
        std::vector<std::uint8_t> bytes(sizeof(EventHotKeyID));
        std::memcpy(bytes.data(), &hotKey.id, sizeof(EventHotKeyID));
        event.parameters[kEventParamDirectObject] = {typeEventHotKeyID, std::move(bytes)};
        // The ID is already copied and the loop isn't resumed after this, so a handler may
        // unregister the very hot key that triggered it.
        return dispatch(event);
    }
    return eventNotHandledErr;
}

OSStatus HotKeyRegistry::press(std::string_view combination)
{
    auto parsed = parseLinuxSpelling(combination);
    return parsed ? press(parsed->first, parsed->second) : eventNotHandledErr;
}

OSStatus HotKeyRegistry::dispatch(const Event& event)
{
    // Newest first, like the event manager's handler stack. A copy, since a
    // handler may install or remove handlers.
    const auto handlers = handlers_;
    // Because the copy is walked, a handler removed by a newer one during this event is still
    // called. Its userData must therefore stay valid until dispatch returns.
    for (auto it = handlers.rbegin(); it != handlers.rend(); ++it) {
        const Handler& handler = it->second;
        const bool wants = std::any_of(handler.types.begin(), handler.types.end(), [&](const EventTypeSpec& type) {
            return type.eventClass == event.eventClass && type.eventKind == event.eventKind;
        });
        if (!wants)
            continue;
        const OSStatus status = handler.proc(nullptr, &event, handler.userData);
        if (status != eventNotHandledErr)
            return status;
    }
    return eventNotHandledErr;
}

std::optional<std::string> HotKeyRegistry::linuxSpelling(UInt32 keyCode, UInt32 modifiers)
{
    const auto key = std::find_if(
        kLetterKeyCodes.begin(), kLetterKeyCodes.end(), [keyCode](const auto& entry) { return entry.second == keyCode; });
    if (key == kLetterKeyCodes.end())
        return std::nullopt;
    std::string text;
    // Names follow the table's order, whatever order the masks were combined in.
    for (const auto& [name, mask] : kModifiers)
        if (modifiers & mask)
            text.append(name).append("+");
    text.push_back(key->first);
    return text;
}

std::optional<std::pair<UInt32, UInt32>> HotKeyRegistry::parseLinuxSpelling(std::string_view combination)
{
    UInt32 modifiers = 0;
    // Each pass strips one modifier and its plus: "Ctrl+Shift+M" becomes "Shift+M" with 0x0100,
    // then "M" with 0x0300. Modifier names are case-sensitive, their order is free, and a repeated
    // one changes nothing.
    while (true) {
        const auto plus = combination.find('+');
        if (plus == std::string_view::npos)
            break;
        const auto name = combination.substr(0, plus);
        const auto modifier = std::find_if(
            kModifiers.begin(), kModifiers.end(), [name](const auto& entry) { return entry.first == name; });
        if (modifier == kModifiers.end())
            return std::nullopt;
        modifiers |= modifier->second;
        combination.remove_prefix(plus + 1);
    }
    // Just the key may remain. "Ctrl+" leaves nothing and "Ctrl+F5" leaves two characters, so both
    // are refused.
    if (combination.size() != 1)
        return std::nullopt;
    char letter = combination[0];
    // The table holds capitals, so "Ctrl+m" is raised to match "Ctrl+M".
    if (letter >= 'a' && letter <= 'z')
        letter = static_cast<char>(letter - 'a' + 'A');
    const auto key = std::find_if(
        kLetterKeyCodes.begin(), kLetterKeyCodes.end(), [letter](const auto& entry) { return entry.first == letter; });
    if (key == kLetterKeyCodes.end())
        return std::nullopt;
    return std::make_pair(key->second, modifiers);
}

} // namespace platform
