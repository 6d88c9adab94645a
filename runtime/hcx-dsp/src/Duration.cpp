/*
 * Converts floats to integers with a defined result for every input, because casting a float the
 * target type cannot hold is undefined in C++. NaN becomes zero and values too large saturate.
 */
#include "hcx/dsp/Duration.h"

#include <cmath>
#include <limits>

namespace hcx {

Duration Duration::from_secs_f32(float seconds)
{
    // The negated comparison also catches NaN, which would pass a plain seconds <= 0 test.
    if (!(seconds > 0.0f))
        return {};
    if (seconds >= 18446744073709551616.0f)
        return {std::numeric_limits<std::uint64_t>::max(), 999'999'999};
    // A float has 24 significant bits and 1e9 needs 30, so the fraction times
    // 1e9 is exact in the 64-bit significand of long double.
    const long double exact = seconds;
    const long double whole = std::floor(exact);
    std::uint64_t secs = static_cast<std::uint64_t>(whole);
    const long double nanos = std::nearbyint((exact - whole) * 1e9L);
    if (nanos >= 1e9L) {
        if (secs == std::numeric_limits<std::uint64_t>::max())
            return {secs, 999'999'999};
        return {secs + 1, 0};
    }
    return {secs, static_cast<std::uint32_t>(nanos)};
}

std::uint64_t round_to_u64(float value)
{
    if (!(value > 0.0f))
        return 0;
    const float rounded = std::round(value);
    // The bound is 2^64 because a float holds it exactly; the largest 64-bit integer is no float
    // value and would round up to it.
    if (rounded >= 18446744073709551616.0f)
        return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(rounded);
}

std::int32_t round_to_i32(float value)
{
    if (std::isnan(value))
        return 0;
    const float rounded = std::round(value);
    if (rounded >= 2147483648.0f)
        return std::numeric_limits<std::int32_t>::max();
    if (rounded <= -2147483648.0f)
        return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(rounded);
}

} // namespace hcx
