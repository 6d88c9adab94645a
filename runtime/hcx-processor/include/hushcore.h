/*
 * Hushcore: the speech-enhancement runtime's C interface.
 *
 * A host loads a model (from a file, mapped read-only, or from a 64-byte
 * aligned buffer it keeps alive), creates processors from it, initialises
 * each for a device sample rate, channel count and block length, and hands
 * it blocks of 32-bit float audio that come back enhanced in place.
 *
 * Conventions shared by every function:
 * - Handles are opaque; each is made by its create function and released by
 *   its destroy function. Destroy functions ignore NULL and may run in any
 *   order: every handle holds shared references to what it uses.
 * - A function returning HcxErrorCode checks its handle and out-pointers
 *   first and returns HCX_ERROR_CODE_NULL_POINTER when one is NULL.
 * - Out-parameters are written only on success; on failure the caller's
 *   slot keeps its old content.
 * - Running out of memory stops the process; it is never a result code.
 * - No function writes a log or console output.
 *
 * Threads: model handles are immutable and may be read from several threads
 * at once (get functions, processor creation). A processor is used by one
 * thread at a time for create, initialize, process and destroy; the process
 * functions take no lock and allocate nothing. Context handles may be used
 * from any thread at any time, also while the processor processes.
 */
#ifndef HUSHCORE_H
#define HUSHCORE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define HCX_API __attribute__((visibility("default")))
#else
#define HCX_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes: 0 is success, every failure a positive value. */
typedef uint32_t HcxErrorCode;
enum {
    HCX_ERROR_CODE_SUCCESS = 0,
    HCX_ERROR_CODE_NULL_POINTER = 1,               /* a required handle or out-pointer is NULL */
    HCX_ERROR_CODE_PARAMETER_OUT_OF_RANGE = 2,     /* a parameter value lies outside its range */
    HCX_ERROR_CODE_PROCESSOR_NOT_INITIALIZED = 3,  /* the processor has not been initialised successfully */
    HCX_ERROR_CODE_AUDIO_CONFIG_UNSUPPORTED = 4,   /* unsupported audio configuration */
    HCX_ERROR_CODE_AUDIO_CONFIG_MISMATCH = 5,      /* the block does not match the initialised configuration */
    HCX_ERROR_CODE_MODEL_INVALID = 100,            /* the model data cannot be decoded or is inconsistent */
    HCX_ERROR_CODE_MODEL_VERSION_UNSUPPORTED = 101,/* the model's format version is not the accepted one */
    HCX_ERROR_CODE_MODEL_PATH_INVALID = 102,       /* the model path is not valid UTF-8 */
    HCX_ERROR_CODE_MODEL_FILE_UNREADABLE = 103,    /* the model file cannot be opened, inspected or mapped */
    HCX_ERROR_CODE_MODEL_DATA_UNALIGNED = 104      /* the model bytes do not start on a 64-byte boundary */
};

/* The kind of wrapper hosting the runtime, as reported by its telemetry. */
typedef uint32_t HcxSdkWrapperId;
enum {
    HCX_SDK_WRAPPER_ID_C = 0,
    HCX_SDK_WRAPPER_ID_CPP = 1,
    HCX_SDK_WRAPPER_ID_RS = 2,
    HCX_SDK_WRAPPER_ID_PY = 3,
    HCX_SDK_WRAPPER_ID_NODE = 4,
    HCX_SDK_WRAPPER_ID_WASM = 5,
    HCX_SDK_WRAPPER_ID_PIPECAT = 6,
    HCX_SDK_WRAPPER_ID_LIVEKIT = 7
};

/* Processor parameters; both take values in 0.0 ... 1.0. */
typedef uint32_t HcxProcessorParameter;
enum {
    HCX_PROCESSOR_PARAMETER_BYPASS = 0,            /* stored as value > 0, read back as 1.0 or 0.0 */
    HCX_PROCESSOR_PARAMETER_ENHANCEMENT_LEVEL = 1
};

