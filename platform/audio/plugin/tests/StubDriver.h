#pragma once

// A driver for the host's tests (StubDriver.so in a bundle the test lays
// out): one device, kStubDevice, with no streams. Its configuration change
// runs what the request's info names, on the host's thread, while the host
// has the device's IO paused; a test asks for one through the exported
// StubDriver_RequestConfigurationChange(info).

#include "platform/audio/plugin/AudioServerPlugIn.h"

namespace platform::testing {

inline constexpr AudioObjectID kStubDevice = 2;

struct StubConfigurationChange {
    void (*perform)(void* context);
    void* context;
};

using StubRequestConfigurationChange = OSStatus (*)(StubConfigurationChange* change);
inline constexpr const char* kStubRequestConfigurationChange = "StubDriver_RequestConfigurationChange";

} // namespace platform::testing
