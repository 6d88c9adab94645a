// The model the application ships removes noise: through the C interface
// (the Hushcore library) at 48 kHz, in 10 ms blocks, a small noisy fixture
// (held-back speech with fan hum, keyboard clicks and broadband hiss, see
// tools/training/make_fixture.py) comes out closer to its clean speech by a
// stated margin of SI-SDR, and the model's output delay stays within what a
// call tolerates.

#include "ReferenceCases.h"

#include "hushcore.h"
#include "hushcore.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const std::string kDir = HUSHCASTER_TRAINED_MODEL_DIR;
constexpr std::uint32_t kRate = 48000;
constexpr std::size_t kBlock = 480;
// What the shipped model must at least gain on this fixture. It gains more
// (tools/training/README.md gives the measured figure); this margin leaves
// room for rounding differences between machines, while any fault in the
// export, the transform or the network drops the gain far below it.
constexpr double kMarginDb = 5.0;

// SI-SDR in dB of `estimate` against `reference` (means removed).
double si_sdr(const std::vector<double>& estimate, const std::vector<double>& reference)
{
    double me = 0.0, mr = 0.0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        me += estimate[i];
        mr += reference[i];
    }
    me /= double(estimate.size());
    mr /= double(reference.size());
    double dot = 0.0, energy = 0.0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        dot += (estimate[i] - me) * (reference[i] - mr);
        energy += (reference[i] - mr) * (reference[i] - mr);
    }
    const double alpha = dot / energy;
    double target = 0.0, noise = 0.0;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        const double t = alpha * (reference[i] - mr);
        const double n = (estimate[i] - me) - t;
        target += t * t;
        noise += n * n;
    }
    return 10.0 * std::log10(target / noise);
}

TEST(ShippedModel, RemovesNoiseFromSpeechAt48kHzThroughTheCInterface)
{
    std::ifstream in(kDir + "/core.hcx", std::ios::binary);
    ASSERT_TRUE(in);
    const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // The library wants the model 64-byte aligned.
    std::vector<std::uint8_t> storage(bytes.size() + 64);
    auto* aligned = reinterpret_cast<std::uint8_t*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 63) & ~std::uintptr_t(63));
    std::copy(bytes.begin(), bytes.end(), aligned);

    HcxModel* raw_model = nullptr;
    ASSERT_EQ(hcx_model_create_from_buffer(&raw_model, aligned, bytes.size()), 0u);
    hcx::ModelPtr model(raw_model);
    HcxProcessor* raw = nullptr;
    ASSERT_EQ(hcx_processor_create(&raw, model.get()), 0u);
    hcx::ProcessorPtr processor(raw);
    ASSERT_EQ(hcx_processor_initialize(processor.get(), kRate, 1, kBlock, false), 0u);
    HcxProcessorContext* raw_context = nullptr;
    ASSERT_EQ(hcx_processor_context_create(&raw_context, processor.get()), 0u);
    hcx::ProcessorContextPtr context(raw_context);
    std::size_t delay = 0;
    ASSERT_EQ(hcx_processor_context_get_output_delay(context.get(), &delay), 0u);
    EXPECT_LE(delay, kRate * 40 / 1000) << "output delay above 40 ms";

    const auto fixture = tessel::testing::ReferenceCase::load(kDir + "/denoise-48k.bin");
    const auto& noisy = fixture.array("noisy").values;
    const auto& clean = fixture.array("clean").values;
    ASSERT_EQ(noisy.size(), clean.size());
    std::vector<float> out(noisy.begin(), noisy.end());
    for (std::size_t at = 0; at + kBlock <= out.size(); at += kBlock) {
        ASSERT_EQ(hcx_processor_process_interleaved(processor.get(), out.data() + at, 1, kBlock), 0u);
    }

    // Compare the output, moved back by the reported delay, with the clean
    // speech over the same stretch, and the noisy input likewise.
    const std::size_t n = out.size() - delay;
    const std::vector<double> enhanced(out.begin() + static_cast<std::ptrdiff_t>(delay), out.end());
    const std::vector<double> before(noisy.begin(), noisy.begin() + static_cast<std::ptrdiff_t>(n));
    const std::vector<double> reference(clean.begin(), clean.begin() + static_cast<std::ptrdiff_t>(n));
    const double sdr_before = si_sdr(before, reference);
    const double sdr_after = si_sdr(enhanced, reference);
    std::cout << "SI-SDR " << sdr_before << " dB -> " << sdr_after << " dB\n";
    EXPECT_GE(sdr_after - sdr_before, kMarginDb) << "before " << sdr_before << " dB, after " << sdr_after << " dB";
}

} // namespace
