/*
 * Covers the processor and its two kinds of context, first through the C interface and then on the
 * C++ Processor record behind it. The C part checks argument ranges, reported delay, destruction
 * order and parameter storage. The record part injects what a host would normally supply: an
 * environment reader that logs the names asked for, and a model runner that returns silence with a
 * chosen voice probability. A model image becomes a LoadedModel, then a Processor, which is
 * initialized before it processes blocks in place. Among the C result codes, 1 marks a null
 * pointer, 2 a refused parameter and 4 a refused configuration.
 */
#include "Processor.h"
#include "ProcessorTestSupport.h"

#include "hcxmodel/ModelFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <map>
#include <string>

namespace hcx::testing {
namespace {

TEST(ProcessorLifecycle, CreateAndInitializeCheckTheirInputs)
{
    Model model;
    HcxProcessor* raw = nullptr;
    EXPECT_EQ(hcx_processor_create(nullptr, model.handle.get()), 1u);
    EXPECT_EQ(hcx_processor_create(&raw, nullptr), 1u);
    EXPECT_EQ(raw, nullptr);
    EXPECT_EQ(hcx_processor_initialize(nullptr, 48000, 1, 480, false), 1u);
    hcx_processor_destroy(nullptr);

    // All cases run on this one processor, so an accepted configuration also has to work right
    // after a refused one and the other way round.
    auto processor = make_processor(model);
    struct Case {
        const char* name;
        std::uint32_t rate;
        std::uint16_t channels;
        std::size_t frames;
        HcxErrorCode code;
    };
    // The limits are tried on both sides, such as 7999 against 8000 Hz. The product of channels
    // and frames counts too: 65535 channels of 2^20 frames would be nearly 256 GiB of floats per
    // buffer, whereas 4096 channels of 480 frames take 7.5 MiB.
    const Case cases[] = {
        {"lowest rate", 8000, 1, 80, 0},
        {"highest rate", 192000, 1, 1920, 0},
        {"rate below the range", 7999, 1, 80, 4},
        {"rate above the range", 192001, 1, 1920, 4},
        {"no channel", 48000, 0, 480, 4},
        {"no frame", 48000, 1, 0, 4},
        {"frames beyond any device", 48000, 1, std::numeric_limits<std::size_t>::max(), 4},
        {"frames one past the largest block", 48000, 1, Processor::kMaxFrames + 1, 4},
        {"largest block", 48000, 1, Processor::kMaxFrames, 0},
        {"buffers beyond the memory budget", 48000, 65535, std::size_t(1) << 20, 4},
        {"many channels", 48000, 4096, 480, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hcx_processor_initialize(processor.get(), c.rate, c.channels, c.frames, true), c.code);
    }
}

TEST(ProcessorLifecycle, OutputDelayAddsTheRingLatencyOfTheBlockLength)
{
    // Model hop 480 and transform 960 at 48 kHz; one hop of declared delay.
    Model model(identity_spec(1));
    auto processor = make_processor(model);
    EXPECT_EQ(output_delay(processor.get()), 960u) << "before initialize: transform + 1 hop - 1 hop";
    // `ring_latency` is the part that depends on the block length. The model's own 960 samples are
    // added in the check, so 256 fixed frames give 448 + 960 = 1408.
    struct Case {
        std::size_t frames;
        bool variable;
        std::size_t ring_latency;
    };
    // 256 frames: gcd 32, so 448 (plus a hop when variable); 1000 frames:
    // gcd 40, 440 in the output rings; a whole hop needs none.
    const Case cases[] = {{256, false, 448}, {256, true, 928}, {1000, false, 440},
                          {480, false, 0},   {480, true, 480}, {960, false, 0}};
    // The same processor is initialized again for each case, so the delay has to follow the latest
    // configuration rather than add up.
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.frames << (c.variable ? " variable" : " fixed"));
        ASSERT_EQ(hcx_processor_initialize(processor.get(), 48000, 2, c.frames, c.variable), 0u);
        EXPECT_EQ(output_delay(processor.get()), c.ring_latency + 960);
    }
}

