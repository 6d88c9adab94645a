/*
 * Joins the runtime's model, processor and context into one handle behind a C interface. Creation
 * builds them in that order over a private copy of the model bytes, and each later step borrows
 * what the earlier ones made. A half-built handle is owned by a unique_ptr, so an early return
 * tears down what exists so far. Afterwards processing goes to the processor, while reset goes to
 * its context.
 */
#include "hushbridge.h"

#include "hushcore.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>

// Pins the layout callers outside C++ rely on: 4 + 4 + 8 + 8 = 24 bytes, with no hidden padding.
static_assert(sizeof(HxdspCreateInfo) == 24 && offsetof(HxdspCreateInfo, optimal_frame_count) == 8 &&
              offsetof(HxdspCreateInfo, output_delay) == 16);

namespace {

constexpr uint32_t kSampleRate = 48000;
constexpr std::size_t kModelAlignment = 64;
constexpr uint16_t kMaxChannels = 16;

// Memory from aligned_alloc must go back through free; the default deleter would call delete on
// it.
struct FreeDeleter {
    void operator()(std::uint8_t* p) const noexcept { std::free(p); }
};

// Status 3 with code 4 becomes 0x400000003. The status is widened before the two halves are
// joined, and the code before its shift, which on 32 bits would be undefined.
uint64_t result(uint32_t status, HcxErrorCode code) { return uint64_t{status} | (uint64_t{code} << 32); }

} // namespace

// Released in reverse order of creation: the runtime borrows the model
// bytes, so they go last.
struct HxdspProcessor {
    std::unique_ptr<std::uint8_t, FreeDeleter> bytes;
    HcxModel* model = nullptr;
    HcxProcessor* processor = nullptr;
    HcxProcessorContext* context = nullptr;

    // This body runs before the members are destroyed, so bytes is freed only after the model that
    // reads it is gone.
    ~HxdspProcessor()
    {
        hcx_processor_context_destroy(context);
        hcx_processor_destroy(processor);
        hcx_model_destroy(model);
    }
};

// noexcept: running out of memory stops the process instead of unwinding
// into the caller.
uint64_t create(HxdspProcessor** out_handle, HxdspCreateInfo* info, const uint8_t* bytes, int64_t byte_count,
                uint16_t channel_count) noexcept
{
    if (!out_handle || !info)
        return result(HXDSP_STATUS_INITIALIZE_FAILED, HCX_ERROR_CODE_NULL_POINTER);
    // A negative count would turn into a huge size_t below. A count of 0 with a real pointer
    // passes and is left for the runtime to judge.
    if (!bytes || byte_count < 0)
        return result(HXDSP_STATUS_MODEL_LOAD_FAILED, HCX_ERROR_CODE_NULL_POINTER);

    auto handle = std::make_unique<HxdspProcessor>();
    const auto length = static_cast<std::size_t>(byte_count);
    // The runtime reads the model in place from a 64-byte boundary and keeps
    // reading it for the processor's life: our own aligned copy.
    const std::size_t rounded = (std::max<std::size_t>(length, 1) + kModelAlignment - 1) / kModelAlignment *
                                kModelAlignment;
    // aligned_alloc wants a size that is a multiple of the alignment: 0 to 64 bytes take 64, 65
    // take 128. The runtime is still told the true length, not the rounded one.
    handle->bytes.reset(static_cast<std::uint8_t*>(std::aligned_alloc(kModelAlignment, rounded)));
    if (!handle->bytes)
        std::abort();
    std::memcpy(handle->bytes.get(), bytes, length);

    // From here on every error return destroys handle and whatever it holds by then.
    HcxErrorCode code = hcx_model_create_from_buffer(&handle->model, handle->bytes.get(), length);
    if (code != HCX_ERROR_CODE_SUCCESS)
        return result(HXDSP_STATUS_MODEL_LOAD_FAILED, code);
    code = hcx_processor_create(&handle->processor, handle->model);
    if (code != HCX_ERROR_CODE_SUCCESS)
        return result(HXDSP_STATUS_PROCESSOR_CREATE_FAILED, code);
    // Every block goes through the planar call, which carries at most 16
    // planes: a processor for more could never process one.
    if (channel_count > kMaxChannels)
        return result(HXDSP_STATUS_INITIALIZE_FAILED, HCX_ERROR_CODE_AUDIO_CONFIG_UNSUPPORTED);
    size_t frames = 0;
    // The processor is set up for exactly this count, which then becomes the caller's limit per
    // block.
    code = hcx_model_get_optimal_num_frames(handle->model, kSampleRate, &frames);
    if (code == HCX_ERROR_CODE_SUCCESS)
        code = hcx_processor_initialize(handle->processor, kSampleRate, channel_count, frames, true);
    if (code != HCX_ERROR_CODE_SUCCESS)
        return result(HXDSP_STATUS_INITIALIZE_FAILED, code);
    code = hcx_processor_context_create(&handle->context, handle->processor);
    if (code != HCX_ERROR_CODE_SUCCESS)
        return result(HXDSP_STATUS_CONTEXT_CREATE_FAILED, code);
    size_t delay = 0;
    // A failed delay query shares its status with a failed context creation.
    code = hcx_processor_context_get_output_delay(handle->context, &delay);
    if (code != HCX_ERROR_CODE_SUCCESS)
        return result(HXDSP_STATUS_CONTEXT_CREATE_FAILED, code);

    // The caller's variables are written only here, when no step is left that can fail.
    info->sample_rate = kSampleRate;
    info->optimal_frame_count = static_cast<int64_t>(frames);
    info->output_delay = static_cast<int64_t>(delay);
    *out_handle = handle.release();
    return result(HXDSP_STATUS_OK, HCX_ERROR_CODE_SUCCESS);
}

extern "C" {

uint64_t hxdsp_create_from_buffer(HxdspProcessor** out_handle, HxdspCreateInfo* info, const uint8_t* bytes,
                                  int64_t byte_count, uint16_t channel_count)
{
    return create(out_handle, info, bytes, byte_count, channel_count);
}

int32_t hxdsp_process_planar(HxdspProcessor* handle, float* const* planes, uint16_t channel_count,
                             int64_t frame_count)
{
    if (!handle)
        return static_cast<int32_t>(HCX_ERROR_CODE_NULL_POINTER);
    // Cast to size_t, a negative count would become an enormous block.
    if (frame_count < 0)
        return static_cast<int32_t>(HCX_ERROR_CODE_AUDIO_CONFIG_MISMATCH);
    return static_cast<int32_t>(
        hcx_processor_process_planar(handle->processor, planes, channel_count, static_cast<size_t>(frame_count)));
}

void hxdsp_reset(HxdspProcessor* handle)
{
    if (handle)
        hcx_processor_context_reset(handle->context);
}

void hxdsp_destroy(HxdspProcessor* handle) { delete handle; }

} // extern "C"
