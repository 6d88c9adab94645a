// One 10 ms hop at 48 kHz through the identity model: the transform, the
// detector and the mixing around a network that does nothing, and the
// pass-through hop taken while bypassed.

#include "hushcore.h"
#include "hushcore.hpp"
#include "modelwriter/ModelWriter.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

void IdentityHop(benchmark::State& state)
{
    // Channels and bypass come from the registered argument pairs; the hop stays at 480 frames,
    // the same number given to initialize and to every process call.
    const auto channels = static_cast<std::uint16_t>(state.range(0));
    const bool bypass = state.range(1) != 0;
    hcx::modelwriter::ModelSpec modelSpec;
    modelSpec.config.delay_hops = 0;
    hcx::modelwriter::AlignedBuffer bytes(hcx::modelwriter::writeModel(modelSpec));
    HcxModel* model = nullptr;
    HcxProcessor* processor = nullptr;
    HcxProcessorContext* context = nullptr;
    // The order matters: the processor is created from the model, and the context from the
    // initialized processor. The || chain stops at the first call that returns non-zero.
    if (hcx_model_create_from_buffer(&model, bytes.data(), bytes.size()) != 0 ||
        hcx_processor_create(&processor, model) != 0 ||
        hcx_processor_initialize(processor, 48000, channels, 480, false) != 0 ||
        hcx_processor_context_create(&context, processor) != 0) {
        state.SkipWithError("processor set-up failed");
        return;
    }
    // Owners are destroyed in reverse order: context, then processor, then model.
    hcx::ModelPtr model_owner(model);
    hcx::ProcessorPtr processor_owner(processor);
    hcx::ProcessorContextPtr context_owner(context);
    hcx_processor_context_set_parameter(context, HCX_PROCESSOR_PARAMETER_BYPASS, bypass ? 1.0f : 0.0f);
    std::vector<float> block(480 * channels);
    // The sine runs over the interleaved index, so in stereo left and right take alternate points
    // of one curve.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 0.25f * std::sin(0.01f * static_cast<float>(i));
    // The block is filled once, so whatever a call leaves in it is the next call's input.
    for (auto _ : state) {
        benchmark::DoNotOptimize(hcx_processor_process_interleaved(processor, block.data(), channels, 480));
        benchmark::ClobberMemory();
    }
    // An item is one hop, not one sample: 100 items per second would be exactly real time.
    state.SetItemsProcessed(state.iterations());
}
// Bypass is measured in stereo only; compare it with the {2, 0} run.
BENCHMARK(IdentityHop)->ArgNames({"channels", "bypass"})->Args({1, 0})->Args({2, 0})->Args({2, 1})->Args({6, 0});

} // namespace