// Every order of destroying the four kinds of handle; contexts keep
// working on their block after the processor is gone.
TEST(ProcessorLifecycle, HandlesMayBeDestroyedInAnyOrder)
{
    // Starts sorted because next_permutation stops once it wraps to the sorted order; from here it
    // passes through all 4! = 24 orders. The numbers stand for model, processor, processor context
    // and voice context.
    std::array<int, 4> order = {0, 1, 2, 3};
    do {
        auto model = std::make_unique<Model>();
        // Releasing the handle passes the duty to destroy it to the switch below, so the Model
        // object does not destroy it a second time; the object itself stays in scope until the end
        // of the pass.
        HcxModel* m = model->handle.release();
        HcxProcessor* p = nullptr;
        ASSERT_EQ(hcx_processor_create(&p, m), 0u);
        ASSERT_EQ(hcx_processor_initialize(p, 16000, 1, 160, false), 0u);
        HcxProcessorContext* c = nullptr;
        HcxVadContext* v = nullptr;
        ASSERT_EQ(hcx_processor_context_create(&c, p), 0u);
        ASSERT_EQ(hcx_vad_context_create(&v, p), 0u);
        bool processor_alive = true;
        for (int which : order) {
            switch (which) {
            case 0:
                hcx_model_destroy(m);
                break;
            case 1:
                hcx_processor_destroy(p);
                processor_alive = false;
                break;
            case 2:
                // Using the context just before its destruction shows that it still works when the
                // model or the processor went first.
                EXPECT_EQ(hcx_processor_context_set_parameter(c, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.5f), 0u);
                hcx_processor_context_destroy(c);
                break;
            case 3:
                EXPECT_EQ(hcx_vad_context_set_parameter(v, HCX_VAD_PARAMETER_SENSITIVITY, 3.0f), 0u);
                hcx_vad_context_destroy(v);
                break;
            }
            if (processor_alive && which != 1) {
                // The processor keeps a destroyed model's data alive.
                std::vector<float> block(160, 0.1f);
                // A full block after each destruction, for as long as the processor lives, proves
                // that it needs neither the model handle nor its contexts.
                EXPECT_EQ(hcx_processor_process_sequential(p, block.data(), 1, 160), 0u);
            }
        }
    } while (std::next_permutation(order.begin(), order.end()));
}

TEST(ProcessorContexts, NullHandlesAndOutPointersGiveCode1)
{
    Model model;
    auto processor = make_processor(model);
    auto context = make_context(processor.get());
    auto vad = make_vad_context(processor.get());
    // The outputs start with values that the checks at the end compare against, so one written by
    // a refused call would show: null handles, 7 for the numbers and true for the flag.
    HcxProcessorContext* c = nullptr;
    HcxVadContext* v = nullptr;
    float value = 7.0f;
    std::size_t delay = 7;
    bool speech = true;
    EXPECT_EQ(hcx_processor_context_create(nullptr, processor.get()), 1u);
    EXPECT_EQ(hcx_processor_context_create(&c, nullptr), 1u);
    EXPECT_EQ(hcx_vad_context_create(nullptr, processor.get()), 1u);
    EXPECT_EQ(hcx_vad_context_create(&v, nullptr), 1u);
    EXPECT_EQ(hcx_processor_context_get_output_delay(nullptr, &delay), 1u);
    EXPECT_EQ(hcx_processor_context_get_output_delay(context.get(), nullptr), 1u);
    EXPECT_EQ(hcx_processor_context_get_parameter(nullptr, HCX_PROCESSOR_PARAMETER_BYPASS, &value), 1u);
    EXPECT_EQ(hcx_processor_context_get_parameter(context.get(), HCX_PROCESSOR_PARAMETER_BYPASS, nullptr), 1u);
    EXPECT_EQ(hcx_processor_context_set_parameter(nullptr, HCX_PROCESSOR_PARAMETER_BYPASS, 1.0f), 1u);
    EXPECT_EQ(hcx_processor_context_reset(nullptr), 1u);
    EXPECT_EQ(hcx_vad_context_get_parameter(nullptr, HCX_VAD_PARAMETER_SENSITIVITY, &value), 1u);
    EXPECT_EQ(hcx_vad_context_get_parameter(vad.get(), HCX_VAD_PARAMETER_SENSITIVITY, nullptr), 1u);
    EXPECT_EQ(hcx_vad_context_set_parameter(nullptr, HCX_VAD_PARAMETER_SENSITIVITY, 2.0f), 1u);
    EXPECT_EQ(hcx_vad_context_is_speech_detected(nullptr, &speech), 1u);
    EXPECT_EQ(hcx_vad_context_is_speech_detected(vad.get(), nullptr), 1u);
    EXPECT_EQ(c, nullptr);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(value, 7.0f);
    EXPECT_EQ(delay, 7u);
    EXPECT_TRUE(speech);
    hcx_processor_context_destroy(nullptr);
    hcx_vad_context_destroy(nullptr);
}

