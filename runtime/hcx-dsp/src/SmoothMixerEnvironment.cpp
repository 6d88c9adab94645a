/*
 * Lets environment variables override the smooth mixer's settings. Each value passes through
 * read_float() to a strict parser and then a range check; a variable that is absent, malformed or
 * out of range leaves the incoming setting as it was. The parser works on the whole text and does
 * not depend on the locale, because it checks the grammar itself before calling std::from_chars.
 */
#include "hcx/dsp/SmoothMixerEnvironment.h"

#include <charconv>
#include <cmath>
#include <limits>

namespace hcx {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only ASCII letters of text, so lower must already be in lower case.
bool equals_ignoring_case(std::string_view text, std::string_view lower)
{
    if (text.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i])
            return false;
    }
    return true;
}

// digits [. digits] | . digits, then an optional exponent.
bool is_decimal(std::string_view s)
{
    std::size_t i = 0, integer = 0, fraction = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i, ++integer;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++fraction;
    }
    // A digit is needed on at least one side of the point: "1." and ".5" pass, "." does not.
    if (integer == 0 && fraction == 0)
        return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-'))
            ++i;
        std::size_t exponent = 0;
        while (i < s.size() && is_digit(s[i]))
            ++i, ++exponent;
        if (exponent == 0)
            return false;
    }
    // Trailing characters, spaces included, make the text invalid.
    return i == s.size();
}

std::optional<float> read_float(const EnvironmentReader& read, const char* name)
{
    const auto text = read_unicode(read, name);
    if (!text)
        return std::nullopt;
    return parse_float_literal(*text);
}

} // namespace

std::optional<float> parse_float_literal(std::string_view text)
{
    bool negative = false;
    std::string_view body = text;
    // The sign is taken off here because std::from_chars rejects a leading plus. A second sign, as
    // in "+-1", then fails the grammar check.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
        negative = body.front() == '-';
        body.remove_prefix(1);
    }
    if (equals_ignoring_case(body, "inf") || equals_ignoring_case(body, "infinity"))
        return negative ? -std::numeric_limits<float>::infinity() : std::numeric_limits<float>::infinity();
    if (equals_ignoring_case(body, "nan"))
        return std::numeric_limits<float>::quiet_NaN();
    // std::from_chars alone would accept a valid prefix, reading "0.5x" as 0.5.
    if (!is_decimal(body))
        return std::nullopt;

    float value = 0.0f;
    const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
    if (error == std::errc::result_out_of_range) {
        // Beyond float's range one way or the other: settle it in double,
        // and beyond double's by the exponent's sign.
        double wide = 0.0;
        const auto [wide_end, wide_error] = std::from_chars(body.data(), body.data() + body.size(), wide);
        // "1e40" fits a double but exceeds float and becomes infinity; "1e-50" narrows to 0.
        if (wide_error == std::errc{})
            value = std::fabs(wide) > std::numeric_limits<float>::max() ? std::numeric_limits<float>::infinity()
                                                                         : static_cast<float>(wide);
        else
            value = body.find("e-") != std::string_view::npos || body.find("E-") != std::string_view::npos
                ? 0.0f
                : std::numeric_limits<float>::infinity();
    } else if (error != std::errc{} || end != body.data() + body.size()) {
        return std::nullopt;
    }
    return negative ? -value : value;
}

SmoothMixerSettings apply_smooth_mixer_environment(SmoothMixerSettings settings, std::uint32_t sample_rate,
                                                   const EnvironmentReader& read)
{
    // A voice probability never exceeds 1: a threshold of 1 or more would
    // silence the output for good. The dry/wet weight mixes, so it lies in
    // [0, 1]. NaN fails both tests.
    const auto threshold = [](float v) { return v >= 0.0f && v < 1.0f; };
    // With this test 0.99 is taken, while 1.0, infinity and -0.1 are ignored.
    if (const auto v = read_float(read, "HCX_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP"); v && threshold(*v))
        settings.vad_threshold_low_clip = *v;
    if (const auto v = read_float(read, "HCX_SMOOTH_MIXER_VAD_THRESHOLD_MAX"); v && threshold(*v))
        settings.vad_threshold_max = *v;
    if (const auto v = read_float(read, "HCX_SMOOTH_MIXER_MAX_DRY_WET"); v && *v >= 0.0f && *v <= 1.0f)
        settings.max_dry_wet = *v;
    // Infinity parses successfully, so finiteness is tested before the value is turned into a
    // Duration.
    if (const auto v = read_float(read, "HCX_SMOOTH_MIXER_SMOOTHING_TIME"); v && std::isfinite(*v) && *v > 0.0f) {
        const Duration time = Duration::from_secs_f32(*v);
        // This repeats the SmoothMixer constructor's ramp_length computation, so an accepted time
        // yields a ramp of at least one sample. At 48000 Hz, 0.00001 s is 0.48 samples and is
        // refused, while 0.00002 s is 0.96 and rounds to 1.
        if (round_to_i32(time.as_secs_f32() * static_cast<float>(sample_rate)) >= 1)
            settings.smoothing_time = time;
    }
    return settings;
}

} // namespace hcx
