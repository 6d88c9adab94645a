/*
 * Small synchronous wrappers that let a test read or write one audio property in one expression.
 * They build an address, call the AudioObject functions with no qualifier data, and return the
 * status beside the value, so a test can check either. Scalar and string reads take one call,
 * while lists and stream layouts first ask for a byte size and then fetch into storage of that
 * size. The readers assert nothing themselves, so a caller that looks at the value alone will not
 * notice a failing status.
 */
#pragma once

#include "platform/audio/AudioHardware.h"
#include "platform/audio/AudioWorld.h"
#include "platform/audio/CFString.h"

#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

inline AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    return {selector, scope, kAudioObjectPropertyElementMain};
}

struct U32Read {
    OSStatus status;
    UInt32 value;
};

inline U32Read readU32(AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    auto a = address(selector, scope);
    // Preset to a nonzero pattern so that a call that stores nothing can be told apart from one
    // that stores 0.
    UInt32 value = 0xDEADBEEF;
    UInt32 size = sizeof value;
    OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, &value);
    return {status, value};
}

struct StringRead {
    OSStatus status;
    std::optional<std::string> text; // nothing: a null string
};

inline StringRead readString(AudioObjectID object, AudioObjectPropertySelector selector)
{
    auto a = address(selector);
    CFStringOwner string;
    UInt32 size = sizeof(CFStringRef);
    OSStatus status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, string.out());
    // A null string with noErr is a valid answer. It gives noErr and no text, whereas a failure
    // gives its own status and no text.
    if (status != noErr || !string)
        return {status, std::nullopt};
    return {status, string.str()};
}

struct IDsRead {
    OSStatus status;
    std::vector<AudioObjectID> ids;
};

inline IDsRead readIDs(AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal)
{
    auto a = address(selector, scope);
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(object, &a, 0, nullptr, &size);
    if (status != noErr)
        return {status, {}};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    status = AudioObjectGetPropertyData(object, &a, 0, nullptr, &size, ids.data());
    // The size is in-out: the read replaces the capacity with the bytes it stored. If 12 bytes
    // were announced and 4 arrive, the vector goes from three ids to one, so no zero-filled tail
    // is taken for ids.
    ids.resize(size / sizeof(AudioObjectID));
    return {status, ids};
}

// Channels of each buffer of a stream configuration, or the failing status.
struct LayoutRead {
    OSStatus status;
    std::vector<UInt32> channels;
};

inline LayoutRead readLayout(AudioObjectID device, AudioObjectPropertyScope scope)
{
    auto a = address(kAudioDevicePropertyStreamConfiguration, scope);
    UInt32 size = 0;
    OSStatus status = AudioObjectGetPropertyDataSize(device, &a, 0, nullptr, &size);
    if (status != noErr)
        return {status, {}};
    std::vector<unsigned char> bytes(size);
    status = AudioObjectGetPropertyData(device, &a, 0, nullptr, &size, bytes.data());
    if (status != noErr)
        return {status, {}};
    auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
    std::vector<UInt32> channels;
    // AudioBufferList declares a single trailing buffer, but the byte vector has room for as many
    // as the size call announced, so indexing past the first stays inside it.
    for (UInt32 i = 0; i < list->mNumberBuffers; ++i)
        channels.push_back(list->mBuffers[i].mNumberChannels);
    return {status, channels};
}

inline OSStatus writeU32(AudioObjectID object, AudioObjectPropertySelector selector, UInt32 value)
{
    // Writes go to the global scope and main element, the same address that readU32 uses by
    // default, so a write can be checked by reading it back.
    auto a = address(selector);
    return AudioObjectSetPropertyData(object, &a, 0, nullptr, sizeof value, &value);
}

} // namespace platform::testing
