/*
 * Answers questions about the system's audio devices by reading Core Audio HAL properties, holding
 * no state between calls. Variable-length answers take two reads, first the size and then the
 * data, and the size the second read reports decides how much is used. Listing devices and finding
 * one by UID both start from the full ID list and query the devices in turn. A failed read comes
 * back as an empty optional or list, not as an error code.
 */
#include "hushcaster/engine/AudioDevices.h"

#include "platform/audio/AudioHardware.h"
#include "platform/audio/CFString.h"

#include <string_view>

namespace hushcaster {

using namespace platform;

namespace {

AudioObjectPropertyAddress globalAddress(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// Whether the device has a channel in the scope's stream configuration.
bool hasChannels(AudioObjectID device, AudioObjectPropertyScope scope, int* total = nullptr)
{
    const AudioObjectPropertyAddress address{kAudioDevicePropertyStreamConfiguration, scope, kAudioObjectPropertyElementMain};
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(device, &address, 0, nullptr, &size) != noErr || size == 0)
        return false;
    // At least a one-buffer list is allocated, so the header can be read through the cast even if
    // the HAL reports fewer bytes.
    std::vector<unsigned char> bytes(std::max<std::size_t>(size, audioBufferListSize(1)));
    if (AudioObjectGetPropertyData(device, &address, 0, nullptr, &size, bytes.data()) != noErr)
        return false;
    const auto* list = reinterpret_cast<const AudioBufferList*>(bytes.data());
    // The second read has updated `size`; the inner min keeps the unsigned subtraction from
    // wrapping. With an 8-byte header and 16-byte buffers, 40 bytes hold (40 − 8) / 16 = 2
    // buffers, and a larger mNumberBuffers is cut to that.
    const std::size_t fits = (size - std::min<std::size_t>(size, offsetof(AudioBufferList, mBuffers))) / sizeof(AudioBuffer);
    const std::size_t count = std::min<std::size_t>(list->mNumberBuffers, fits);
    int sum = 0;
    for (std::size_t i = 0; i < count; ++i)
        sum += int(list->mBuffers[i].mNumberChannels);
    if (total)
        *total = sum;
    return sum > 0;
}

} // namespace

std::optional<AudioObjectID> AudioDevices::systemDeviceID(AudioObjectPropertySelector selector)
{
    const auto address = globalAddress(selector);
    AudioObjectID id = 0;
    UInt32 size = sizeof id;
    // ID 0 is the HAL's unknown object, so a successful read can still mean that there is no such
    // device.
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, &id) != noErr || id == 0)
        return std::nullopt;
    return id;
}

std::optional<AudioObjectID> AudioDevices::defaultInputDeviceID()
{
    return systemDeviceID(kAudioHardwarePropertyDefaultInputDevice);
}

std::optional<AudioObjectID> AudioDevices::defaultOutputDeviceID()
{
    return systemDeviceID(kAudioHardwarePropertyDefaultOutputDevice);
}

std::vector<AudioObjectID> AudioDevices::allDeviceIDs()
{
    const auto address = globalAddress(kAudioHardwarePropertyDevices);
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &address, 0, nullptr, &size) != noErr || size == 0)
        return {};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    if (ids.empty() || AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, 0, nullptr, &size, ids.data()) != noErr)
        return {};
    // The list may have shrunk between the two reads; without this, trailing zero IDs would pass
    // for devices.
    ids.resize(size / sizeof(AudioObjectID));
    return ids;
}

std::optional<std::string> AudioDevices::stringProperty(AudioObjectID object, AudioObjectPropertySelector selector)
{
    const auto address = globalAddress(selector);
    CFStringOwner value;
    UInt32 size = sizeof(CFStringRef);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, value.out()) != noErr || !value)
        return std::nullopt;
    return value.str();
}

// Device IDs can change between runs while the UID persists, so a stored UID is resolved by a
// linear search. Devices whose UID cannot be read are passed over.
std::optional<AudioObjectID> AudioDevices::deviceID(const std::string& uid)
{
    for (AudioObjectID id : allDeviceIDs()) {
        const auto deviceUID = stringProperty(id, kAudioDevicePropertyDeviceUID);
        if (deviceUID && *deviceUID == uid)
            return id;
    }
    return std::nullopt;
}

std::vector<AudioDevices::Device> AudioDevices::devices(bool output)
{
    const AudioObjectPropertyScope scope = output ? kAudioObjectPropertyScopeOutput : kAudioObjectPropertyScopeInput;
    std::vector<Device> result;
    for (AudioObjectID id : allDeviceIDs()) {
        if (!hasChannels(id, scope))
            continue;
        const auto hiddenAddress = globalAddress(kAudioDevicePropertyIsHidden);
        // A device that lacks the property, or fails to answer it, counts as visible.
        if (AudioObjectHasProperty(id, &hiddenAddress)) {
            UInt32 hidden = 0;
            UInt32 size = sizeof hidden;
            if (AudioObjectGetPropertyData(id, &hiddenAddress, 0, nullptr, &size, &hidden) == noErr && hidden != 0)
                continue;
        }
        auto name = stringProperty(id, kAudioObjectPropertyName);
        if (!name || std::string_view(*name).starts_with("VPAUAggregateAudioDevice"))
            continue;
        // An unreadable UID leaves the device listed with an empty one.
        result.push_back({id, std::move(*name), stringProperty(id, kAudioDevicePropertyDeviceUID).value_or("")});
    }
    return result;
}

std::optional<int> AudioDevices::inputChannelCount(AudioObjectID device)
{
    int total = 0;
    // No input channels and a failed read both give nullopt, so a returned count is above 0.
    if (!hasChannels(device, kAudioObjectPropertyScopeInput, &total))
        return std::nullopt;
    return total;
}

} // namespace hushcaster
