#pragma once

// The butterfly stages of the complex transform behind RealFft, built once
// for every instruction set in FftStages.inc. Internal to hcx-dsp.

#include "hcx/dsp/RealFft.h"

#include <cstddef>

namespace hcx::fft {

struct StageView {
    std::size_t radix;
    std::size_t stride;
    std::size_t m; // butterflies per stride value
    // Stride 1 (the first stage): (radix - 1) x m, twiddle t-1 of butterfly
    // j at [(t-1) m + j], so neighbouring butterflies' twiddles lie side by
    // side. Later stages: m x (radix - 1), at [j (radix-1) + t-1].
    const Complex* twiddles;
    const float* trig; // odd radices: h x h cosines, then h x h sines
};

// One stage from x into y (no overlap).
using StageKernel = void (*)(const StageView& stage, const Complex* x, Complex* y);

// The bins 1 .. m-1 of a real transform of 2m points from the complex
// transform z of its even and odd samples: out[k] = (z[k] + conj z[m-k]) / 2
// + w_k (-i) (z[k] - conj z[m-k]) / 2, w_k = e^(-2 pi i k/2m) given as
// re[k] = (Re w_k, Re w_k) and im[k] = (-Im w_k, Im w_k).
using SplitKernel = void (*)(const Complex* z, Complex* out, std::size_t m, const Complex* re, const Complex* im);
// The inverse: packed[k] = conj(e + i o), e = x[k] + conj x[m-k],
// o = (x[k] - conj x[m-k]) conj w_k, for k = 1 .. m-1.
using MergeKernel = void (*)(const Complex* x, Complex* packed, std::size_t m, const Complex* re, const Complex* im);

// Two complex values per vector (SSE2, every x86-64 processor).
void run_stage_sse(const StageView& stage, const Complex* x, Complex* y);
void split_sse(const Complex* z, Complex* out, std::size_t m, const Complex* re, const Complex* im);
void merge_sse(const Complex* x, Complex* packed, std::size_t m, const Complex* re, const Complex* im);
// Four complex values per vector (AVX2).
void run_stage_avx2(const StageView& stage, const Complex* x, Complex* y);
void split_avx2(const Complex* z, Complex* out, std::size_t m, const Complex* re, const Complex* im);
void merge_avx2(const Complex* x, Complex* packed, std::size_t m, const Complex* re, const Complex* im);

} // namespace hcx::fft
