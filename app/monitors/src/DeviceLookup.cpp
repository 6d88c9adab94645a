/*
 * Answers device queries by reading properties of the HAL's system object and of single devices.
 * The UID lookup walks the full device list and reads each device's UID in turn, so its cost grows
 * with the number of devices.
 */
#include "DeviceLookup.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/CFString.h"

namespace hushcaster::deviceLookup {

using namespace platform;

namespace {
constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}
} // namespace

std::optional<AudioObjectID> defaultInputDeviceID()
{
    const auto address = global(kAudioHardwarePropertyDefaultInputDevice);
    AudioObjectID id = kAudioObjectUnknown;
    UInt32 size = sizeof id;
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id) != noErr || id == 0)
        return std::nullopt;
    return id;
}

std::vector<AudioObjectID> allDeviceIDs()
{
    const auto address = global(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr || size == 0)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr)
        return {};
    // The list can shrink between the size query and the read, which updates size: 12 bytes make
    // room for 3 IDs, and if 8 come back, the unused third is cut off.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::optional<AudioObjectID> deviceID(const std::string& uid)
{
    const auto address = global(kAudioDevicePropertyDeviceUID);
    for (AudioObjectID id : allDeviceIDs()) {
        // A fresh owner for each device keeps one UID from carrying over to the next. A read that
        // succeeds without a string is skipped too.
        CFStringOwner value;
        UInt32 size = sizeof(CFStringRef);
        if (AudioObjectGetPropertyData(id, &address, 0, nullptr, &size, value.out()) != noErr || !value)
            continue;
        if (value.str() == uid)
            return id;
    }
    return std::nullopt;
}

} // namespace hushcaster::deviceLookup
