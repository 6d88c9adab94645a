#pragma once

// The two device queries the monitors need, read from the HAL the way the
// application's device queries do: failures become absent values.

#include "platform/audio/CoreAudioTypes.h"

#include <optional>
#include <string>
#include <vector>

namespace hushcaster::deviceLookup {

// The system default input; absent when the read fails or yields 0.
std::optional<platform::AudioObjectID> defaultInputDeviceID();
// The device list in the HAL's order; empty on any failure.
std::vector<platform::AudioObjectID> allDeviceIDs();
// The first device whose UID equals uid (case-sensitive); devices whose UID
// cannot be read are skipped.
std::optional<platform::AudioObjectID> deviceID(const std::string& uid);

} // namespace hushcaster::deviceLookup
