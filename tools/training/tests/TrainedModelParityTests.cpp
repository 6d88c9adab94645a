// The shipped model (tools/training/model/core.hcx) computes what PyTorch
// computed for the same weights: parity.bin holds a noisy mixture at the
// model's rate, its transform frames, PyTorch's network output for every
// frame (stepped one frame at a time, as the runtime does) and PyTorch's
// resynthesised wet signal. A fault in the export (a weight in the wrong
// layout, a wrong configuration value), in the network or in the transform
// breaks one of these.

#include "ProcessorTestSupport.h"

#include "ReferenceCases.h"
#include "networkfixtures/NetworkStepper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hcx {
namespace {

const std::string kDir = HUSHCASTER_TRAINED_MODEL_DIR;

std::vector<std::uint8_t> read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    EXPECT_TRUE(in) << "cannot read " << path;
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

const tessel::testing::ReferenceCase& parity()
{
    static const auto c = tessel::testing::ReferenceCase::load(kDir + "/parity.bin");
    return c;
}

// Largest magnitude in values[from, from + count).
float peak(const std::vector<float>& values, std::size_t from, std::size_t count)
{
    float p = 0.0f;
    for (std::size_t i = from; i < from + count; ++i) {
        p = std::max(p, std::fabs(values[i]));
    }
    return p;
}

TEST(TrainedModelParity, NetworkGivesPyTorchsFramesOneFrameAtATime)
{
    networkfixtures::NetworkStepper net(read_file(kDir + "/core.hcx"));
    const auto& frames = parity().array("frames");
    const auto& expect = parity().array("expect").values;
    const std::uint64_t bins = frames.dims[2];
    ASSERT_EQ(bins, net.bins());
    ASSERT_GE(frames.dims[0], 50u);
    std::vector<float> frame(2 * bins);
    for (std::uint64_t t = 0; t < frames.dims[0]; ++t) {
        SCOPED_TRACE("frame " + std::to_string(t));
        std::copy_n(frames.values.begin() + static_cast<std::ptrdiff_t>(t * 2 * bins), 2 * bins, frame.begin());
        EXPECT_EQ(net.step(frame.data()), -1.0f);
        const float tolerance = 1e-4f * std::max(peak(expect, t * 2 * bins, 2 * bins), 1e-3f);
        std::size_t bad = 0;
        for (std::uint64_t k = 0; k < 2 * bins; ++k) {
            const float want = expect[t * 2 * bins + k];
            if (!(std::fabs(frame[k] - want) <= tolerance) && bad++ < 3) {
                ADD_FAILURE() << "value " << k << ": got " << frame[k] << ", want " << want;
            }
        }
        ASSERT_EQ(bad, 0u);
    }
}

// Mono audio at the model's own rate through the C interface, one hop per
// call (so no ring latency): the output is PyTorch's wet signal (level 1 is
// all wet), and the declared delay is the transform's plus the look-ahead.
TEST(TrainedModelParity, ProcessorAtTheModelRateGivesPyTorchsSignal)
{
    const auto bytes = read_file(kDir + "/core.hcx");
    modelwriter::AlignedBuffer buffer(bytes);
    HcxModel* raw_model = nullptr;
    ASSERT_EQ(hcx_model_create_from_buffer(&raw_model, buffer.data(), buffer.size()), 0u);
    ModelPtr model(raw_model);
    std::uint32_t rate = 0;
    ASSERT_EQ(hcx_model_get_optimal_sample_rate(model.get(), &rate), 0u);
    std::size_t hop = 0;
    ASSERT_EQ(hcx_model_get_optimal_num_frames(model.get(), rate, &hop), 0u);
    HcxProcessor* raw = nullptr;
    ASSERT_EQ(hcx_processor_create(&raw, model.get()), 0u);
    ProcessorPtr processor(raw);
    ASSERT_EQ(hcx_processor_initialize(processor.get(), rate, 1, hop, false), 0u);

    const auto& audio = parity().array("audio").values;
    const auto& expect = parity().array("expect_audio").values;
    std::vector<float> out(audio.begin(), audio.end());
    for (std::size_t at = 0; at + hop <= out.size(); at += hop) {
        ASSERT_EQ(hcx_processor_process_interleaved(processor.get(), out.data() + at, 1, hop), 0u);
    }
    // expect_audio is the synthesis of hop after hop, so it already carries
    // the transform's m - h (m its synthesis length: n unless the windows
    // are asymmetric) and the look-ahead; what the processor adds on top is
    // its ring latency, none for hop-sized blocks.
    const std::size_t fft = (parity().array("frames").dims[2] - 1) * 2;
    const std::size_t synthesis = parity().has("cfg.synthesis_size") ? parity().cfg("synthesis_size") : fft;
    const std::size_t delay_hops = parity().cfg("delay_hops");
    ASSERT_EQ(testing::output_delay(processor.get()), synthesis + delay_hops * hop - hop);
    for (std::size_t h = 0; (h + 1) * hop <= out.size(); ++h) {
        SCOPED_TRACE("hop " + std::to_string(h));
        const float tolerance = 2e-4f * std::max(peak(expect, h * hop, hop), 1e-3f);
        std::size_t bad = 0;
        for (std::size_t i = 0; i < hop; ++i) {
            const float got = out[h * hop + i];
            const float want = expect[h * hop + i];
            if (!(std::fabs(got - want) <= tolerance) && bad++ < 3) {
                ADD_FAILURE() << "sample " << i << ": got " << got << ", want " << want;
            }
        }
        ASSERT_EQ(bad, 0u);
    }
}

} // namespace
} // namespace hcx
