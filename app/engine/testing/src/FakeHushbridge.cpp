/*
 * Answers the hxdsp_ C calls from one process-wide script and counts them. Creation copies the
 * script's processing values into the new handle, so a later setScript affects only processors
 * created after it. The mutex guards the script and the recorded bytes; the counters are atomic,
 * and a handle has no lock of its own.
 */
#include "hushcaster/engine/testing/FakeHushbridge.h"

#include <algorithm>
#include <cstddef>
#include <memory>

using hushcaster::testing::FakeHushbridge;

struct HxdspProcessor {
    int channels;
    float gain;
    int delay;
    std::int32_t status;
    // One segment of `delay` samples per channel, end to end: with 2 channels and a delay of 3,
    // channel 1 starts at element 3.
    std::vector<float> line; // channels * delay, circular
    int index = 0;
};

namespace hushcaster::testing {

struct FakeHushbridgeAccess {
    static void recordBytes(FakeHushbridge& fake, const std::uint8_t* bytes, std::int64_t count)
    {
        std::lock_guard lock(fake.mutex_);
        fake.lastModelBytes_.assign(bytes, bytes + count);
    }
};

FakeHushbridge& FakeHushbridge::state()
{
    static FakeHushbridge fake;
    return fake;
}

void FakeHushbridge::reset()
{
    // setScript locks the non-recursive mutex itself, so it must run before the lock below is
    // taken.
    setScript({});
    creates = 0;
    destroys = 0;
    resets = 0;
    processCalls = 0;
    // Destroy handles first: one destroyed after this takes the count to -1.
    liveHandles = 0;
    lastChannelCount = -1;
    std::lock_guard lock(mutex_);
    lastModelBytes_.clear();
}

void FakeHushbridge::setScript(Script script)
{
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

FakeHushbridge::Script FakeHushbridge::script() const
{
    std::lock_guard lock(mutex_);
    return script_;
}

std::vector<std::uint8_t> FakeHushbridge::lastModelBytes() const
{
    std::lock_guard lock(mutex_);
    return lastModelBytes_;
}

} // namespace hushcaster::testing

extern "C" {

uint64_t hxdsp_create_from_buffer(HxdspProcessor** out_handle, HxdspCreateInfo* info, const uint8_t* bytes,
    int64_t byte_count, uint16_t channel_count)
{
    FakeHushbridge& fake = FakeHushbridge::state();
    fake.creates.fetch_add(1);
    fake.lastChannelCount = channel_count;
    hushcaster::testing::FakeHushbridgeAccess::recordBytes(fake, bytes, byte_count);
    // A copy, so duringCreate runs without the mutex held and may block or call setScript; a
    // script it sets applies from the next creation.
    const FakeHushbridge::Script script = fake.script();
    if (script.duringCreate)
        script.duringCreate();
    // Status in the low 32 bits, code in the high 32: status 2 with code 1 gives 0x100000002.
    const uint64_t result = uint64_t{script.createStatus} | (uint64_t{script.createCode} << 32);
    if (script.createStatus != 0)
        return result;
    info->sample_rate = script.sampleRate;
    info->optimal_frame_count = script.optimalFrameCount;
    info->output_delay = script.outputDelay;
    if (script.returnNullHandle)
        return result;
    auto* handle = new HxdspProcessor{channel_count, script.gain, script.processingDelay, script.processStatus,
        std::vector<float>(std::size_t(channel_count) * std::size_t(std::max(script.processingDelay, 0)), 0.0f)};
    fake.liveHandles.fetch_add(1);
    *out_handle = handle;
    return result;
}

int32_t hxdsp_process_planar(HxdspProcessor* handle, float* const* planes, uint16_t channel_count, int64_t frame_count)
{
    FakeHushbridge& fake = FakeHushbridge::state();
    fake.processCalls.fetch_add(1, std::memory_order_relaxed);
    if (!handle || channel_count != handle->channels)
        return -50;
    int index = handle->index;
    for (int c = 0; c < handle->channels; ++c) {
        float* line = handle->line.data() + std::size_t(c) * std::size_t(std::max(handle->delay, 0));
        // Channels share one position, so each starts from the stored index, which moves on only
        // after the last channel.
        index = handle->index;
        for (int64_t i = 0; i < frame_count; ++i) {
            float x = planes[c][i];
            if (handle->delay > 0) {
                // The slot holds the sample from `delay` frames ago; the swap takes it out and
                // stores the new one. From a cleared line with delay 2, inputs 1, 2, 3 come out as
                // 0, 0, 1 before gain.
                std::swap(x, line[index]);
                if (++index == handle->delay)
                    index = 0;
            }
            planes[c][i] = handle->gain * x;
        }
    }
    handle->index = index;
    // A scripted failure is reported after the planes were already transformed.
    return handle->status;
}

void hxdsp_reset(HxdspProcessor* handle)
{
    FakeHushbridge::state().resets.fetch_add(1, std::memory_order_relaxed);
    if (!handle)
        return;
    std::fill(handle->line.begin(), handle->line.end(), 0.0f);
    handle->index = 0;
}

void hxdsp_destroy(HxdspProcessor* handle)
{
    if (!handle)
        return;
    FakeHushbridge& fake = FakeHushbridge::state();
    fake.destroys.fetch_add(1);
    fake.liveHandles.fetch_sub(1);
    delete handle;
}

} // extern "C"
