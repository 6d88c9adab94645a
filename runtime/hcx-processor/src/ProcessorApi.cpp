// Processor, processing and context functions of the C interface. None lets
// an exception out: processing throws nothing, and the functions that
// allocate stop the process when memory runs out.

#include "ErrorCodes.h"
#include "HcxModel.h"
#include "Processor.h"
#include "hushcore.h"

#include <cmath>

// The handle is the sole owner of the processor. Contexts hold no pointer back to it; they share
// the control blocks instead.
struct HcxProcessor {
    std::unique_ptr<hcx::Processor> processor;
};

// Shared ownership keeps the atomics alive for as long as the context lives, so a context may
// outlive its processor and still be read, written or destroyed.
struct HcxProcessorContext {
    std::shared_ptr<hcx::ProcessorControl> control;
};

// Shares the voice-activity block in the same way, so this handle too may be destroyed before or
// after the processor.
struct HcxVadContext {
    std::shared_ptr<hcx::VadControl> control;
};

namespace hcx {
namespace {

// An empty optional means success. The error type is internal, so each value passes through
// error_code before it reaches the host.
HcxErrorCode code_of(std::optional<ProcessorError> error)
{
    return error ? error_code(*error) : HcxErrorCode{HCX_ERROR_CODE_SUCCESS};
}

// Runs `f`, stopping the process should it throw: only running out of
// memory can, and that must never unwind into the host's C code.
template <class F>
HcxErrorCode stop_on_throw(F&& f) noexcept
{
    // There is no try block here. An exception leaving this call meets the noexcept boundary and
    // std::terminate runs, so callers need no failure path for allocation.
    return f();
}

// Range checks hold both ends; NaN lies outside every range.
bool within(float value, float low, float high) { return value >= low && value <= high; }

} // namespace
} // namespace hcx

using hcx::Processor;

