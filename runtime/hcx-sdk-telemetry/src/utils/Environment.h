#pragma once
// Reading and parsing the telemetry's environment variables. Every value is
// outside input: parsed by hand, never through locale- or whitespace-tolerant
// C library calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hcx::telemetry {

bool is_valid_utf8(std::string_view bytes) noexcept;

// The variable's value, or nothing when it is absent or not valid UTF-8.
std::optional<std::string> read_env_utf8(const char* name);

// Whether the variable is present at all, whatever its value.
bool env_is_set(const char* name) noexcept;

// An optional leading "+" and one or more decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

// Ordinary decimal syntax: optional sign, digits with an optional fraction,
// optional exponent. No whitespace, hexadecimal, "inf" or "nan".
std::optional<float> parse_decimal_f32(std::string_view text) noexcept;

}  // namespace hcx::telemetry
