#pragma once

// What the controller's source files share among themselves.

#include "platform/dispatch/Clocks.h"

#include <chrono>

namespace hushcaster::controller_detail {

// The status of a controller that failed closed until the process exits.
inline constexpr const char* kUnsafeRetirementText =
    "CoreAudio could not retire the previous audio pipeline safely. Restart Hushcaster before changing audio "
    "configuration.";

inline double secondsBetween(platform::WallTime from, platform::WallTime to)
{
    return std::chrono::duration<double>(to - from).count();
}

} // namespace hushcaster::controller_detail
