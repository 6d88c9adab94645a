#pragma once

// What the controller's source files share among themselves.

#include "platform/dispatch/Clocks.h"

#include <chrono>
#include <exception>
#include <string>

namespace hushcaster::controller_detail {

// The status of a controller that failed closed until the process exits.
inline constexpr const char* kUnsafeRetirementText =
    "CoreAudio could not retire the previous audio pipeline safely. Restart Hushcaster before changing audio "
    "configuration.";

inline double secondsBetween(platform::WallTime from, platform::WallTime to)
{
    return std::chrono::duration<double>(to - from).count();
}

// What an error caught as an exception says.
inline std::string describe(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "Unknown error";
    }
}

} // namespace hushcaster::controller_detail
