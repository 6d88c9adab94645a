// The transform's stages with four complex values per vector; this file alone
// is built for AVX2 and runs only where the processor has it.
#include "FftStages.h"

#define HCX_FFT_WIDE 4
#define HCX_FFT_ENTRY run_stage_avx2
#define HCX_FFT_SPLIT split_avx2
#define HCX_FFT_MERGE merge_avx2
#include "FftStages.inc"
