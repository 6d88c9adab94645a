// The usage statistics the block path writes. Collection is switched on by
// hand (no metric export runs in this executable), so the counts can be read
// straight from the processor's statistics.

#include "Processor.h"
#include "ProcessorTestSupport.h"

#include "hcxmodel/ModelFile.h"

#include <cmath>
#include <optional>

namespace hcx::testing {
namespace {

// The identity network with a gain on every bin: the wet hop is the delayed
// dry hop times `gain`.
class ScalingRunner final : public ModelRunner {
public:
    ScalingRunner(std::shared_ptr<const LoadedModel> model, float gain) : model_(std::move(model)), gain_(gain) {}
    std::string_view model_id() const override { return model_->definition().id; }
    const ModelConfig& config() const override { return model_->definition().config; }
    std::optional<float> process_frame(std::span<Complex> frame) override
    {
        for (Complex& bin : frame)
            bin = Complex{bin.re * gain_, bin.im * gain_};
        return std::nullopt;
    }
    void reset() override {}

private:
    std::shared_ptr<const LoadedModel> model_;
    float gain_;
};

struct Fixture {
    explicit Fixture(float gain)
        : buffer(modelwriter::writeModel(identity_spec())),
          model(LoadedModel::borrowed(buffer.data(), buffer.size(),
                                      ModelFile::decode(buffer.data(), buffer.size()).value())),
          processor(Processor::create(model, std::make_unique<ScalingRunner>(model, gain), {}))
    {
        EXPECT_FALSE(processor->initialize(48000, 1, 480, false));
        EXPECT_NE(stats(), nullptr) << "no telemetry session";
    }
    TelemetryStats* stats() const { return processor->telemetry_stats(); }
    // Runs `blocks` blocks of a 440 Hz tone of peak `amplitude`.
    void run(std::size_t blocks, float amplitude, std::size_t frames = 480)
    {
        std::vector<float> block(frames);
        for (std::size_t b = 0; b < blocks; ++b) {
            for (std::size_t f = 0; f < frames; ++f)
                block[f] = amplitude * float(std::sin(2 * M_PI * 440.0 * double(position++) / 48000.0));
            last_error = processor->process(PlanarBlock::sequential(block.data(), 1, frames),
                                            Processor::Layout::Sequential);
        }
    }

    modelwriter::AlignedBuffer buffer;
    std::shared_ptr<const LoadedModel> model;
    std::unique_ptr<Processor> processor;
    std::size_t position = 0;
    std::optional<ProcessorError> last_error;
};

TEST(ProcessorStatistics, SignalToNoiseSumsFollowTheEnhancementAndTheSpeechThreshold)
{
    struct Case {
        const char* name;
        float amplitude;
        float gain;
        std::optional<double> ratio_db; // none: both sums stay 0
        bool noise_is_zero = false;
    };
    const Case cases[] = {
        // Signal g^2 E, noise (1 - g^2) E.
        {"half the amplitude taken away", 0.3f, 0.5f, 10.0 * std::log10(0.25 / 0.75)},
        {"most of it taken away", 0.3f, 0.1f, 10.0 * std::log10(0.01 / 0.99)},
        {"louder than the input: no negative noise", 0.3f, 2.0f, std::nullopt, true},
        {"hops below the -40 dB speech threshold", 0.005f, 0.5f, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture fixture(c.gain);
        TelemetryStats& stats = *fixture.stats();
        EXPECT_FLOAT_EQ(fixture.processor->snr_speech_threshold(), 1e-4f);
        stats.collection_enabled.store(true, std::memory_order_release);
        fixture.run(50, c.amplitude);
        ASSERT_FALSE(fixture.last_error);
        const double signal = atomic_take_f64(stats.snr_signal_energy);
        const double noise = atomic_take_f64(stats.snr_noise_energy);
        if (c.ratio_db) {
            ASSERT_GT(noise, 0.0);
            EXPECT_NEAR(10.0 * std::log10(signal / noise), *c.ratio_db, 0.05);
        } else if (c.noise_is_zero) {
            EXPECT_GT(signal, 0.0);
            EXPECT_EQ(noise, 0.0);
        } else {
            EXPECT_EQ(signal, 0.0);
            EXPECT_EQ(noise, 0.0);
        }
    }
}

TEST(ProcessorStatistics, CallsAreTimedAndClippingCountedOnlyWhileCollecting)
{
    Fixture fixture(1.0f);
    TelemetryStats& stats = *fixture.stats();
    EXPECT_EQ(stats.sample_rate.load(), 48000u);
    EXPECT_EQ(stats.channels.load(), 1u);
    EXPECT_EQ(stats.frame_size.load(), 480u);
    EXPECT_EQ(stats.output_delay.load(), fixture.processor->output_delay());

    // Collection off: only the processed time and the controls.
    fixture.run(10, 1.5f);
    EXPECT_EQ(stats.processed_ms.load(), 100u);
    EXPECT_EQ(stats.process_calls.load(), 0u);
    EXPECT_EQ(stats.process_duration_max_ns.load(), 0u);
    EXPECT_EQ(stats.input_clipping_samples.load(), 0u);
    EXPECT_EQ(stats.vad_speech_ms.load(), 0u);
    EXPECT_EQ(load_f32(stats.enhancement_level), 1.0f);

    stats.collection_enabled.store(true, std::memory_order_release);
    fixture.run(10, 1.5f);
    EXPECT_EQ(stats.processed_ms.load(), 200u);
    EXPECT_EQ(stats.process_calls.load(), 10u);
    EXPECT_GT(stats.process_duration_max_ns.load(), 0u);
    EXPECT_GE(stats.process_duration_sum_ns.load(), stats.process_duration_max_ns.load());
    EXPECT_GT(stats.input_clipping_samples.load(), 0u);
    EXPECT_GT(stats.output_clipping_samples.load(), 0u);

    // A refused block adds no call.
    fixture.run(1, 0.3f, 481);
    EXPECT_EQ(fixture.last_error, ProcessorError::AudioConfigMismatch);
    EXPECT_EQ(stats.process_calls.load(), 10u);

    // Bypassed without a voice context the model does not run: the call is
    // timed, the processed time stays, nothing is clipped.
    fixture.processor->control()->bypass.store(true);
    fixture.processor->control()->enhancement_level.store(0.25f);
    const std::uint64_t processed = stats.processed_ms.load();
    const std::uint64_t clipped = stats.input_clipping_samples.load();
    const std::uint64_t speech = stats.vad_speech_ms.load();
    EXPECT_GT(speech, 0u) << "a loud tone through the model is speech";
    fixture.run(5, 1.5f);
    EXPECT_EQ(stats.processed_ms.load(), processed);
    EXPECT_EQ(stats.input_clipping_samples.load(), clipped);
    EXPECT_EQ(stats.process_calls.load(), 15u);
    EXPECT_TRUE(stats.bypass.load());
    EXPECT_EQ(load_f32(stats.enhancement_level), 0.25f) << "the level as set, not zeroed by bypass";
    EXPECT_EQ(stats.vad_speech_ms.load(), speech);

    // A voice context keeps the model running and counts speech time.
    fixture.processor->vad_control()->vad_created.store(true, std::memory_order_release);
    fixture.run(20, 0.3f);
    EXPECT_TRUE(stats.vad_created.load());
    EXPECT_GT(stats.processed_ms.load(), processed);
    EXPECT_GT(stats.vad_speech_ms.load(), speech);
    EXPECT_LE(stats.vad_speech_ms.load(), speech + 200u);
}

} // namespace
} // namespace hcx::testing
