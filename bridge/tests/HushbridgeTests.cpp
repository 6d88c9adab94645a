/*
 * Drives the bridge through its C interface with models written in memory. One test follows a tone
 * through an identity network and compares it sample by sample with the same tone shifted by the
 * reported delay, before and after a reset. The other makes creation fail at different steps and
 * checks the status and code of each, then shows that the widest allowed processor works.
 */
#include "hushbridge.h"

#include "modelwriter/ModelWriter.h"
#include "modelwriter/NetworkParamsWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using hcx::modelwriter::ModelSpec;

// The two halves of the create result, next to what the bridge wrote through its pointers.
struct CreateResult {
    uint32_t status;
    int32_t code;
    HxdspProcessor* handle;
    HxdspCreateInfo info;
};

CreateResult create(const std::vector<std::uint8_t>& bytes, uint16_t channels)
{
    // Zeroed first, so a null handle and a zero rate after a failure show that the bridge wrote
    // nothing there.
    CreateResult r{};
    const uint64_t raw = hxdsp_create_from_buffer(&r.handle, &r.info, bytes.data(),
                                                  static_cast<int64_t>(bytes.size()), channels);
    r.status = static_cast<uint32_t>(raw);
    r.code = static_cast<int32_t>(raw >> 32);
    return r;
}

// A period of about 126 samples, some 382 Hz at 48 kHz. The phase depends on n alone, so blocks
// join without a step and the expected output can be computed for any sample.
float tone(std::size_t n) { return 0.5f * std::sin(0.05f * static_cast<float>(n)); }

TEST(Hushbridge, ProcessesPlanarBlocksAtTheReportedDelayAndResets)
{
    // The caller's bytes may go away right after creation: the bridge keeps
    // its own copy, and this one sits off a 64-byte boundary on purpose.
    // The identity network adds no delay of its own: a model declaring none
    // lines the wet signal up with the reported delay.
    ModelSpec modelSpec;
    modelSpec.config.delay_hops = 0;
    auto bytes = hcx::modelwriter::writeModel(modelSpec);
    bytes.insert(bytes.begin(), 3, 0);
    std::vector<std::uint8_t> shifted(bytes.begin() + 3, bytes.end());
    CreateResult r = create(shifted, 2);
    ASSERT_EQ(r.status, 0u) << r.code;
    ASSERT_NE(r.handle, nullptr);
    // Overwritten before it is released: a bridge still reading the caller's bytes would find 0xEE
    // instead of the model.
    std::fill(shifted.begin(), shifted.end(), 0xEE);
    shifted.clear();
    shifted.shrink_to_fit();

    EXPECT_EQ(r.info.sample_rate, 48000u);
    EXPECT_EQ(r.info.optimal_frame_count, 480);
    // Variable frames add one hop of ring latency to the transform's 960
    // less one hop.
    EXPECT_EQ(r.info.output_delay, 480 + 960 - 480);

    const std::size_t delay = static_cast<std::size_t>(r.info.output_delay);
    auto run = [&](std::size_t total) {
        // Blocks of every length up to the optimal count, cut irregularly.
        std::vector<float> left(total), right(total);
        std::size_t done = 0;
        for (std::size_t i = 0; done < total; ++i) {
            // Lengths run 1, 174, 347, 40 and so on; the last block is cut to what remains.
            const std::size_t n = std::min<std::size_t>({total - done, 1 + (i * 173) % 480});
            for (std::size_t k = 0; k < n; ++k)
                left[done + k] = right[done + k] = tone(done + k);
            // The pointers move on by done, as the bridge works in place on the part of the
            // buffers it is given.
            float* planes[] = {left.data() + done, right.data() + done};
            EXPECT_EQ(hxdsp_process_planar(r.handle, planes, 2, static_cast<int64_t>(n)), 0);
            done += n;
        }
        return left;
    };
    auto check = [&](const std::vector<float>& out) {
        for (std::size_t n = 0; n < out.size(); ++n) {
            // With a delay of 960, samples 0 to 959 must be silent and sample 960 must match
            // tone(0).
            const float expected = n < delay ? 0.0f : tone(n - delay);
            ASSERT_NEAR(out[n], expected, 1e-4f) << "sample " << n;
        }
    };
    check(run(6000));
    hxdsp_reset(r.handle);
    // The tone starts again at sample 0, so leftovers of the first run would show up in the 960
    // samples that have to be silent.
    check(run(3000));

    // One sample more than the optimal count of 480, so the refused block still has real memory
    // behind it.
    std::vector<float> one(481), two(481);
    // The third entry repeats the first plane; it is there so that a call naming three planes has
    // three valid pointers.
    float* three[] = {one.data(), two.data(), one.data()};
    EXPECT_EQ(hxdsp_process_planar(r.handle, three, 3, 10), 5) << "wrong plane count";
    EXPECT_EQ(hxdsp_process_planar(r.handle, three, 2, 481), 5) << "longer than the optimal count";
    EXPECT_EQ(hxdsp_process_planar(nullptr, three, 2, 10), 1);
    hxdsp_destroy(r.handle);
    hxdsp_destroy(nullptr);
    hxdsp_reset(nullptr);
}

