/*
 * Hushbridge: the application's bridge to the Hushcore runtime. Four calls
 * build a processor from model bytes, process planar blocks in place, reset
 * and destroy it. The processor runs at 48 kHz and accepts any block of at
 * most the reported optimal frame count.
 *
 * Threads: create and destroy on any non-real-time thread; both can block
 * (see each). Process and reset on one thread at a time (normally the audio
 * thread), never overlapping destroy. process and reset are real-time safe:
 * no allocation, no lock.
 */
#ifndef HUSHBRIDGE_H
#define HUSHBRIDGE_H

#include <stdint.h>

#if defined(__GNUC__)
#define HXDSP_API __attribute__((visibility("default")))
#else
#define HXDSP_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef struct HxdspProcessor HxdspProcessor;

/* Filled by hxdsp_create_from_buffer on success; zeroed by the caller. */
typedef struct HxdspCreateInfo {
    uint32_t sample_rate;         /* Hz */
    uint32_t reserved;            /* padding, left as given */
    int64_t optimal_frame_count;  /* most frames per process call */
    int64_t output_delay;         /* samples at sample_rate */
} HxdspCreateInfo;

/* Create statuses: the low 32 bits of the create result. The high 32 bits
 * carry the runtime's result code of the step that failed. */
enum {
    HXDSP_STATUS_OK = 0,
    HXDSP_STATUS_MODEL_LOAD_FAILED = 1,
    HXDSP_STATUS_PROCESSOR_CREATE_FAILED = 2,
    HXDSP_STATUS_INITIALIZE_FAILED = 3,
    HXDSP_STATUS_CONTEXT_CREATE_FAILED = 5
};

/* Builds a processor for `channel_count` planes (1 ... 16; else status 3
 * with code 4) from `byte_count` model bytes. The bytes are copied: they
 * need stay valid only during the call. Returns status | (uint64_t)code << 32;
 * on status 0 *out_handle holds the processor and *info its rate, optimal
 * frame count and output delay. On failure nothing is left behind and
 * *out_handle and *info are untouched. Blocks: it copies and checks the
 * model, builds and runs its network once, and the first creation in a
 * process waits for the runtime's telemetry thread to start. */
HXDSP_API uint64_t hxdsp_create_from_buffer(HxdspProcessor** out_handle, HxdspCreateInfo* info,
                                            const uint8_t* bytes, int64_t byte_count, uint16_t channel_count);

/* Enhances `frame_count` samples of each of `channel_count` planes in
 * place. Returns 0 on success, else the runtime's result code (a block the
 * processor refuses comes back zeroed). */
HXDSP_API int32_t hxdsp_process_planar(HxdspProcessor* handle, float* const* planes, uint16_t channel_count,
                                       int64_t frame_count);

/* Forgets all signal history, as right after creation; carried out at the
 * start of the next process call. Real-time safe. NULL does nothing. */
HXDSP_API void hxdsp_reset(HxdspProcessor* handle);

/* Frees the processor and everything it owns. NULL does nothing. Destroying
 * the last live processor of the process blocks until the runtime's final
 * telemetry export is done: up to the OTLP exporter's timeout when export is
 * on. */
HXDSP_API void hxdsp_destroy(HxdspProcessor* handle);

#ifdef __cplusplus
}
#endif

#endif /* HUSHBRIDGE_H */
