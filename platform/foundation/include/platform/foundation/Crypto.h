#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// SHA-256 of bytes (OpenSSL libcrypto). Callable from any thread.
std::array<std::uint8_t, 32> sha256(std::string_view bytes);

// A new random (version 4) UUID in canonical upper-case form with hyphens,
// 36 characters, like Foundation's UUID().uuidString.
std::string randomUUIDString();

} // namespace platform
