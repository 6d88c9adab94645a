/*
 * Turns environment text into numbers by a strict decimal grammar and answers nullopt for whatever
 * does not fit it. Both functions are pure and must consume the text to its end, so a trailing
 * unit or space fails the parse. The integer parser accumulates digits by hand, while the float
 * parser checks the shape itself and leaves the rounding to from_chars.
 */
#include "utils/Environment.h"

#include <charconv>
#include <cstdlib>
#include <limits>

namespace hcx::telemetry {

std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text) noexcept {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checked before multiplying, because unsigned arithmetic wraps silently. After
        // 1844674407370955161, the digit 5 passes (the limit is that same value) and 6 is refused
        // (the limit drops by one).
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::optional<float> parse_decimal_f32(std::string_view text) noexcept {
    std::string_view body = text;
    bool negative = false;
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        // from_chars takes no leading plus, so the sign is stripped here and applied to the result
        // at the end.
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    // Validate the shape first: from_chars alone would also take "inf", "nan"
    // and hexadecimal digits after a "0x"-less mantissa in some modes.
    std::size_t i = 0;
    std::size_t mantissa_digits = 0;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    if (i < body.size() && body[i] == '.') {
        ++i;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++mantissa_digits;
    }
    // Digits on one side of the point are enough: "5." and ".5" pass, "." does not.
    if (mantissa_digits == 0) return std::nullopt;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        std::size_t exponent_digits = 0;
        while (i < body.size() && body[i] >= '0' && body[i] <= '9') ++i, ++exponent_digits;
        if (exponent_digits == 0) return std::nullopt;
    }
    if (i != body.size()) return std::nullopt;

    float value = 0.0f;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value,
                                              std::chars_format::general);
    if (error == std::errc::result_out_of_range) {
        // Outside single precision: let the double parse decide between an
        // overflow (infinity) and an underflow (zero).
        double wide = 0.0;
        // Text outside double's range too, such as "1e400", is refused.
        const auto [wide_end, wide_error] = std::from_chars(body.data(), body.data() + body.size(), wide,
                                                            std::chars_format::general);
        if (wide_error != std::errc() || wide_end != body.data() + body.size()) return std::nullopt;
        value = static_cast<float>(wide);
    } else if (error != std::errc() || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

}  // namespace hcx::telemetry