/* Voice-activity parameters. */
typedef uint32_t HcxVadParameter;
enum {
    HCX_VAD_PARAMETER_SPEECH_HOLD_DURATION = 0,    /* seconds, 0.0 ... the hold maximum (100 hops) */
    HCX_VAD_PARAMETER_SENSITIVITY = 1,             /* 1.0 ... 15.0; the threshold is 10^-value */
    HCX_VAD_PARAMETER_MINIMUM_SPEECH_DURATION = 2  /* seconds, 0.0 ... 1.0 */
};

typedef struct HcxModel HcxModel;
typedef struct HcxProcessor HcxProcessor;
typedef struct HcxProcessorContext HcxProcessorContext;
typedef struct HcxVadContext HcxVadContext;

/* ---- Versions and wrapper identifier ---------------------------------- */

/* The one model-file format version this runtime accepts: 3. */
HCX_API uint32_t hcx_get_compatible_model_version(void);

/* The runtime version, "0.17.0": a static string, never freed. */
HCX_API const char* hcx_get_sdk_version(void);

/* Sets the process-wide wrapper identifier once: values above 7 are ignored,
 * and once a value is set, later calls do nothing. Unset reads as
 * HCX_SDK_WRAPPER_ID_C. Set it before creating processors. Any thread. */
HCX_API void hcx_set_sdk_wrapper_id(HcxSdkWrapperId id);

/* ---- Models ----------------------------------------------------------- */

/* Limits a model must keep to load (else 100). No speech model comes near
 * them; they keep a hostile file from making processor creation,
 * initialisation or a process call take seconds and gigabytes:
 * - model sample rate above 0; hop size from 1 to the transform size;
 * - transform size at most 65,536 points at the model's rate, and at most
 *   262,144 once scaled to the highest device rate, 192 kHz (1.37 s);
 * - transform size at most 16 hops;
 * - arena sizes at most 64 MiB together (bump and stack each rounded up to
 *   a multiple of 64 bytes, plus heap);
 * - transform and delay (hop × delay hops) at most 2^24 samples at 192 kHz;
 * - smart-mixer values, when the model has them: voice and routing
 *   thresholds from 0 to below 1, maximum dry/wet from 0 to 1, a smoothing
 *   time of at least half a sample at 8 kHz (62.5 µs).
 */

/* Loads a model from `bytes` in place. The bytes must start on a 64-byte
 * boundary (else 104) and stay valid and unchanged until the model and
 * every processor made from it are destroyed; they are never copied or
 * written. Returns 0, 1, 100 (undecodable model, or one outside the limits
 * above), 101 or 104. Reads and checks the whole model: not for audio
 * threads. */
HCX_API HcxErrorCode hcx_model_create_from_buffer(HcxModel** out_model, const uint8_t* bytes, size_t length);

/* Loads a model from a file, mapped read-only. `path` must be valid UTF-8
 * (else 102); a file that cannot be opened, inspected or mapped gives 103.
 * Returns 0, 1, 100 (as above), 101, 102 or 103. Blocks on the file system
 * (a path naming a FIFO blocks in open until a writer appears). */
HCX_API HcxErrorCode hcx_model_create_from_file(HcxModel** out_model, const char* path);

/* Releases the handle; the model data lives on while processors use it. */
HCX_API void hcx_model_destroy(HcxModel* model);

/* The model's identifier, valid until hcx_model_destroy; NULL for NULL. */
HCX_API const char* hcx_model_get_id(const HcxModel* model);

/* Frames per call at `sample_rate` (Hz) with which fixed-size blocks add no
 * ring latency: hop × sample_rate / model rate, rounded down (0 for 0). */
HCX_API HcxErrorCode hcx_model_get_optimal_num_frames(const HcxModel* model, uint32_t sample_rate,
                                                      size_t* out_num_frames);

/* The model's own sample rate in Hz. */
HCX_API HcxErrorCode hcx_model_get_optimal_sample_rate(const HcxModel* model, uint32_t* out_sample_rate);

/* ---- Processors ------------------------------------------------------- */

