/*
 * Compares the project's real FFT with FFTW over the same frame lengths and the same test signal.
 * Two benchmarks time each library alone, and a third runs both in alternating bursts and reports
 * the ratio of their times. In all three, an iteration transforms forward, then back, then divides
 * by the length, so the output can serve as the next input.
 */
#include "hcx/dsp/RealFft.h"

#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

namespace {

// Frame lengths of a 960-point 48 kHz model at 8, 11.025, 16, 22.05, 24, 44.1,
// 48, 88.2, 96, 176.4 and 192 kHz, awkward rates (47,999 Hz -> 959 = 7 * 137,
// 48,350 Hz -> 967 prime, 191,699 Hz -> 3833 prime) and a 512-point 16 kHz
// model at 44.1 kHz (1411 = 17 * 83).
void lengths(benchmark::internal::Benchmark* b)
{
    for (int n : {160, 220, 320, 441, 480, 882, 959, 960, 967, 1411, 1764, 1920, 3528, 3833, 3840})
        b->Arg(n);
}

// Builds a repeatable, irregular signal within -1 to 1. The remainder is taken of i * i, so i = 32
// gives 1024 % 977 = 47 and the value sin(0.47).
std::vector<float> signal(std::size_t n)
{
    std::vector<float> x(n);
    for (std::size_t i = 0; i < n; ++i)
        x[i] = std::sin(0.01f * static_cast<float>(i * i % 977));
    return x;
}

void BM_HcxRealFftForwardInverse(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto fft = hcx::RealFft::plan(n);
    std::vector<float> x = signal(n);
    std::vector<hcx::Complex> bins(fft->bins()), scratch(fft->scratch_size());
    for (auto _ : state) {
        fft->forward(x.data(), bins.data(), scratch.data());
        fft->inverse(bins.data(), x.data(), scratch.data());
        // The round trip multiplies the signal by n. Left unscaled at n = 480, a value near 1
        // would overflow a float after about 15 iterations.
        for (float& v : x)
            v *= 1.0f / static_cast<float>(n);
        benchmark::DoNotOptimize(x.data());
    }
}
BENCHMARK(BM_HcxRealFftForwardInverse)->Apply(lengths);

void BM_FftwRealForwardInverse(benchmark::State& state)
{
    const auto n = static_cast<int>(state.range(0));
    float* x = fftwf_alloc_real(static_cast<std::size_t>(n));
    // A real transform of n values has n / 2 + 1 distinct bins, with the division rounded down:
    // 481 for 960 and 480 for 959.
    fftwf_complex* bins = fftwf_alloc_complex(static_cast<std::size_t>(n / 2 + 1));
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(n, x, bins, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(n, bins, x, FFTW_MEASURE);
    const std::vector<float> init = signal(static_cast<std::size_t>(n));
    // Planning with FFTW_MEASURE overwrites both arrays, so the signal is copied in only after
    // both plans exist.
    std::copy(init.begin(), init.end(), x);
    for (auto _ : state) {
        fftwf_execute(forward);
        // The inverse may destroy bins, which does no harm because the next forward transform
        // fills them again.
        fftwf_execute(inverse);
        for (int i = 0; i < n; ++i)
            x[i] *= 1.0f / static_cast<float>(n);
        benchmark::DoNotOptimize(x);
    }
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(bins);
    fftwf_free(x);
}
BENCHMARK(BM_FftwRealForwardInverse)->Apply(lengths);

// Our transform over FFTW's on the same machine at the same moment: each
// iteration times a burst of 32 forward+inverse pairs of each, one after the
// other, so both see the same load from whatever else runs. "ratio" is the
// median over iterations of ours / FFTW's (1 = as fast as FFTW).
void BM_HcxOverFftw(benchmark::State& state)
{
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto fft = hcx::RealFft::plan(n);
    std::vector<float> x = signal(n);
    std::vector<hcx::Complex> bins(fft->bins()), scratch(fft->scratch_size());
    float* fx = fftwf_alloc_real(n);
    fftwf_complex* fbins = fftwf_alloc_complex(n / 2 + 1);
    fftwf_plan forward = fftwf_plan_dft_r2c_1d(static_cast<int>(n), fx, fbins, FFTW_MEASURE);
    fftwf_plan inverse = fftwf_plan_dft_c2r_1d(static_cast<int>(n), fbins, fx, FFTW_MEASURE);
    // Has to follow the planning above, which overwrites fx; both libraries then start from the
    // same signal.
    std::copy(x.begin(), x.end(), fx);
    const float scale = 1.0f / static_cast<float>(n);
    std::vector<double> ratios;
    using clock = std::chrono::steady_clock;
    for (auto _ : state) {
        const auto t0 = clock::now();
        for (int i = 0; i < 32; ++i) {
            fft->forward(x.data(), bins.data(), scratch.data());
            fft->inverse(bins.data(), x.data(), scratch.data());
            for (float& v : x)
                v *= scale;
            benchmark::DoNotOptimize(x.data());
        }
        // Ends our burst and starts FFTW's, so no time falls between the two. The benchmark's own
        // reported time covers both bursts; only the ratio separates them.
        const auto t1 = clock::now();
        for (int i = 0; i < 32; ++i) {
            fftwf_execute(forward);
            fftwf_execute(inverse);
            for (std::size_t j = 0; j < n; ++j)
                fx[j] *= scale;
            benchmark::DoNotOptimize(fx);
        }
        const auto t2 = clock::now();
        // Above 1 means ours was slower: 3 ms against 2 ms gives 1.5.
        ratios.push_back(std::chrono::duration<double>(t1 - t0).count() / std::chrono::duration<double>(t2 - t1).count());
    }
    // Places only the middle element, which is all the median needs. For an even count it is the
    // upper of the two middle values: index 2 of 4.
    std::nth_element(ratios.begin(), ratios.begin() + static_cast<std::ptrdiff_t>(ratios.size() / 2), ratios.end());
    state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
    fftwf_destroy_plan(forward);
    fftwf_destroy_plan(inverse);
    fftwf_free(fbins);
    fftwf_free(fx);
}
BENCHMARK(BM_HcxOverFftw)->Apply(lengths);

} // namespace
