#include "Processor.h"

#include "hcx/dsp/BlockTools.h"
#include "hcx/dsp/Duration.h"
#include "SdkWrapperId.h"

#include "hcx/runner/NetworkRunner.h"
#include "hcx/telemetry/TelemetryService.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <new>
#include <numeric>

namespace hcx {
namespace {

Duration span_of(const ModelDuration& d) { return Duration{d.seconds, d.nanoseconds}; }

constexpr std::uint32_t kMinSampleRate = 8000;
constexpr std::uint32_t kMaxSampleRate = 192000;
constexpr float kDefaultSpeechHold = 0.03f;
constexpr float kDefaultRoutingThreshold = 0.65f;
constexpr std::uint32_t kDefaultRoutingHops = 10;
// Frame-long buffers of the transform (windows, frame, overlap, spectra and
// scratch), in samples per frame sample, for the memory budget.
constexpr std::uint64_t kTransformBuffers = 16;

// min(2 * hops, 200), the doubling saturating.
std::uint64_t window_length(std::uint64_t hold_hops)
{
    const std::uint64_t doubled =
        hold_hops > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                  : 2 * hold_hops;
    return std::min<std::uint64_t>(doubled, Vad::kMaxWindow);
}

// 10^-s by repeated multiplication, as an integer power.
float threshold_for_sensitivity(std::uint64_t s)
{
    float power = 1.0f;
    for (std::uint64_t i = 0; i < s && std::isfinite(power); ++i)
        power *= 10.0f;
    return 1.0f / power;
}

// The longest hold the detector's 200-hop window covers: 100 hops, as
// seconds at the given rate, to whole nanoseconds.
float max_hold_seconds(std::uint64_t hop, std::uint32_t rate)
{
    return Duration::from_secs_f32(static_cast<float>(hop * Vad::kMaxWindow / 2) / static_cast<float>(rate))
        .as_secs_f32();
}

bool present_and_unicode(const EnvironmentReader& environment, const char* name)
{
    return read_unicode(environment, name).has_value();
}

// Samples at `rate` as whole milliseconds: floor(samples / rate * 1000) in
// single precision, as the usage figures are reported.
std::uint64_t whole_ms(std::uint64_t samples, std::uint32_t rate)
{
    const float ms = std::floor(static_cast<float>(samples) / static_cast<float>(rate) * 1000.0f);
    return ms < 18446744073709551616.0f ? static_cast<std::uint64_t>(ms) : std::numeric_limits<std::uint64_t>::max();
}

// Samples whose magnitude reaches full scale; NaN does not count.
std::uint64_t clipped_samples(const std::vector<float>& samples)
{
    std::uint64_t count = 0;
    for (const float x : samples)
        count += std::fabs(x) >= 1.0f ? 1 : 0;
    return count;
}

float energy(const std::vector<float>& samples)
{
    float sum = 0.0f;
    for (const float x : samples)
        sum += x * x;
    return sum;
}

std::uint64_t monotonic_ns()
{
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

} // namespace

Result<std::unique_ptr<Processor>, ProcessorCreateError> Processor::create(std::shared_ptr<const LoadedModel> model,
                                                                           EnvironmentReader environment)
{
    auto runner = NetworkRunner::create(model);
    if (!runner)
        return ProcessorCreateError{runner.error().message};
    return create(std::move(model), std::move(runner).value(), std::move(environment));
}

std::unique_ptr<Processor> Processor::create(std::shared_ptr<const LoadedModel> model,
                                             std::unique_ptr<ModelRunner> runner, EnvironmentReader environment)
{
    std::unique_ptr<Processor> p(new Processor());
    const ModelConfig& config = runner->config();
    const std::uint32_t rate = config.sample_rate;
    p->model_ = std::move(model);
    p->runner_ = std::move(runner);
    p->environment_ = std::move(environment);

    // Until initialize, the processor works at the model's own rate.
    p->stft_ = std::make_unique<VirtualRateStft>(config.fft_size, config.hop_size, rate, rate, config.synthesis_size);
    const std::uint64_t hop = p->stft_->hop_size();
    const std::uint64_t transform_latency = p->stft_->synthesis_size();

    const float level = config.default_level.value_or(1.0f);
    p->level_multiplier_ = config.level_multiplier.value_or(1.0f);
    const std::uint64_t sensitivity =
        config.default_sensitivity ? round_to_u64(*config.default_sensitivity) : std::uint64_t{6};

    Vad& vad = p->vad_;
    vad.sample_rate = rate;
    vad.hop = hop;
    vad.window_len = window_length(seconds_to_hops(kDefaultSpeechHold, rate, hop));
    vad.half_window = std::max<std::uint64_t>(vad.window_len / 2, 1);
    vad.min_speech_hops = 0;
    vad.threshold = threshold_for_sensitivity(sensitivity);

    if (const auto& dynamic = config.dynamic_oa_config) {
        p->routing_.vad_threshold = dynamic->routing_vad_threshold;
        p->routing_.hop_limit = static_cast<std::uint32_t>(std::min<std::uint64_t>(
            seconds_to_hops(span_of(dynamic->routing_duration).as_secs_f32(), rate, config.hop_size),
            std::numeric_limits<std::uint32_t>::max()));
    } else {
        p->routing_.vad_threshold = kDefaultRoutingThreshold;
        p->routing_.hop_limit = kDefaultRoutingHops;
    }

    p->spectrum_.assign(config.fft_size / 2 + 1, Complex{});

    p->control_ = std::make_shared<ProcessorControl>();
    p->output_delay_ = transform_latency + hop * config.delay_hops - hop;
    p->control_->output_delay.store(p->output_delay_, std::memory_order_release);
    p->control_->enhancement_level.store(level, std::memory_order_relaxed);

    p->vad_control_ = std::make_shared<VadControl>();
    p->vad_control_->max_hold_duration.store(max_hold_seconds(hop, rate), std::memory_order_release);
    p->vad_control_->sensitivity.store(static_cast<float>(sensitivity), std::memory_order_release);

    // Any value disables routing, the empty string and "0" included.
    p->routing_.enabled = !present_and_unicode(p->environment_, "HCX_DISABLE_SMART_MIXER_ROUTING");
    p->gate_ = VadGate(48000);

    p->telemetry_ = TelemetryHandle::open(TelemetryService::global(), p->model_->definition().id, sdk_wrapper_id(),
                                          p->snr_speech_threshold_);
    return p;
}

std::optional<ProcessorError> Processor::initialize(std::uint32_t sample_rate, std::uint16_t channels,
                                                    std::size_t frames, bool variable_frames)
{
    initialized_ = false;
    try {
        return configure(sample_rate, channels, frames, variable_frames);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception&) {
        // A configuration the signal path's components refuse.
        return ProcessorError::UnsupportedAudioConfig;
    }
}

std::optional<ProcessorError> Processor::configure(std::uint32_t sample_rate, std::uint16_t channels,
                                                   std::size_t frames, bool variable_frames)
{
    if (sample_rate < kMinSampleRate || sample_rate > kMaxSampleRate)
        return ProcessorError::UnsupportedAudioConfig;
    channels_ = channels;
    frames_ = frames;
    sample_rate_ = sample_rate;

    const ModelConfig& config = runner_->config();
    const std::uint64_t hop = config.hop_size * sample_rate / config.sample_rate;
    if (channels == 0 || frames == 0 || hop == 0)
        return ProcessorError::UnsupportedAudioConfig;
    // Frame counts no device delivers are refused before anything is sized
    // from them: the ring arithmetic below must not wrap.
    if (frames > kMaxFrames)
        return ProcessorError::UnsupportedAudioConfig;

    const std::uint64_t g = std::gcd<std::uint64_t, std::uint64_t>(frames, hop);
    const std::uint64_t ring_latency = (hop - g) + (variable_frames ? hop : 0);
    const std::uint64_t capacity = ring_latency + std::max<std::uint64_t>(hop, frames);
    // The transform's synthesis window at the device rate (its latency), and
    // its frame, scaled as the transform scales them; loading bounded both
    // at the highest rate.
    const std::uint64_t transform_frame = config.fft_size * sample_rate / config.sample_rate;
    const std::uint64_t transform_latency =
        (config.synthesis_size != 0 ? config.synthesis_size : config.fft_size) * sample_rate / config.sample_rate;
    const std::uint64_t dry_delay = transform_latency + hop * config.delay_hops - hop;
    const std::uint64_t output_delay = ring_latency + dry_delay;
    const std::uint64_t dry_capacity = 3 * hop + output_delay;
    const std::uint64_t per_channel = 2 * capacity + dry_capacity + hop;
    // The whole budget is checked before anything is built: the transform's
    // own buffers (a few frames long) count too.
    if (per_channel > kMaxBufferedSamples / channels ||
        per_channel * channels + kTransformBuffers * transform_frame > kMaxBufferedSamples)
        return ProcessorError::UnsupportedAudioConfig;

    stft_ = std::make_unique<VirtualRateStft>(config.fft_size, config.hop_size, sample_rate, config.sample_rate,
                                              config.synthesis_size);
    hop_ = hop;
    hop_block_ = OwnedPlanarBlock(channels, hop);

    ring_latency_ = ring_latency;
    variable_frames_ = variable_frames;
    if (hop > frames) {
        input_rings_.allocate(channels, capacity, ring_latency);
        output_rings_.allocate(channels, capacity, 0);
    } else {
        input_rings_.allocate(channels, capacity, 0);
        output_rings_.allocate(channels, capacity, ring_latency);
    }
    output_delay_ = output_delay;
    control_->output_delay.store(output_delay, std::memory_order_release);

    mono_block_.assign(hop, 0.0f);
    aux_mono_block_.assign(hop, 0.0f);
    dry_delay_rings_.allocate(channels, dry_capacity, dry_delay);
    gate_.set_sample_rate(sample_rate);

    // The detector keeps its durations and recounts them in hops of the
    // new rate.
    const std::uint32_t old_rate = vad_.sample_rate;
    const std::uint64_t old_hop = vad_.hop;
    const float min_speech = Duration::from_secs_f32(static_cast<float>(vad_.min_speech_hops) *
                                                     static_cast<float>(old_hop) / static_cast<float>(old_rate))
                                 .as_secs_f32();
    vad_.min_speech_hops = seconds_to_hops(min_speech, sample_rate, hop);
    const float half_window = frames_to_duration(vad_.window_len, old_rate, old_hop).as_secs_f32();
    const std::uint64_t window = window_length(seconds_to_hops(half_window, sample_rate, hop));
    if (window != vad_.window_len) {
        vad_.window_len = window;
        vad_.half_window = std::max<std::uint64_t>(window / 2, 1);
    }
    vad_.clear_history();
    vad_.sample_rate = sample_rate;
    vad_.hop = hop;
    vad_control_->max_hold_duration.store(max_hold_seconds(hop, sample_rate), std::memory_order_release);

    smooth_mixer_.reset();
    if (const auto& dynamic = config.dynamic_oa_config) {
        SmoothMixerSettings settings{dynamic->vad_threshold_low_clip, dynamic->vad_threshold_max,
                                     dynamic->max_dry_wet, span_of(dynamic->smoothing_time)};
        if (environment_)
            settings = apply_smooth_mixer_environment(settings, sample_rate, environment_);
        smooth_mixer_.emplace(settings.smoothing_time, span_of(dynamic->vad_min_speech_duration),
                              span_of(dynamic->vad_hold_duration),
                              hop, sample_rate, control_->enhancement_level.load(std::memory_order_acquire),
                              settings.vad_threshold_low_clip, settings.vad_threshold_max, settings.max_dry_wet);
    }

    runner_->reset();
    if (telemetry_) {
        TelemetryStats& stats = telemetry_->stats();
        stats.sample_rate.store(sample_rate, std::memory_order_relaxed);
        stats.channels.store(channels, std::memory_order_relaxed);
        stats.frame_size.store(frames, std::memory_order_relaxed);
        stats.output_delay.store(output_delay, std::memory_order_relaxed);
    }
    initialized_ = true;
    return std::nullopt;
}

void Processor::clear_model_state()
{
    runner_->reset();
    stft_->reset();
    gate_.clear_state();
    vad_.clear_history();
    if (smooth_mixer_)
        smooth_mixer_->reset();
    routing_.clear();
}

ProcessorError Processor::refuse(const PlanarBlock& block)
{
    for (std::uint16_t c = 0; c < block.channels(); ++c)
        for (std::uint64_t f = 0; f < block.frames(); ++f)
            block.at(c, f) = 0.0f;
    return ProcessorError::AudioConfigMismatch;
}

// `collecting` is the processor's statistics while collection is on, else
// null: the clipping counts and the signal-to-noise sums cost nothing then.
bool Processor::model_hop(float wet_amount, float level, TelemetryStats* collecting)
{
    const PlanarBlock hop_block = hop_block_.view();
    const MonoBlock mono(mono_block_);
    const MonoBlock aux(aux_mono_block_);
    take_hop(hop_block);
    model_state_dirty_ = true;
    block_tools::downmix(hop_block, mono);
    if (collecting)
        collecting->input_clipping_samples.fetch_add(clipped_samples(mono_block_), std::memory_order_relaxed);
    // hop_block now holds every channel's dry signal, delayed to line up
    // with the wet hop synthesised below.
    dry_delay_rings_.process(hop_block);
    stft_->analyze(mono, spectrum_);
    const std::optional<float> probability = runner_->process_frame(spectrum_);
    stft_->synthesize(spectrum_, mono);
    vad_.hop_update(mono, aux, gate_, vad_control_->speech_detected);
    if (collecting) {
        // Hops loud enough to hold speech add the wet energy as signal and
        // the energy the enhancement took away as noise.
        block_tools::downmix(hop_block, aux);
        const float signal = energy(mono_block_);
        const float dry = energy(aux_mono_block_);
        if (signal / static_cast<float>(hop_) >= snr_speech_threshold_) {
            atomic_add_f64(collecting->snr_signal_energy, signal);
            atomic_add_f64(collecting->snr_noise_energy, std::max(dry - signal, 0.0f));
        }
    }
    // A network that gives no voice probability cannot drive the smart
    // mixer; its hops are mixed by the level like those of models without.
    if (smooth_mixer_ && probability)
        smart_mix_hop(*smooth_mixer_, routing_, hop_block, mono, aux, level, *probability);
    else
        block_tools::crossfade(mono, hop_block, wet_amount);
    if (collecting)
        collecting->output_clipping_samples.fetch_add(clipped_samples(mono_block_), std::memory_order_relaxed);
    return output_rings_.push_block(hop_block);
}

void Processor::take_hop(const PlanarBlock& hop_block)
{
    input_rings_.pop_block(hop_block);
    // One NaN or infinity would reach the network's recurrent state and
    // keep its output NaN until a reset: non-finite input is silence.
    block_tools::zero_non_finite(hop_block);
}

bool Processor::pass_through_hop()
{
    const PlanarBlock hop_block = hop_block_.view();
    take_hop(hop_block);
    dry_delay_rings_.process(hop_block);
    return output_rings_.push_block(hop_block);
}

std::optional<ProcessorError> Processor::process(const PlanarBlock& block, Layout layout) noexcept
{
    if (!initialized_)
        return ProcessorError::NotInitialized;
    try {
        const float level = control_->enhancement_level.load(std::memory_order_relaxed);
        const bool bypass = control_->bypass.load(std::memory_order_relaxed);
        const float wet_amount = bypass ? 0.0f : level * level_multiplier_;

        vad_.refresh(VadParameters{vad_control_->speech_hold_duration.load(std::memory_order_acquire),
                                   vad_control_->minimum_speech_duration.load(std::memory_order_acquire),
                                   vad_control_->sensitivity.load(std::memory_order_acquire)});
        // NaN counts as not above 0.
        const bool vad_created = vad_control_->vad_created.load(std::memory_order_acquire);
        const bool run_model = wet_amount > 0.0f || vad_created;

        TelemetryStats* stats = telemetry_ ? &telemetry_->stats() : nullptr;
        TelemetryStats* collecting =
            stats && stats->collection_enabled.load(std::memory_order_acquire) ? stats : nullptr;
        const std::uint64_t start_ns = collecting ? monotonic_ns() : 0;
        if (stats) {
            stats->vad_created.store(vad_created, std::memory_order_relaxed);
            store_f32(stats->enhancement_level, level);
            stats->bypass.store(bypass, std::memory_order_relaxed);
            if (run_model) {
                processed_samples_ += block.frames();
                stats->processed_ms.store(whole_ms(processed_samples_, sample_rate_), std::memory_order_release);
            }
        }

        // Taking the request before the reset keeps one that arrives during
        // it for the next call.
        if (control_->reset_requested.exchange(false, std::memory_order_acq_rel)) {
            input_rings_.reset();
            output_rings_.reset();
            dry_delay_rings_.reset();
            clear_model_state();
        } else if (!run_model && model_state_dirty_) {
            clear_model_state();
            model_state_dirty_ = false;
        }

        const std::size_t frames = block.frames();
        if (variable_frames_ ? frames > frames_ : frames != frames_)
            return refuse(block);
        // Channels beyond the configured ones would never be fed or written,
        // and a planar call carries at most 16 pointers.
        if (block.channels() != channels_ || (layout == Layout::Planar && block.channels() > kMaxPlanarChannels))
            return refuse(block);
        if (!input_rings_.push_block(block))
            return refuse(block);
        while (input_rings_.len() >= hop_) {
            if (!(run_model ? model_hop(wet_amount, level, collecting) : pass_through_hop()))
                return refuse(block);
        }
        if (output_rings_.len() < frames || !output_rings_.pop_block(block))
            return refuse(block);
        if (collecting)
            record_call(*collecting, start_ns, run_model);
        return std::nullopt;
    } catch (...) {
        // The components only throw on broken invariants that initialize
        // rules out; should one ever break, the host gets a silent block
        // rather than an abort.
        return refuse(block);
    }
}

void Processor::record_call(TelemetryStats& stats, std::uint64_t start_ns, bool model_ran)
{
    const std::uint64_t duration = monotonic_ns() - start_ns;
    stats.process_duration_sum_ns.fetch_add(duration, std::memory_order_relaxed);
    stats.process_calls.fetch_add(1, std::memory_order_relaxed);
    atomic_fetch_max(stats.process_duration_max_ns, duration);
    // The budget is the configured block length, also for shorter blocks.
    const std::uint64_t budget = static_cast<std::uint64_t>(frames_) * 1'000'000'000ull / sample_rate_;
    if (duration > budget)
        stats.realtime_violations.fetch_add(1, std::memory_order_relaxed);
    if (model_ran && vad_control_->speech_detected.load(std::memory_order_acquire)) {
        speech_samples_ += frames_;
        stats.vad_speech_ms.store(whole_ms(speech_samples_, sample_rate_), std::memory_order_relaxed);
    }
}

} // namespace hcx
