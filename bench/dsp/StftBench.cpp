/*
 * Times one hop through the short-time transform and back at several device rates, reporting the
 * FFT size used at each.
 */
#include "hcx/dsp/VirtualRateStft.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

namespace {

// One hop of analysis and synthesis for the 960/480 48 kHz model at a device
// rate.
void BM_VirtualRateStftHop(benchmark::State& state)
{
    hcx::VirtualRateStft stft(960, 480, static_cast<std::uint32_t>(state.range(0)), 48000);
    std::vector<float> hop(stft.hop_size());
    for (std::size_t i = 0; i < hop.size(); ++i)
        hop[i] = std::sin(0.05f * static_cast<float>(i));
    std::vector<hcx::Complex> spectrum(stft.freq_bins());
    for (auto _ : state) {
        stft.analyze(hop, spectrum);
        // Writes back into hop, so the next iteration analyses this output and the sine is only
        // the first input.
        stft.synthesize(spectrum, hop);
        benchmark::DoNotOptimize(hop.data());
    }
    state.counters["fft_size"] = static_cast<double>(stft.fft_size());
}
BENCHMARK(BM_VirtualRateStftHop)->Arg(16000)->Arg(22050)->Arg(44100)->Arg(48000)->Arg(47999)->Arg(96000)->Arg(192000)->Arg(191699);

} // namespace
