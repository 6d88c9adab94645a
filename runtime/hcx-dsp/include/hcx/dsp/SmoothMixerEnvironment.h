#pragma once

#include "hcx/common/Environment.h"
#include "hcx/dsp/Duration.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hcx {

// The smart-mixer settings the environment may replace.
struct SmoothMixerSettings {
    float vad_threshold_low_clip = 0.0f;
    float vad_threshold_max = 0.0f;
    float max_dry_wet = 0.0f;
    Duration smoothing_time;
};

// Replaces settings by these variables, read in this order:
//   "HCX_SMOOTH_MIXER_VAD_THRESHOLD_LOW_CLIP"  vad_threshold_low_clip
//   "HCX_SMOOTH_MIXER_VAD_THRESHOLD_MAX"       vad_threshold_max
//   "HCX_SMOOTH_MIXER_MAX_DRY_WET"             max_dry_wet
//   "HCX_SMOOTH_MIXER_SMOOTHING_TIME"          smoothing_time (seconds)
// A value is used only when it is valid UTF-8 and a float literal without
// surrounding white space (optional sign, digits with optional fraction and
// exponent, or inf / infinity / nan in any case). Values that would break the
// output are ignored like an absent variable, so the given setting stays: a
// threshold outside [0, 1) (no probability exceeds 1: the output would be
// silenced for good), a maximum dry/wet outside [0, 1] (it weighs the wet
// signal against the dry one; NaN would make every output sample NaN), and
// a smoothing time that is not finite, not above zero or shorter than half a
// sample at `sample_rate` (the gain would never move).
SmoothMixerSettings apply_smooth_mixer_environment(SmoothMixerSettings settings, std::uint32_t sample_rate,
                                                   const EnvironmentReader& read);

// Parses a float literal as above, correctly rounded to single precision
// (overflow gives infinity); nothing when the text is not one.
std::optional<float> parse_float_literal(std::string_view text);

} // namespace hcx