/* Builds a processor for the model: its network over the model's weights,
 * the network's arenas (allocated and zeroed) and its telemetry session.
 * Returns 0, 1, or 100 when the model's network cannot be built or does not
 * run within the arena sizes the model declares (one silent frame is run to
 * find out). Blocks: it allocates, runs the network once, and the first
 * creation in a process starts the telemetry thread "hcx-telemetry" and
 * waits until its event loop answers (later creations do not wait). Not for
 * audio threads. */
HCX_API HcxErrorCode hcx_processor_create(HcxProcessor** out_processor, const HcxModel* model);

/* Binds the processor to a device configuration; may be called again.
 * `sample_rate` 8,000 ... 192,000 Hz; `num_channels` and `num_frames` above
 * 0, with at most 2^24 frames and at most 2^28 buffered samples over all
 * channels; the model's hop must be at least one sample at the rate. Anything
 * else returns 4 and leaves the processor uninitialised (process calls
 * return 3) until an initialize succeeds. Allocates every buffer the
 * process calls use: not for audio threads. */
HCX_API HcxErrorCode hcx_processor_initialize(HcxProcessor* processor, uint32_t sample_rate, uint16_t num_channels,
                                              size_t num_frames, bool variable_frames);

/* Frees the processor. Destroying the last live processor of the process
 * blocks until every telemetry session has finished, its final metric export
 * included: up to the OTLP exporter's timeout when export is on
 * (OTEL_EXPORTER_OTLP_METRICS_TIMEOUT, else OTEL_EXPORTER_OTLP_TIMEOUT, in
 * ms: 10 s by default, at most 2^31 - 1 ms). Not for audio threads. */
HCX_API void hcx_processor_destroy(HcxProcessor* processor);

/* Process one block in place; real-time safe. Sample (channel c, frame f) is
 * at f × num_channels + c (interleaved), channels[c][f] (planar, at most 16
 * channels) or c × num_frames + f (sequential). NaN and infinite input
 * samples are taken as silence. A block that does not match the configuration
 * returns 5 with every sample zeroed. */
HCX_API HcxErrorCode hcx_processor_process_interleaved(HcxProcessor* processor, float* samples,
                                                       uint16_t num_channels, size_t num_frames);
HCX_API HcxErrorCode hcx_processor_process_planar(HcxProcessor* processor, float* const* channels,
                                                  uint16_t num_channels, size_t num_frames);
HCX_API HcxErrorCode hcx_processor_process_sequential(HcxProcessor* processor, float* samples,
                                                      uint16_t num_channels, size_t num_frames);

/* ---- Processor contexts (any thread) ---------------------------------- */

HCX_API HcxErrorCode hcx_processor_context_create(HcxProcessorContext** out_context, HcxProcessor* processor);
HCX_API void hcx_processor_context_destroy(HcxProcessorContext* context);
/* The processor's algorithmic delay in samples at the device rate. */
HCX_API HcxErrorCode hcx_processor_context_get_output_delay(const HcxProcessorContext* context,
                                                            size_t* out_delay);
HCX_API HcxErrorCode hcx_processor_context_get_parameter(const HcxProcessorContext* context,
                                                         HcxProcessorParameter parameter, float* out_value);
HCX_API HcxErrorCode hcx_processor_context_set_parameter(HcxProcessorContext* context,
                                                         HcxProcessorParameter parameter, float value);
/* Requests a reset, carried out at the start of the next process call. */
HCX_API HcxErrorCode hcx_processor_context_reset(HcxProcessorContext* context);

/* ---- Voice-activity contexts (any thread) ----------------------------- */

HCX_API HcxErrorCode hcx_vad_context_create(HcxVadContext** out_context, HcxProcessor* processor);
HCX_API void hcx_vad_context_destroy(HcxVadContext* context);
HCX_API HcxErrorCode hcx_vad_context_get_parameter(const HcxVadContext* context, HcxVadParameter parameter,
                                                   float* out_value);
HCX_API HcxErrorCode hcx_vad_context_set_parameter(HcxVadContext* context, HcxVadParameter parameter,
                                                   float value);
HCX_API HcxErrorCode hcx_vad_context_is_speech_detected(const HcxVadContext* context, bool* out_is_speech);

#ifdef __cplusplus
}
#endif

#endif /* HUSHCORE_H */
