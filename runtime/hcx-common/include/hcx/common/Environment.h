#pragma once

// The runtime's one way of reading environment variables. Every value is
// outside input: callers parse it by hand, never through locale- or
// whitespace-tolerant C library calls. Read at set-up only, never on the
// audio path.

#include <functional>
#include <optional>
#include <string>

namespace hcx {

// Reads one environment variable: its bytes, or nothing when it is absent.
// Injected so tests need not touch the process environment.
using EnvironmentReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment (getenv).
std::optional<std::string> read_process_environment(const char* name);

// The variable's value when it is present and valid UTF-8; nothing when it
// is absent or not valid Unicode (which counts as absent everywhere).
std::optional<std::string> read_unicode(const EnvironmentReader& read, const char* name);

} // namespace hcx