extern "C" {

// Builds the processor from the model inside the handle and hands the new handle to the caller,
// who must release it with hcx_processor_destroy. On a refusal *out_processor is left as it was,
// so a host should set it to null beforehand if it tests the pointer rather than the code.
HcxErrorCode hcx_processor_create(HcxProcessor** out_processor, const HcxModel* model)
{
    if (!out_processor || !model)
        return HCX_ERROR_CODE_NULL_POINTER;
    return hcx::stop_on_throw([&] {
        auto created = Processor::create(model->model, hcx::read_process_environment);
        // A model whose network cannot be built or cannot run within its
        // declared arena sizes is refused here, never on the audio thread.
        if (!created)
            return HCX_ERROR_CODE_MODEL_INVALID;
        *out_processor = new HcxProcessor{std::move(created).value()};
        return HCX_ERROR_CODE_SUCCESS;
    });
}

// May be called again on the same handle to change the configuration. Contexts made earlier stay
// attached, because they refer to the control block and not to the configuration.
HcxErrorCode hcx_processor_initialize(HcxProcessor* processor, uint32_t sample_rate, uint16_t num_channels,
                                      size_t num_frames, bool variable_frames)
{
    if (!processor)
        return HCX_ERROR_CODE_NULL_POINTER;
    return hcx::stop_on_throw([&] {
        return hcx::code_of(processor->processor->initialize(sample_rate, num_channels, num_frames, variable_frames));
    });
}

// Deleting null does nothing, so a host may call this on a handle that was never filled in.
// Contexts keep their share of the control blocks.
void hcx_processor_destroy(HcxProcessor* processor) { delete processor; }

HcxErrorCode hcx_processor_process_interleaved(HcxProcessor* processor, float* samples, uint16_t num_channels,
                                               size_t num_frames)
{
    if (!processor || !samples)
        return HCX_ERROR_CODE_NULL_POINTER;
    // The block only describes the caller's memory, and the result is written back into the same
    // samples. The layout travels beside it because the processor applies different limits to
    // planar input.
    return hcx::code_of(processor->processor->process(
        hcx::PlanarBlock::interleaved(samples, num_channels, num_frames), Processor::Layout::Interleaved));
}

HcxErrorCode hcx_processor_process_planar(HcxProcessor* processor, float* const* channels, uint16_t num_channels,
                                          size_t num_frames)
{
    if (!processor || !channels)
        return HCX_ERROR_CODE_NULL_POINTER;
    // With no channels the frame count is dropped too: 0 channels and 480 frames become a block of
    // 0 by 0, so no frame count is passed on that has no plane behind it.
    return hcx::code_of(processor->processor->process(
        hcx::PlanarBlock::planar(channels, num_channels, num_channels > 0 ? num_frames : 0),
        Processor::Layout::Planar));
}

HcxErrorCode hcx_processor_process_sequential(HcxProcessor* processor, float* samples, uint16_t num_channels,
                                              size_t num_frames)
{
    if (!processor || !samples)
        return HCX_ERROR_CODE_NULL_POINTER;
    return hcx::code_of(processor->processor->process(
        hcx::PlanarBlock::sequential(samples, num_channels, num_frames), Processor::Layout::Sequential));
}

// Works before or after hcx_processor_initialize. Several contexts may be made for one processor,
// for example one per thread, and they all act on the same controls.
HcxErrorCode hcx_processor_context_create(HcxProcessorContext** out_context, HcxProcessor* processor)
{
    if (!out_context || !processor)
        return HCX_ERROR_CODE_NULL_POINTER;
    return hcx::stop_on_throw([&] {
        *out_context = new HcxProcessorContext{processor->processor->control()};
        return HCX_ERROR_CODE_SUCCESS;
    });
}

void hcx_processor_context_destroy(HcxProcessorContext* context) { delete context; }

HcxErrorCode hcx_processor_context_get_output_delay(const HcxProcessorContext* context, size_t* out_delay)
{
    if (!context || !out_delay)
        return HCX_ERROR_CODE_NULL_POINTER;
    *out_delay = context->control->output_delay.load(std::memory_order_acquire);
    return HCX_ERROR_CODE_SUCCESS;
}

// Reads the shared value, so a change made through another context of the same processor shows
// here. Bypass is stored as a bool and comes back as exactly 1 or 0: after setting 0.3 this
// returns 1.
HcxErrorCode hcx_processor_context_get_parameter(const HcxProcessorContext* context, HcxProcessorParameter parameter,
                                                 float* out_value)
{
    if (!context || !out_value)
        return HCX_ERROR_CODE_NULL_POINTER;
    switch (parameter) {
    case HCX_PROCESSOR_PARAMETER_BYPASS:
        *out_value = context->control->bypass.load(std::memory_order_relaxed) ? 1.0f : 0.0f;
        return HCX_ERROR_CODE_SUCCESS;
    case HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL:
        *out_value = context->control->enhancement_level.load(std::memory_order_relaxed);
        return HCX_ERROR_CODE_SUCCESS;
    }
    // A C caller can pass a number that names no enumerator. It matches no case and lands here,
    // with *out_value untouched.
    return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
}

HcxErrorCode hcx_processor_context_set_parameter(HcxProcessorContext* context, HcxProcessorParameter parameter,
                                                 float value)
{
    if (!context)
        return HCX_ERROR_CODE_NULL_POINTER;
    // Both parameters share the range 0 to 1, so one check ahead of the switch serves them. A
    // refused value leaves the stored one in force.
    if (!hcx::within(value, 0.0f, 1.0f))
        return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
    switch (parameter) {
    case HCX_PROCESSOR_PARAMETER_BYPASS:
        // Any value above zero switches bypass on, so 0.01 acts like 1; there is no partial
        // bypass.
        context->control->bypass.store(value > 0.0f, std::memory_order_relaxed);
        return HCX_ERROR_CODE_SUCCESS;
    case HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL:
        context->control->enhancement_level.store(value, std::memory_order_relaxed);
        return HCX_ERROR_CODE_SUCCESS;
    }
    return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
}

HcxErrorCode hcx_processor_context_reset(HcxProcessorContext* context)
{
    if (!context)
        return HCX_ERROR_CODE_NULL_POINTER;
    // Only raises a flag; the rings are cleared by the thread that processes audio, on its next
    // call. Clearing them here would race with a block in progress. Two requests before that call
    // count as one.
    context->control->reset_requested.store(true, std::memory_order_release);
    return HCX_ERROR_CODE_SUCCESS;
}

HcxErrorCode hcx_vad_context_create(HcxVadContext** out_context, HcxProcessor* processor)
{
    if (!out_context || !processor)
        return HCX_ERROR_CODE_NULL_POINTER;
    return hcx::stop_on_throw([&] {
        const auto& control = processor->processor->vad_control();
        // The flag is raised before the handle exists, and a failed allocation ends the process,
        // so no caller can see the flag set without a context to show for it.
        control->vad_created.store(true, std::memory_order_release);
        *out_context = new HcxVadContext{control};
        return HCX_ERROR_CODE_SUCCESS;
    });
}

// Releases this handle's share and leaves vad_created as it stands.
void hcx_vad_context_destroy(HcxVadContext* context) { delete context; }

HcxErrorCode hcx_vad_context_get_parameter(const HcxVadContext* context, HcxVadParameter parameter,
                                           float* out_value)
{
    if (!context || !out_value)
        return HCX_ERROR_CODE_NULL_POINTER;
    const hcx::VadControl& control = *context->control;
    switch (parameter) {
    case HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION:
        *out_value = control.speech_hold_duration.load(std::memory_order_acquire);
        return HCX_ERROR_CODE_SUCCESS;
    case HCX_VAD_PARAMETER_SENSITIVITY:
        *out_value = control.sensitivity.load(std::memory_order_acquire);
        return HCX_ERROR_CODE_SUCCESS;
    case HCX_VAD_PARAMETER_MINIMUM_SPEECH_DURATION:
        *out_value = control.minimum_speech_duration.load(std::memory_order_acquire);
        return HCX_ERROR_CODE_SUCCESS;
    }
    return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
}

// Unlike the processor's setter, each parameter has its own range, so the check sits inside each
// case. A refusal stores nothing.
HcxErrorCode hcx_vad_context_set_parameter(HcxVadContext* context, HcxVadParameter parameter, float value)
{
    if (!context)
        return HCX_ERROR_CODE_NULL_POINTER;
    hcx::VadControl& control = *context->control;
    switch (parameter) {
    case HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION:
        // The upper limit is itself an atomic that starts at 0, so until it is raised a hold of
        // 0.1 is refused and 0 is accepted. The limit is read at the time of the call.
        if (!hcx::within(value, 0.0f, control.max_hold_duration.load(std::memory_order_acquire)))
            return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
        control.speech_hold_duration.store(value, std::memory_order_release);
        return HCX_ERROR_CODE_SUCCESS;
    case HCX_VAD_PARAMETER_SENSITIVITY:
        // Zero is outside this range, unlike the two durations; the initial sensitivity of 6 lies
        // inside it.
        if (!hcx::within(value, 1.0f, 15.0f))
            return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
        control.sensitivity.store(value, std::memory_order_release);
        return HCX_ERROR_CODE_SUCCESS;
    case HCX_VAD_PARAMETER_MINIMUM_SPEECH_DURATION:
        if (!hcx::within(value, 0.0f, 1.0f))
            return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
        control.minimum_speech_duration.store(value, std::memory_order_release);
        return HCX_ERROR_CODE_SUCCESS;
    }
    return HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE;
}

// Returns the latest stored decision without waiting for a block. Before one has been stored the
// answer is false.
HcxErrorCode hcx_vad_context_is_speech_detected(const HcxVadContext* context, bool* out_is_speech)
{
    if (!context || !out_is_speech)
        return HCX_ERROR_CODE_NULL_POINTER;
    *out_is_speech = context->control->speech_detected.load(std::memory_order_acquire);
    return HCX_ERROR_CODE_SUCCESS;
}

} // extern "C"
