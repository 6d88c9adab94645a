#pragma once

// What the tests of the published driver ask of the plug-in itself, as one
// of the plug-in's clients.

#include "platform/audio/plugin/PlugInDevicePublisher.h"

#include <cstdint>
#include <vector>

namespace hushcaster::driver::test {

// Acts as a client of the plug-in setting the box's acquired flag.
platform::OSStatus setBoxAcquired(platform::PublishedPlugIn& plugIn, bool acquired);
// Sets the box's identify property.
platform::OSStatus identifyBox(platform::PublishedPlugIn& plugIn);
// Device 3's running state as the driver reports it.
platform::UInt32 driverDeviceIsRunning(platform::PublishedPlugIn& plugIn);
// The processes of the clients the host added to device 3, by client id.
std::vector<std::int32_t> deviceClientPIDs(platform::PublishedPlugIn& plugIn);
// How many of the property changes the driver reported since the last call
// are the box's identify notification.
int takeIdentifyNotifications(platform::PublishedPlugIn& plugIn);

} // namespace hushcaster::driver::test
