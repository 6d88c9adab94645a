#pragma once
// Parsing the telemetry's environment variables (read through the runtime's
// one reader, hcx/common/Environment.h). Every value is outside input:
// parsed by hand, never through locale- or whitespace-tolerant C library
// calls.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hcx::telemetry {

// An optional leading "+" and one or more decimal digits that fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept;

// Ordinary decimal syntax: optional sign, digits with an optional fraction,
// optional exponent. No whitespace, hexadecimal, "inf" or "nan".
std::optional<float> parse_decimal_f32(std::string_view text) noexcept;

}  // namespace hcx::telemetry