TEST(Hushbridge, EachFailingStepHasItsStatusAndLeavesNothing)
{
    const auto valid = hcx::modelwriter::writeModel(ModelSpec{});
    ModelSpec enhancer;
    hcx::modelwriter::DataRegion region(0);
    // This model has to pass loading and fail only when the processor is built, which gives status
    // 2 rather than 1.
    enhancer.network = 2;
    enhancer.network_payload = hcx::modelwriter::encodeFastEnhancerParams(tessel::FastEnhancerParams{}, region);
    const auto unbuildable = hcx::modelwriter::writeModel(enhancer);
    auto corrupt = valid;
    corrupt.back() ^= 0xFF;
    corrupt[10] ^= 0xFF;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        uint16_t channels;
        uint32_t status;
        int32_t code;
    };
    // Status is the step that failed, code the runtime's reason. Zero channels get past the
    // bridge's own limit and are refused by the runtime's initialize; 17 and 65535 stop at the
    // bridge, with the same status and code.
    const Case cases[] = {
        {"undecodable bytes", corrupt, 1, 1, 100},
        {"one byte", {0x11}, 1, 1, 100},
        {"network this runtime cannot build", unbuildable, 1, 2, 100},
        {"no channel", valid, 0, 3, 4},
        // A planar call carries at most 16 planes: more could never be
        // processed, so they are refused here rather than silenced later.
        {"17 channels", valid, 17, 3, 4},
        {"all the channels a count can name", valid, 65535, 3, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CreateResult r = create(c.bytes, c.channels);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.handle, nullptr);
        EXPECT_EQ(r.info.sample_rate, 0u);
    }
    HxdspCreateInfo info{};
    HxdspProcessor* handle = nullptr;
    // Null bytes are refused even with a count of 0, and a count of -1 even with real bytes.
    EXPECT_EQ(static_cast<uint32_t>(hxdsp_create_from_buffer(&handle, &info, nullptr, 0, 1)), 1u);
    EXPECT_EQ(static_cast<uint32_t>(hxdsp_create_from_buffer(&handle, &info, valid.data(), -1, 1)), 1u);
    EXPECT_NE(static_cast<uint32_t>(hxdsp_create_from_buffer(nullptr, &info, valid.data(), 64, 1)), 0u);

    // Sixteen is the last count accepted, tried here with a block of the full optimal length.
    CreateResult widest = create(valid, 16);
    ASSERT_EQ(widest.status, 0u);
    std::vector<std::vector<float>> planes(16, std::vector<float>(480, 0.5f));
    std::vector<float*> pointers;
    for (auto& plane : planes)
        pointers.push_back(plane.data());
    EXPECT_EQ(hxdsp_process_planar(widest.handle, pointers.data(), 16, 480), 0);
    hxdsp_destroy(widest.handle);
}

} // namespace
