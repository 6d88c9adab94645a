#pragma once

// Writer-made models in aligned buffers, handles with RAII, and block
// helpers for the three layouts.

#include "hushcore.h"
#include "hushcore.hpp"
#include "modelwriter/ModelWriter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace hcx::testing {

// An identity model whose declared delay is zero hops: the identity network
// adds none, so its wet output lines up with the delayed dry signal.
inline modelwriter::ModelSpec identity_spec(std::uint64_t delay_hops = 0)
{
    modelwriter::ModelSpec modelSpec;
    modelSpec.config.delay_hops = delay_hops;
    return modelSpec;
}

// A model handle over writer-made bytes that it keeps alive.
struct Model {
    explicit Model(const modelwriter::ModelSpec& modelSpec = identity_spec())
        : buffer(modelwriter::writeModel(modelSpec))
    {
        HcxModel* raw = nullptr;
        EXPECT_EQ(hcx_model_create_from_buffer(&raw, buffer.data(), buffer.size()), 0u);
        handle.reset(raw);
    }
    modelwriter::AlignedBuffer buffer;
    ModelPtr handle;
};

inline ProcessorPtr make_processor(const Model& model)
{
    HcxProcessor* raw = nullptr;
    EXPECT_EQ(hcx_processor_create(&raw, model.handle.get()), 0u);
    return ProcessorPtr(raw);
}

inline ProcessorContextPtr make_context(HcxProcessor* processor)
{
    HcxProcessorContext* raw = nullptr;
    EXPECT_EQ(hcx_processor_context_create(&raw, processor), 0u);
    return ProcessorContextPtr(raw);
}

inline VadContextPtr make_vad_context(HcxProcessor* processor)
{
    HcxVadContext* raw = nullptr;
    EXPECT_EQ(hcx_vad_context_create(&raw, processor), 0u);
    return VadContextPtr(raw);
}

inline std::size_t output_delay(HcxProcessor* processor)
{
    auto context = make_context(processor);
    std::size_t delay = 0;
    EXPECT_EQ(hcx_processor_context_get_output_delay(context.get(), &delay), 0u);
    return delay;
}

enum class Layout { Interleaved, Planar, Sequential };

inline const char* name(Layout layout)
{
    switch (layout) {
    case Layout::Interleaved:
        return "interleaved";
    case Layout::Planar:
        return "planar";
    case Layout::Sequential:
        return "sequential";
    }
    return "?";
}

// Processes frames [at, at + n) of the per-channel streams `in` through the
// layout and writes the result to `out` at the same place.
inline HcxErrorCode process(HcxProcessor* processor, Layout layout, const std::vector<std::vector<float>>& in,
                            std::vector<std::vector<float>>& out, std::size_t at, std::size_t n)
{
    const auto channels = static_cast<std::uint16_t>(in.size());
    // Never empty: a zero-frame block still has a valid address.
    std::vector<float> block(std::max<std::size_t>(channels * n, 1));
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t f = 0; f < n; ++f)
            block[layout == Layout::Interleaved ? f * channels + c : c * n + f] = in[c][at + f];
    HcxErrorCode code = 0;
    if (layout == Layout::Planar) {
        std::vector<float*> pointers(channels);
        for (std::size_t c = 0; c < channels; ++c)
            pointers[c] = block.data() + c * n;
        code = hcx_processor_process_planar(processor, pointers.data(), channels, n);
    } else if (layout == Layout::Interleaved) {
        code = hcx_processor_process_interleaved(processor, block.data(), channels, n);
    } else {
        code = hcx_processor_process_sequential(processor, block.data(), channels, n);
    }
    for (std::size_t c = 0; c < channels; ++c)
        for (std::size_t f = 0; f < n; ++f)
            out[c][at + f] = block[layout == Layout::Interleaved ? f * channels + c : c * n + f];
    return code;
}

// Tones well inside the band every device rate shares with the 48 kHz
// model, different per channel.
inline std::vector<std::vector<float>> tones(std::size_t channels, std::size_t length, std::uint32_t rate,
                                             bool same_on_every_channel)
{
    std::vector<std::vector<float>> v(channels, std::vector<float>(length));
    for (std::size_t c = 0; c < channels; ++c) {
        const double shift = same_on_every_channel ? 0.0 : 0.37 * double(c + 1);
        for (std::size_t i = 0; i < length; ++i) {
            const double t = double(i) / rate;
            v[c][i] = float(0.3 * std::sin(2 * M_PI * 440.0 * t + shift) + 0.2 * std::sin(2 * M_PI * 1000.0 * t) +
                            0.1 * std::sin(2 * M_PI * 3100.0 * t + 2 * shift));
        }
    }
    return v;
}

} // namespace hcx::testing
