#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace hushcaster {

using platform::AudioObjectID;

// The application's questions to the hardware layer about devices.
//
// Every query is synchronous, never logs and never throws: a failed hardware
// call becomes an absent value, an empty list or an empty UID. Callable from
// any thread except the real-time render threads (they allocate).
struct AudioDevices {
    struct Device {
        AudioObjectID id = 0;
        std::string name;
        std::string uid; // empty when the UID cannot be read

        friend bool operator==(const Device&, const Device&) = default;
    };

    // The system default devices; absent when the read fails or yields 0.
    static std::optional<AudioObjectID> defaultInputDeviceID();
    static std::optional<AudioObjectID> defaultOutputDeviceID();
    static std::optional<AudioObjectID> systemDeviceID(platform::AudioObjectPropertySelector selector);

    // Every device, in the hardware layer's order; empty on any failure.
    static std::vector<AudioObjectID> allDeviceIDs();
    // The first device whose UID equals uid exactly (case-sensitive).
    static std::optional<AudioObjectID> deviceID(const std::string& uid);
    // Visible, named devices with at least one channel in that direction,
    // excluding the voice-processing unit's private aggregates. Unsorted.
    static std::vector<Device> devices(bool output);
    // A string property (global scope) such as kAudioObjectPropertyName.
    static std::optional<std::string> stringProperty(AudioObjectID object, platform::AudioObjectPropertySelector selector);
    // Sum of the input stream configuration's channels; absent when
    // unreadable or 0.
    static std::optional<int> inputChannelCount(AudioObjectID device);
};

} // namespace hushcaster
