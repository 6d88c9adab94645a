#pragma once

#include <string_view>

namespace hushcaster {

// Text tests on device names (UTF-8). Callable from any thread.

// word occurs in text, ignoring case by Unicode case folding, without any
// locale: the test that marks virtual loop-back devices.
bool caseInsensitiveContains(std::string_view text, std::string_view word);

// word occurs in text, ignoring case under the user's locale: the test for
// the product's own devices.
bool localizedCaseInsensitiveContains(std::string_view text, std::string_view word);

// Orders names as the user's locale sorts them, ignoring case: negative when
// a sorts before b, 0 when they compare equal, positive otherwise.
int localizedCaseInsensitiveCompare(std::string_view a, std::string_view b);

} // namespace hushcaster
