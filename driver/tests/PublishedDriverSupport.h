#pragma once

// What the tests of the published driver ask of the plug-in itself, as one
// of the plug-in's clients.

#include "platform/audio/plugin/PlugInDevicePublisher.h"

namespace hushcaster::driver::test {

// Acts as a client of the plug-in setting the box's acquired flag.
platform::OSStatus setBoxAcquired(platform::PublishedPlugIn& plugIn, bool acquired);

} // namespace hushcaster::driver::test
