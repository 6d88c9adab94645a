#pragma once

#include "ProcessorControl.h"

#include "hcx/dsp/DelayLine.h"
#include "hcx/dsp/LocalRingBuffer.h"
#include "hcx/dsp/PlanarBlock.h"
#include "hcx/dsp/SmartMixing.h"
#include "hcx/dsp/SmoothMixer.h"
#include "hcx/dsp/SmoothMixerEnvironment.h"
#include "hcx/dsp/Vad.h"
#include "hcx/dsp/VirtualRateStft.h"
#include "hcx/runner/ModelRunner.h"
#include "hcx/telemetry/TelemetryHandle.h"
#include "hcxmodel/LoadedModel.h"
#include "hcxmodel/Result.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hcx {

// Failures of the processor's operations; the C interface maps each to its
// result code.
enum class ProcessorError {
    ParameterOutOfRange,
    NotInitialized,
    UnsupportedAudioConfig,
    AudioConfigMismatch,
};

// The one thing that refuses a model at processor creation: its network
// cannot be built, or cannot run within the arena sizes it declares.
struct ProcessorCreateError {
    std::string message;
};

// One enhancement pipeline bound to one model: blocks of device audio in,
// enhanced blocks out, in place, a constant `output_delay` samples later.
//
// Threads: create, initialize, process and destroy run on one thread at a
// time (process normally on the audio thread). Other threads act only
// through `control` and `vad_control`. process() is RT safe: it allocates
// nothing, takes no lock and throws nothing; every buffer is sized by
// create() and initialize(). It writes the usage statistics with lock-free
// atomics and, while the telemetry session collects them, reads the
// monotonic clock to time itself; it never waits for the telemetry thread.
class Processor {
public:
    // Largest frames per call a processor accepts: about 87 s at 192 kHz.
    static constexpr std::size_t kMaxFrames = std::size_t(1) << 24;
    // Largest number of samples all per-channel buffers together may hold
    // (1 GiB of f32); configurations beyond it are refused, not allocated.
    static constexpr std::uint64_t kMaxBufferedSamples = std::uint64_t(1) << 28;
    // Channels a planar call can carry.
    static constexpr std::uint16_t kMaxPlanarChannels = 16;

    // Builds everything that depends only on the model. `environment` is
    // read here ("HCX_DISABLE_SMART_MIXER_ROUTING") and at every initialize
    // (the smooth-mixer overrides); it is kept for the processor's life.
    // Opens the processor's telemetry session on the process-wide service;
    // without the service the processor simply has none.
    static Result<std::unique_ptr<Processor>, ProcessorCreateError> create(std::shared_ptr<const LoadedModel> model,
                                                                           EnvironmentReader environment);
    // Builds around a runner made by the caller (tests of other networks).
    static std::unique_ptr<Processor> create(std::shared_ptr<const LoadedModel> model,
                                             std::unique_ptr<ModelRunner> runner, EnvironmentReader environment);

    // Binds the processor to a device configuration; may be called again.
    std::optional<ProcessorError> initialize(std::uint32_t sample_rate, std::uint16_t channels, std::size_t frames,
                                             bool variable_frames);

    enum class Layout { Interleaved, Planar, Sequential };
    // Processes one block in place; `block` views the caller's samples in
    // their layout. On AudioConfigMismatch the whole block is zeroed.
    std::optional<ProcessorError> process(const PlanarBlock& block, Layout layout) noexcept;

    const std::shared_ptr<ProcessorControl>& control() const { return control_; }
    const std::shared_ptr<VadControl>& vad_control() const { return vad_control_; }
    bool initialized() const { return initialized_; }
    std::size_t output_delay() const { return output_delay_; }
    std::size_t hop() const { return hop_; }
    std::size_t ring_latency() const { return ring_latency_; }
    const Vad& vad() const { return vad_; }
    bool routing_enabled() const { return routing_.enabled; }
    float routing_vad_threshold() const { return routing_.vad_threshold; }
    std::uint32_t routing_hop_limit() const { return routing_.hop_limit; }
    bool has_smooth_mixer() const { return smooth_mixer_.has_value(); }
    // The usage statistics the block path writes; null without a telemetry
    // session.
    TelemetryStats* telemetry_stats() const { return telemetry_ ? &telemetry_->stats() : nullptr; }
    float snr_speech_threshold() const { return snr_speech_threshold_; }

private:
    Processor() = default;

    std::optional<ProcessorError> configure(std::uint32_t sample_rate, std::uint16_t channels, std::size_t frames,
                                            bool variable_frames);
    void clear_model_state();
    bool model_hop(float wet_amount, float level, TelemetryStats* collecting);
    void record_call(TelemetryStats& stats, std::uint64_t start_ns, bool model_ran);
    void take_hop(const PlanarBlock& hop_block);
    bool pass_through_hop();
    ProcessorError refuse(const PlanarBlock& block);

    std::shared_ptr<const LoadedModel> model_;
    std::unique_ptr<ModelRunner> runner_;
    std::shared_ptr<ProcessorControl> control_;
    std::shared_ptr<VadControl> vad_control_;
    EnvironmentReader environment_;
    // Declared after the runner and before the block buffers, so that
    // destruction releases the buffers, then closes the session (the last
    // live processor waits there for every session task), then the runner.
    std::optional<TelemetryHandle> telemetry_;
    float snr_speech_threshold_ = 0.0f;
    std::uint64_t processed_samples_ = 0;
    std::uint64_t speech_samples_ = 0;

    std::uint32_t sample_rate_ = 0;
    std::uint16_t channels_ = 0;
    std::size_t frames_ = 0;
    bool variable_frames_ = false;
    std::size_t hop_ = 0;
    std::size_t ring_latency_ = 0;
    std::size_t output_delay_ = 0;
    bool initialized_ = false;

    LocalRingBuffer input_rings_;
    LocalRingBuffer output_rings_;
    DelayLine dry_delay_rings_;
    OwnedPlanarBlock hop_block_;
    std::vector<float> mono_block_;
    std::vector<float> aux_mono_block_;

    std::unique_ptr<VirtualRateStft> stft_;
    std::vector<Complex> spectrum_;
    Vad vad_;
    VadGate gate_;
    std::optional<SmoothMixer> smooth_mixer_;

    float level_multiplier_ = 1.0f;
    RoutingPhase routing_;
    bool model_state_dirty_ = false;
};

} // namespace hcx
