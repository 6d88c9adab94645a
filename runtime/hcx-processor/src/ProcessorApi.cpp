// Processor and context functions of the C interface. The processor itself
// is not part of this build yet: every function checks its pointers as the
// interface requires and otherwise reports that no processor is ready. No
// call reports success, and no handle is ever handed out.

#include "hushcore.h"

extern "C" {

HcxErrorCode hcx_processor_create(HcxProcessor** out_processor, const HcxModel* model)
{
    if (!out_processor || !model)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_initialize(HcxProcessor* processor, uint32_t, uint16_t, size_t, bool)
{
    if (!processor)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

void hcx_processor_destroy(HcxProcessor*) {}

HcxErrorCode hcx_processor_process_interleaved(HcxProcessor* processor, float* samples, uint16_t, size_t)
{
    if (!processor || !samples)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_process_planar(HcxProcessor* processor, float* const* channels, uint16_t, size_t)
{
    if (!processor || !channels)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_process_sequential(HcxProcessor* processor, float* samples, uint16_t, size_t)
{
    if (!processor || !samples)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_context_create(HcxProcessorContext** out_context, HcxProcessor* processor)
{
    if (!out_context || !processor)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

void hcx_processor_context_destroy(HcxProcessorContext*) {}

HcxErrorCode hcx_processor_context_get_output_delay(const HcxProcessorContext* context, size_t* out_delay)
{
    if (!context || !out_delay)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_context_get_parameter(const HcxProcessorContext* context, HcxProcessorParameter,
                                                 float* out_value)
{
    if (!context || !out_value)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_context_set_parameter(HcxProcessorContext* context, HcxProcessorParameter, float)
{
    if (!context)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_processor_context_reset(HcxProcessorContext* context)
{
    if (!context)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_vad_context_create(HcxVadContext** out_context, HcxProcessor* processor)
{
    if (!out_context || !processor)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

void hcx_vad_context_destroy(HcxVadContext*) {}

HcxErrorCode hcx_vad_context_get_parameter(const HcxVadContext* context, HcxVadParameter, float* out_value)
{
    if (!context || !out_value)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_vad_context_set_parameter(HcxVadContext* context, HcxVadParameter, float)
{
    if (!context)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

HcxErrorCode hcx_vad_context_is_speech_detected(const HcxVadContext* context, bool* out_is_speech)
{
    if (!context || !out_is_speech)
        return HCX_ERROR_CODE_NULL_POINTER;
    return HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED;
}

} // extern "C"