TEST(ProcessorContexts, ParametersKeepTheirRanges)
{
    Model model;
    auto processor = make_processor(model);
    auto context = make_context(processor.get());
    auto vad = make_vad_context(processor.get());
    // At 48 kHz with a 480-sample hop, 100 hops hold at most 1 s.
    float max_hold = 1.0f;
    // NaN compares false with both ends of a range, so a test written as "below the minimum or
    // above the maximum" would let it through.
    const float nan = std::numeric_limits<float>::quiet_NaN();

    // `read_back` is what the parameter holds afterwards, not what was sent: a refused value
    // leaves the former one, and bypass reads 1 after an accepted nonzero value such as 0.3.
    struct Case {
        const char* name;
        bool is_vad;
        std::uint32_t parameter;
        float value;
        HcxErrorCode code;
        float read_back;
    };
    // The order matters, since the cases build on the state left by those before them. Level 1.5
    // is refused and reads the initial 1.0; sensitivity 0.5 is refused and reads the 15 set by the
    // case before it. Moving a case can change the expected values after it.
    const Case cases[] = {
        {"level 1.5", false, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 1.5f, 2, 1.0f},
        {"level -0.1", false, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, -0.1f, 2, 1.0f},
        {"level NaN", false, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, nan, 2, 1.0f},
        {"level 0", false, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.0f, 0, 0.0f},
        {"level 1", false, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 1.0f, 0, 1.0f},
        {"bypass 0.3 sets it", false, HCX_PROCESSOR_PARAMETER_BYPASS, 0.3f, 0, 1.0f},
        {"bypass 0 clears it", false, HCX_PROCESSOR_PARAMETER_BYPASS, 0.0f, 0, 0.0f},
        {"bypass 2", false, HCX_PROCESSOR_PARAMETER_BYPASS, 2.0f, 2, 0.0f},
        {"unknown processor parameter", false, 7, 0.5f, 2, 0.0f},
        {"hold at the maximum", true, HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION, max_hold, 0, max_hold},
        {"hold just above the maximum", true, HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION,
         std::nextafter(max_hold, 2.0f), 2, max_hold},
        {"hold 0", true, HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION, 0.0f, 0, 0.0f},
        {"sensitivity 1", true, HCX_VAD_PARAMETER_SENSITIVITY, 1.0f, 0, 1.0f},
        {"sensitivity 15", true, HCX_VAD_PARAMETER_SENSITIVITY, 15.0f, 0, 15.0f},
        {"sensitivity 0.5", true, HCX_VAD_PARAMETER_SENSITIVITY, 0.5f, 2, 15.0f},
        {"sensitivity 15.5", true, HCX_VAD_PARAMETER_SENSITIVITY, 15.5f, 2, 15.0f},
        {"sensitivity NaN", true, HCX_VAD_PARAMETER_SENSITIVITY, nan, 2, 15.0f},
        {"minimum speech 1", true, HCX_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.0f, 0, 1.0f},
        {"minimum speech 1.01", true, HCX_VAD_PARAMETER_MINIMUM_SPEECH_DURATION, 1.01f, 2, 1.0f},
        {"unknown voice parameter", true, 9, 0.5f, 2, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        float read = -1.0f;
        if (c.is_vad) {
            EXPECT_EQ(hcx_vad_context_set_parameter(vad.get(), c.parameter, c.value), c.code);
            // Voice parameters are numbered 0 to 2 and processor parameters 0 and 1. The unknown
            // ones are not read back, so their `read_back` entries are fillers.
            if (c.parameter <= 2) {
                EXPECT_EQ(hcx_vad_context_get_parameter(vad.get(), c.parameter, &read), 0u);
                EXPECT_EQ(read, c.read_back);
            }
        } else {
            EXPECT_EQ(hcx_processor_context_set_parameter(context.get(), c.parameter, c.value), c.code);
            if (c.parameter <= 1) {
                EXPECT_EQ(hcx_processor_context_get_parameter(context.get(), c.parameter, &read), 0u);
                EXPECT_EQ(read, c.read_back);
            }
        }
    }
}

TEST(ProcessorContexts, DefaultsComeFromTheModel)
{
    modelwriter::ModelSpec modelSpec = identity_spec();
    modelSpec.config.default_level = 0.75f;
    modelSpec.config.default_sensitivity = 2.5f; // rounds half away from zero: 3
    Model model(modelSpec);
    auto processor = make_processor(model);
    auto context = make_context(processor.get());
    auto vad = make_vad_context(processor.get());
    float value = 0.0f;
    EXPECT_EQ(hcx_processor_context_get_parameter(context.get(), HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, &value),
              0u);
    EXPECT_EQ(value, 0.75f);
    EXPECT_EQ(hcx_vad_context_get_parameter(vad.get(), HCX_VAD_PARAMETER_SENSITIVITY, &value), 0u);
    EXPECT_EQ(value, 3.0f);
    EXPECT_EQ(hcx_vad_context_get_parameter(vad.get(), HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION, &value), 0u);
    EXPECT_EQ(value, 0.03f);
    // The hold's maximum follows the hop at the device rate: 100 hops.
    ASSERT_EQ(hcx_processor_initialize(processor.get(), 8000, 1, 80, false), 0u);
    EXPECT_EQ(hcx_vad_context_set_parameter(vad.get(), HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION, 1.0f), 0u);
    EXPECT_EQ(hcx_vad_context_set_parameter(vad.get(), HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION, 1.01f), 2u);
}

// The processor record itself, with an injected environment.
struct EnvironmentCase {
    // A name missing from the map reads as unset, which differs from a name mapped to an empty
    // string.
    std::map<std::string, std::string> values;
    std::vector<std::string> read;
    // The returned function captures this object by address, so the object must stay in place for
    // as long as a processor may call the reader.
    EnvironmentReader reader()
    {
        return [this](const char* name) -> std::optional<std::string> {
            read.emplace_back(name);
            auto it = values.find(name);
            if (it == values.end())
                return std::nullopt;
            return it->second;
        };
    }
};

// Decodes the image and wraps it for Processor::create. The result is given the buffer's address
// rather than the buffer itself, so callers keep the buffer alive longer than the model and the
// processors made from it.
std::shared_ptr<const LoadedModel> loaded(modelwriter::AlignedBuffer& buffer)
{
    auto file = ModelFile::decode(buffer.data(), buffer.size());
    EXPECT_TRUE(file);
    return LoadedModel::borrowed(buffer.data(), buffer.size(), std::move(file).value());
}

TEST(ProcessorRecord, RoutingAndSmartMixerFollowTheModelAndTheEnvironment)
{
    modelwriter::ModelSpec plain = identity_spec();
    modelwriter::ModelSpec smart = identity_spec();
    DynamicOaConfig dynamic;
    // Durations are seconds and nanoseconds: 50'000'000 is 50 ms.
    dynamic.smoothing_time = ModelDuration{0, 50'000'000};
    dynamic.vad_hold_duration = ModelDuration{0, 100'000'000};
    dynamic.vad_threshold_low_clip = 0.2f;
    dynamic.vad_threshold_max = 0.6f;
    dynamic.max_dry_wet = 1.0f;
    dynamic.routing_vad_threshold = 0.8f;
    dynamic.routing_duration = ModelDuration{0, 250'000'000}; // 25 hops of 10 ms
    smart.config.dynamic_oa_config = dynamic;

    // `threshold` and `hop_limit` hold the model's routing settings when it has them, else the
    // fallback of 0.65 and 10 hops. `mixer` expects a smooth mixer, which depends on the model and
    // stays present when the environment switches routing off.
    struct Case {
        const char* name;
        modelwriter::ModelSpec modelSpec;
        std::map<std::string, std::string> environment;
        bool routing_enabled;
        float threshold;
        std::uint32_t hop_limit;
        bool mixer;
    };
    const Case cases[] = {
        {"plain model", plain, {}, true, 0.65f, 10, false},
        {"smart-mixer model", smart, {}, true, 0.8f, 25, true},
        {"routing switched off by an empty value", smart, {{"HCX_DISABLE_SMART_MIXER_ROUTING", ""}}, false, 0.8f,
         25, true},
        {"routing switched off by 0", plain, {{"HCX_DISABLE_SMART_MIXER_ROUTING", "0"}}, false, 0.65f, 10, false},
        {"a value that is not Unicode counts as absent", plain,
         {{"HCX_DISABLE_SMART_MIXER_ROUTING", std::string("\xff\xfe")}}, true, 0.65f, 10, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        modelwriter::AlignedBuffer buffer(modelwriter::writeModel(c.modelSpec));
        // Declared before the processor because the reader points back to it and is called again
        // in initialize.
        EnvironmentCase environment{c.environment, {}};
        auto created = Processor::create(loaded(buffer), environment.reader());
        ASSERT_TRUE(created);
        Processor& processor = *created.value();
        EXPECT_EQ(processor.routing_enabled(), c.routing_enabled);
        EXPECT_EQ(processor.routing_vad_threshold(), c.threshold);
        EXPECT_EQ(processor.routing_hop_limit(), c.hop_limit);
        // Drops the names read during create, so the count below covers initialize alone.
        environment.read.clear();
        // The record returns an error that tests false when all went well, hence the ASSERT_FALSE
        // on a call that must succeed.
        ASSERT_FALSE(processor.initialize(48000, 1, 480, false));
        EXPECT_EQ(processor.has_smooth_mixer(), c.mixer);
        // The smooth-mixer variables are read at initialize, and only for
        // models with smart-mixer settings.
        EXPECT_EQ(environment.read.size(), c.mixer ? 4u : 0u);
    }
}

TEST(ProcessorRecord, DetectorCountsFollowTheDeviceRate)
{
    modelwriter::ModelSpec modelSpec = identity_spec();
    modelwriter::AlignedBuffer buffer(modelwriter::writeModel(modelSpec));
    auto created = Processor::create(loaded(buffer), {});
    ASSERT_TRUE(created);
    Processor& processor = *created.value();
    // 0.03 s at 48 kHz in 480-sample hops: 3 hops, a window of 6.
    EXPECT_EQ(processor.vad().window_len, 6u);
    EXPECT_EQ(processor.vad().half_window, 3u);
    EXPECT_EQ(processor.vad().threshold, 1e-6f);
    // At 16 kHz the hop is 160 samples: the same 30 ms stay 3 hops, and
    // initializing twice with one configuration keeps the counts.
    for (int i = 0; i < 2; ++i) {
        // 0.03 × 16000 / 160 = 3. The second identical call would expose counts that are scaled
        // from their previous values instead of being computed afresh.
        ASSERT_FALSE(processor.initialize(16000, 1, 160, false));
        EXPECT_EQ(processor.vad().window_len, 6u);
        EXPECT_EQ(processor.vad().hop, 160u);
        EXPECT_EQ(processor.vad().sample_rate, 16000u);
    }
}


// A network that silences every frame and reports a voice probability the
// test sets: hops that reach the smart mixer differ from the 50/50 blend of
// routing, which is exactly half the delayed dry signal.
class SilencingRunner final : public ModelRunner {
public:
    // Keeps a reference to the caller's probability, so the test can change it between blocks
    // without access to the runner; the variable must outlive the runner.
    SilencingRunner(std::shared_ptr<const LoadedModel> model, const float& probability)
        : model_(std::move(model)), probability_(probability)
    {
    }
    std::string_view model_id() const override { return model_->definition().id; }
    const ModelConfig& config() const override { return model_->definition().config; }
    std::optional<float> process_frame(std::span<Complex> frame) override
    {
        std::fill(frame.begin(), frame.end(), Complex{});
        return probability_;
    }
    void reset() override {}

private:
    std::shared_ptr<const LoadedModel> model_;
    const float& probability_;
};

TEST(ProcessorRecord, RoutingBlendsHalfAndHalfUntilItLatchesOntoTheSmartMixer)
{
    modelwriter::ModelSpec modelSpec = identity_spec();
    DynamicOaConfig dynamic;
    dynamic.smoothing_time = ModelDuration{0, 20'000'000};
    dynamic.vad_hold_duration = ModelDuration{0, 30'000'000};
    dynamic.vad_threshold_low_clip = 0.1f;
    dynamic.vad_threshold_max = 0.5f;
    dynamic.max_dry_wet = 1.0f;
    dynamic.routing_vad_threshold = 0.5f;
    dynamic.routing_duration = ModelDuration{0, 30'000'000}; // 3 hops
    modelSpec.config.dynamic_oa_config = dynamic;
    modelwriter::AlignedBuffer buffer(modelwriter::writeModel(modelSpec));
    auto model = loaded(buffer);

    struct Case {
        const char* name;
        std::vector<float> probabilities;
        // Hops (from the second on, where the delayed dry signal is 0.5)
        // expected to be the 50/50 blend.
        std::vector<bool> blended;
    };
    // The second case, traced: hops 1 and 2 count to 2, the 0.4 in hop 3 sets the count back to 0,
    // hops 4 to 6 reach the limit of 3, and hop 7 is the first one for the smart mixer. Hops 2 to
    // 6 are therefore the five `true` entries.
    const Case cases[] = {
        {"latches on the hop after the limit", {0.9f, 0.9f, 0.9f, 0.9f, 0.9f}, {true, true, false, false}},
        {"a quiet hop restarts the count",
         {0.9f, 0.9f, 0.4f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f},
         {true, true, true, true, true, false, false}},
    };
    for (bool bypass_with_detector : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (bypass_with_detector ? ", bypassed" : ""));
            float probability = 0.0f;
            auto processor =
                Processor::create(model, std::make_unique<SilencingRunner>(model, probability), {});
            ASSERT_FALSE(processor->initialize(48000, 1, 480, false));
            ASSERT_TRUE(processor->has_smooth_mixer());
            ASSERT_EQ(processor->routing_hop_limit(), 3u);
            // Bypass plays no part in the smart-mixer branch: with a voice
            // context the model runs and the branch mixes as before.
            processor->control()->bypass.store(bypass_with_detector);
            processor->vad_control()->vad_created.store(bypass_with_detector);
            // One hop of delay: the first output block holds no input yet, and the block of hop n
            // carries the dry signal of hop n - 1.
            ASSERT_EQ(processor->output_delay(), 480u);
            std::vector<float> block(480);
            for (std::size_t hop = 0; hop < c.probabilities.size(); ++hop) {
                probability = c.probabilities[hop];
                // Processing overwrites the block, so the constant input is written anew for each
                // hop.
                std::fill(block.begin(), block.end(), 0.5f);
                ASSERT_FALSE(processor->process(PlanarBlock::sequential(block.data(), 1, 480),
                                                Processor::Layout::Sequential));
                if (hop == 0)
                    continue;
                const bool is_blend =
                    std::all_of(block.begin(), block.end(), [](float v) { return v == 0.25f; });
                // `blended` starts at the second hop, hence hop - 1; the message counts hops from
                // one.
                EXPECT_EQ(is_blend, c.blended[hop - 1]) << "hop " << hop + 1;
            }
        }
    }
}

} // namespace
} // namespace hcx::testing
