/* The public header compiles as plain C11 (pedantic, warnings as errors)
 * and every one of its functions links against the shared library. */
#include "hushcore.h"

#include <stdalign.h>
#include <stdio.h>
#include <string.h>

/* The identity model (id "", 48 kHz, fft 960, hop 480, one hop of delay). */
static alignas(64) const uint8_t kModel[64] = {
    0x11, 0x00, 0xA1, 0xC0, 0x05, 0x71, 0xC5, 0x03, 0x2D, 0xFC, 0xD4, 0x8C, 0x73, 0x7C, 0xFC, 0xC8,
    0x2D, 0x3E, 0x11, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFB, 0x80, 0xBB,
    0xFB, 0xC0, 0x03, 0xFB, 0xE0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};

static int failures = 0;

/* Reports a failure and carries on, so one run lists every check that failed; main turns the count
   into the exit status. */
static void check(int ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "FAILED: %s\n", what);
        ++failures;
    }
}

int main(void)
{
    HcxModel* model = NULL;
    size_t frames = 0;
    uint32_t rate = 0;
    float value = 0.0f;
    bool speech = false;
    float samples[4] = {0};
    float* planes[1] = {samples};

    /* This and the version string below are literals, so a change of either version must be made
       here as well. */
    check(hcx_get_compatible_model_version() == 3, "compatible model version");
    check(strcmp(hcx_get_sdk_version(), "0.17.0") == 0, "sdk version");
    /* The identifier is write-once, so this call settles it for the whole process, even though the
       value equals the default. */
    hcx_set_sdk_wrapper_id(HCX_SDK_WRAPPER_ID_C);

    check(hcx_model_create_from_buffer(&model, kModel, sizeof kModel) == HCX_ERROR_CODE_SUCCESS, "model from buffer");
    /* The null test comes first so that a failed load is reported without passing null to strcmp. */
    check(model != NULL && strcmp(hcx_model_get_id(model), "") == 0, "model id");
    /* One hop of 480 samples at 48 kHz lasts as long as 160 samples at 16 kHz. */
    check(hcx_model_get_optimal_num_frames(model, 16000, &frames) == HCX_ERROR_CODE_SUCCESS && frames == 160,
          "optimal frames");
    check(hcx_model_get_optimal_sample_rate(model, &rate) == HCX_ERROR_CODE_SUCCESS && rate == 48000,
          "optimal sample rate");
    /* The out pointer is null, so the expected code concerns the argument and not the file. */
    check(hcx_model_create_from_file(NULL, "model.hcx") == HCX_ERROR_CODE_NULL_POINTER, "model from file");
    /* The checks that follow use null handles, so the model is no longer needed. */
    hcx_model_destroy(model);

    /* Processor and context functions: null pointers are refused first. */
    check(hcx_processor_create(NULL, NULL) == HCX_ERROR_CODE_NULL_POINTER, "processor create");
    check(hcx_processor_initialize(NULL, 48000, 1, 480, false) == HCX_ERROR_CODE_NULL_POINTER, "initialize");
    check(hcx_processor_process_interleaved(NULL, samples, 1, 4) == HCX_ERROR_CODE_NULL_POINTER, "interleaved");
    check(hcx_processor_process_planar(NULL, planes, 1, 4) == HCX_ERROR_CODE_NULL_POINTER, "planar");
    check(hcx_processor_process_sequential(NULL, samples, 1, 4) == HCX_ERROR_CODE_NULL_POINTER, "sequential");
    check(hcx_processor_context_create(NULL, NULL) == HCX_ERROR_CODE_NULL_POINTER, "context create");
    /* The out pointer is valid here, so the null handle alone must cause the refusal. */
    check(hcx_processor_context_get_output_delay(NULL, &frames) == HCX_ERROR_CODE_NULL_POINTER, "output delay");
    check(hcx_processor_context_get_parameter(NULL, HCX_PROCESSOR_PARAMETER_BYPASS, &value) ==
              HCX_ERROR_CODE_NULL_POINTER, "get parameter");
    /* 0.5 is within range, which leaves the null context as the only reason to refuse. */
    check(hcx_processor_context_set_parameter(NULL, HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL, 0.5f) ==
              HCX_ERROR_CODE_NULL_POINTER, "set parameter");
    check(hcx_processor_context_reset(NULL) == HCX_ERROR_CODE_NULL_POINTER, "reset");
    check(hcx_vad_context_create(NULL, NULL) == HCX_ERROR_CODE_NULL_POINTER, "vad context create");
    check(hcx_vad_context_get_parameter(NULL, HCX_VAD_PARAMETER_SENSITIVITY, &value) == HCX_ERROR_CODE_NULL_POINTER,
          "vad get parameter");
    /* The hold limit lives behind the context, so the pointer has to be checked before the value. */
    check(hcx_vad_context_set_parameter(NULL, HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION, 0.1f) ==
              HCX_ERROR_CODE_NULL_POINTER, "vad set parameter");
    check(hcx_vad_context_is_speech_detected(NULL, &speech) == HCX_ERROR_CODE_NULL_POINTER, "speech detected");
    /* Destroying null must do nothing; reaching the end of main is the check. */
    hcx_processor_destroy(NULL);
    hcx_processor_context_destroy(NULL);
    hcx_vad_context_destroy(NULL);

    if (failures == 0)
        printf("hushcore C header: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
