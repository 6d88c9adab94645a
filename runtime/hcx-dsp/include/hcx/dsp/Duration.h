#pragma once

#include <cstdint>

namespace hcx {

// A non-negative span of time as whole seconds and nanoseconds (< 1e9).
// Durations turn into single-precision seconds as (float)nanos / 1e9 +
// (float)secs, and come from them with the nanoseconds rounded to nearest
// (ties to even).
struct Duration {
    std::uint64_t secs = 0;
    std::uint32_t nanos = 0;

    // Exact conversion of a float number of seconds, the nanoseconds rounded
    // to nearest with ties to even. Negative values and NaN give zero; values
    // beyond the range saturate.
    static Duration from_secs_f32(float seconds);
    float as_secs_f32() const { return static_cast<float>(nanos) / 1e9f + static_cast<float>(secs); }

    friend bool operator==(const Duration&, const Duration&) = default;
};

// Float-to-count conversions: round to nearest with ties away from zero,
// saturating at the type's range; NaN gives 0.
std::uint64_t round_to_u64(float value);
std::int32_t round_to_i32(float value);

} // namespace hcx
