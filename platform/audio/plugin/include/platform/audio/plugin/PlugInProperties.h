// Reading a loaded driver's properties as the host does: through the
// driver's own interface, on a control thread (never a real-time one).
#pragma once

#include "platform/audio/plugin/PlugInHost.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::driverprop {

// One value of a fixed size, or nothing when the object lacks the property
// or answers with another size.
template <class T>
inline std::optional<T> read(PlugInHost& host, AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    AudioServerPlugInDriverRef driver = host.driver();
    AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    T value{};
    UInt32 used = 0;
    if (!(*driver)->HasProperty(driver, object, 0, &address)
        || (*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, sizeof value, &used, &value) != noErr
        || used != sizeof value)
        return std::nullopt;
    return value;
}

// A list of objects, empty when the object has none or refuses.
inline std::vector<AudioObjectID> readList(PlugInHost& host, AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    AudioServerPlugInDriverRef driver = host.driver();
    AudioObjectPropertyAddress address{selector, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if ((*driver)->GetPropertyDataSize(driver, object, 0, &address, 0, nullptr, &size) != noErr || size == 0)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID) + 1);
    UInt32 used = 0;
    if ((*driver)->GetPropertyData(driver, object, 0, &address, 0, nullptr, UInt32(ids.size() * sizeof(AudioObjectID)),
            &used, ids.data())
        != noErr)
        return {};
    ids.resize(used / sizeof(AudioObjectID));
    return ids;
}

// A string property as UTF-8, empty when absent.
inline std::string readString(PlugInHost& host, AudioObjectID object, AudioObjectPropertySelector selector)
{
    auto value = read<CFStringRef>(host, object, selector);
    if (!value || !*value)
        return {};
    const char* text = CFStringGetCStringPtr(*value, kCFStringEncodingUTF8);
    std::string result = text ? text : "";
    CFRelease(*value);
    return result;
}

} // namespace platform::driverprop
