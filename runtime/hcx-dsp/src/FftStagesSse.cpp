// The transform's stages with two complex values per vector (SSE2).
#include "FftStages.h"

#define HCX_FFT_WIDE 2
#define HCX_FFT_ENTRY run_stage_sse
#define HCX_FFT_SPLIT split_sse
#define HCX_FFT_MERGE merge_sse
#include "FftStages.inc"
