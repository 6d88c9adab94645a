#pragma once

#include "hcxmodel/ModelError.h"
#include "hcxmodel/Result.h"
#include "hcxmodel/ValueReader.h"

#include "tessel/Params.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hcx {

// Smart-mixer and routing settings of a model (all optional as a whole).
struct DynamicOaConfig {
    ModelDuration smoothing_time;
    ModelDuration vad_min_speech_duration;
    ModelDuration vad_hold_duration;
    float vad_threshold_low_clip = 0.0f;
    float vad_threshold_max = 0.0f;
    float max_dry_wet = 0.0f;
    float routing_vad_threshold = 0.0f;
    ModelDuration routing_duration;

    bool operator==(const DynamicOaConfig&) const = default;
};

// The processing configuration around the network. The decoder applies no
// defaults: absent optionals stay absent and their consumers choose.
struct ModelConfig {
    bool flag = false;               // carried, not acted on
    std::uint32_t sample_rate = 0;   // the model's own rate, Hz
    std::uint64_t fft_size = 0;      // samples at the model rate
    std::uint64_t hop_size = 0;      // samples at the model rate
    std::uint64_t delay_hops = 0;
    // The synthesis window's length at the model rate when it is shorter
    // than fft_size (asymmetric windows: the output comes back after
    // synthesis_size - hop_size); 0 for the usual fft_size-point Hann pair.
    // Encoded after everything else, and only when not 0.
    std::uint64_t synthesis_size = 0;
    std::optional<float> default_level;
    std::optional<float> level_multiplier;
    std::optional<float> default_sensitivity;
    std::optional<DynamicOaConfig> dynamic_oa_config;

    bool operator==(const ModelConfig&) const = default;
};

// Highest device rate a processor accepts; the model's sizes must stay
// addressable when scaled to it. The lowest, for what must hold at every rate.
inline constexpr std::uint32_t kMaxDeviceSampleRate = 192000;
inline constexpr std::uint32_t kMinDeviceSampleRate = 8000;
// Upper bound for any per-channel size a processor derives from the model
// (transform, hop, delay) at kMaxDeviceSampleRate: about 87 s of audio.
inline constexpr std::uint64_t kMaxDerivedSamples = std::uint64_t(1) << 24;

// Bounds no speech model comes near, so that a hostile model cannot make
// processor creation, initialisation or a process call take seconds and
// gigabytes (the same figures are in hushcore.h):
// - the transform is at most 65,536 points at the model's rate (about 1.4 s
//   at 48 kHz) and at most 262,144 once scaled to kMaxDeviceSampleRate;
inline constexpr std::uint64_t kMaxFftSize = 65536;
inline constexpr std::uint64_t kMaxFftSizeAtHighestRate = 262144;
// - the transform is at most 16 hops long (speech models overlap 2 to 4
//   times), so no hop costs more than 16 samples' worth of transform;
inline constexpr std::uint64_t kMaxFftPerHop = 16;
// - the three arenas take at most 64 MiB together (64-byte-aligned sum);
//   one frame of a large speech network needs a few MiB.
inline constexpr std::uint64_t kMaxArenaBytes = std::uint64_t(64) << 20;

// The network kind of a model and, for kinds 1 and 2, its parameter record
// (one shared, immutable allocation whose tensors borrow the model's data
// region; every network built from it holds the model alive).
struct ModelNetwork {
    enum class Kind : std::uint32_t { Identity = 0, DeepFilterNet = 1, FastEnhancer = 2 };

    Kind kind = Kind::Identity;
    std::shared_ptr<const tessel::DeepFilterNetParams> deep_filter_net; // kind DeepFilterNet
    std::shared_ptr<const tessel::FastEnhancerParams> fast_enhancer;    // kind FastEnhancer

    // Reads the variant index and its payload.
    static ModelNetwork decode(ValueReader& reader);
    bool operator==(const ModelNetwork&) const = default;
};

// The one record of a model file's definition section.
struct ModelDefinition {
    std::string id;
    std::uint64_t bump_arena_size = 0;
    std::uint64_t stack_arena_size = 0;
    std::uint64_t heap_arena_size = 0;
    ModelNetwork network;
    ModelConfig config;

    struct Decoded;
    // Decodes one definition from `section` (exactly the D bytes of the
    // definition section) while this thread's TensorDecodeContext holds the
    // data region; reports how many bytes the definition used.
    static Result<Decoded, ModelError> decode(const std::uint8_t* data_region, std::uint64_t data_length,
                                              const std::uint8_t* section, std::uint64_t section_length);
};

// Why no processor should be built for this model, or nothing when one can
// be at every device rate: a model rate above 0; a hop in [1, fft_size]; a
// synthesis size of 0 or in [hop, fft_size];
// the transform bounds above; transform and delay sizes that stay within
// kMaxDerivedSamples at the highest device rate; arena sizes within
// kMaxArenaBytes; smart-mixer values a mixer can run with (voice and
// routing thresholds in [0, 1), maximum dry/wet in [0, 1], a smoothing time
// of at least half a sample at kMinDeviceSampleRate). A model failing this
// is refused at load (code 100); the text says which rule it broke, for
// tools and tests.
std::optional<std::string_view> unprocessable_reason(const ModelDefinition& definition);

struct ModelDefinition::Decoded {
    ModelDefinition definition;
    std::uint64_t consumed = 0;
};

} // namespace hcx
