#include "hcxmodel/ModelDefinition.h"

#include "hcxmodel/NetworkParams.h"
#include "hcxmodel/TensorDecodeContext.h"

namespace hcx {
namespace {

DynamicOaConfig decode_dynamic_oa_config(ValueReader& r)
{
    DynamicOaConfig c;
    c.smoothing_time = r.duration();
    c.vad_min_speech_duration = r.duration();
    c.vad_hold_duration = r.duration();
    c.vad_threshold_low_clip = r.f32();
    c.vad_threshold_max = r.f32();
    c.max_dry_wet = r.f32();
    c.routing_vad_threshold = r.f32();
    c.routing_duration = r.duration();
    return c;
}

ModelConfig decode_model_config(ValueReader& r)
{
    ModelConfig c;
    c.flag = r.boolean();
    c.sample_rate = r.u32();
    c.fft_size = r.u64();
    c.hop_size = r.u64();
    c.delay_hops = r.u64();
    c.default_level = r.optional_f32();
    c.level_multiplier = r.optional_f32();
    c.default_sensitivity = r.optional_f32();
    if (r.optional_tag("Option<DynamicOaConfig>"))
        c.dynamic_oa_config = decode_dynamic_oa_config(r);
    // What follows, if anything, is the synthesis size; a 0 there is not
    // written by any encoder and reads as the trailing bytes it would be.
    if (r.remaining() > 0) {
        c.synthesis_size = r.u64();
        if (c.synthesis_size == 0)
            ValueReader::fail(ValueDecodeError::invalid(ValueDecodeError::kTrailingBytes));
    }
    return c;
}

// `value` scaled from the model rate to the highest device rate stays within
// the derived-size bound (no overflow on the way).
bool scaled_fits(std::uint64_t value, std::uint32_t model_rate)
{
    if (value > kMaxDerivedSamples)
        return false; // the product below then stays far below 2^64
    return value * kMaxDeviceSampleRate / model_rate <= kMaxDerivedSamples;
}

} // namespace

ModelNetwork ModelNetwork::decode(ValueReader& r)
{
    const std::uint32_t index = r.u32();
    switch (index) {
    case 0:
        return ModelNetwork{};
    case 1: {
        ModelNetwork network;
        network.kind = Kind::DeepFilterNet;
        network.deep_filter_net = std::make_shared<const tessel::DeepFilterNetParams>(decode_deep_filter_net_params(r));
        return network;
    }
    case 2: {
        ModelNetwork network;
        network.kind = Kind::FastEnhancer;
        network.fast_enhancer = std::make_shared<const tessel::FastEnhancerParams>(decode_fast_enhancer_params(r));
        return network;
    }
    default:
        ValueReader::fail(ValueDecodeError::invalid_variant("ModelNetwork", 0, 2, index));
    }
}

Result<ModelDefinition::Decoded, ModelError> ModelDefinition::decode(const std::uint8_t* data_region,
                                                                     std::uint64_t data_length,
                                                                     const std::uint8_t* section,
                                                                     std::uint64_t section_length)
{
    TensorDecodeContext::Scope context({data_region, data_length});
    ValueReader r(section, section_length);
    try {
        Decoded out;
        ModelDefinition& d = out.definition;
        d.id = r.text();
        d.bump_arena_size = r.u64();
        d.stack_arena_size = r.u64();
        d.heap_arena_size = r.u64();
        d.network = ModelNetwork::decode(r);
        d.config = decode_model_config(r);
        out.consumed = r.consumed();
        return out;
    } catch (const ValueDecodeFailure& failure) {
        return ModelError::decode_error(failure.error);
    }
}

std::optional<std::string_view> unprocessable_reason(const ModelDefinition& d)
{
    // align64(S1) + align64(S2) + S3 is the processor's arena buffer. Each
    // size is checked before the sum, so nothing wraps.
    if (d.bump_arena_size > kMaxArenaBytes || d.stack_arena_size > kMaxArenaBytes ||
        d.heap_arena_size > kMaxArenaBytes)
        return "Arena sizes exceed 64 MiB";
    const auto align64 = [](std::uint64_t size) { return (size + 63) & ~std::uint64_t(63); };
    if (align64(d.bump_arena_size) + align64(d.stack_arena_size) + d.heap_arena_size > kMaxArenaBytes)
        return "Arena sizes exceed 64 MiB";

    const ModelConfig& c = d.config;
    if (c.sample_rate == 0)
        return "Model sample rate is 0";
    if (c.hop_size == 0 || c.hop_size > c.fft_size)
        return "Hop size is not in 1 ..= fft size";
    if (c.fft_size > kMaxFftSize || !scaled_fits(c.fft_size, c.sample_rate) ||
        c.fft_size * kMaxDeviceSampleRate / c.sample_rate > kMaxFftSizeAtHighestRate)
        return "Transform size exceeds 65536 points, or 262144 at 192 kHz";
    if (c.fft_size > kMaxFftPerHop * c.hop_size)
        return "Transform size exceeds 16 hops";
    if (c.synthesis_size != 0 && (c.synthesis_size < c.hop_size || c.synthesis_size > c.fft_size))
        return "Synthesis size is not in hop size ..= fft size";
    // The processor's delay adds hop × delay_hops on top of the transform.
    if (c.delay_hops > kMaxDerivedSamples || !scaled_fits(c.hop_size * c.delay_hops, c.sample_rate))
        return "Model delay exceeds 2^24 samples at 192 kHz";
    if (const auto& m = c.dynamic_oa_config) {
        // Held to what the environment's replacements are held to. No voice
        // probability exceeds 1: a threshold of 1 or more would silence the
        // output for good (or never latch the routing). The dry/wet weight
        // mixes two signals. NaN fails each test. A smoothing time under
        // half a sample at the lowest device rate rounds to no ramp, and
        // the gain would never move.
        const auto threshold = [](float v) { return v >= 0.0f && v < 1.0f; };
        if (!threshold(m->vad_threshold_low_clip) || !threshold(m->vad_threshold_max))
            return "Smart-mixer voice thresholds are not in 0 ..< 1";
        if (!(m->max_dry_wet >= 0.0f && m->max_dry_wet <= 1.0f))
            return "Smart-mixer maximum dry/wet is not in 0 ..= 1";
        if (!threshold(m->routing_vad_threshold))
            return "Routing voice threshold is not in 0 ..< 1";
        if (m->smoothing_time.in_seconds() * kMinDeviceSampleRate < 0.5)
            return "Smart-mixer smoothing time is under half a sample at 8 kHz";
    }
    return std::nullopt;
}

} // namespace hcx
