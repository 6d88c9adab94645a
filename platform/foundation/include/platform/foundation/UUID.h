#pragma once

#include <string>

namespace platform {

// A fresh random (version 4) UUID in its 36-character text form with upper-case
// hexadecimal digits, "E621E1F8-C36C-495A-93FC-0C247A3E6E5F", as Foundation's
// UUID().uuidString. Callable from any thread.
std::string newUUIDString();

} // namespace platform
