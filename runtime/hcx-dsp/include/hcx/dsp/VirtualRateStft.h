#pragma once

#include "hcx/dsp/RealFft.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hcx {

// Periodic Hann window of length n: w[i] = 0.5 - 0.5 cos(2 pi i / n) in single
// precision; [1] for n = 1, empty for n = 0.
std::vector<float> hann_window(std::size_t n);

// Short-time Fourier transform taken at the device rate R for a model trained
// at rate M with transform size F and hop H: frame and hop are scaled by R/M
// (n = floor(F R/M), h = floor(H R/M)), so the device bins keep the model's
// spacing. analyze() hands the model F/2+1 bins scaled to an F-point
// transform; bins only one side has are zero. synthesize() is a weighted
// overlap-add whose window makes an untouched spectrum reproduce the input
// delayed by m - h samples (on the band both grids share), m the synthesis
// length: n with the usual Hann windows.
//
// With a synthesis length S shorter than F (m = floor(S R/M) < n), the
// windows are asymmetric: the analysis window rises over its first
// n - m + floor(m/2) samples (the square root of the rising half of a Hann
// twice that long) and falls as the square root of an m-point Hann's
// falling half; synthesis overlap-adds only each frame's last m samples,
// weighted so that with the analysis window they make an m-point Hann. The
// model sees an F-point spectrum while the output comes back after m - h.
//
// Threads: one thread at a time. The constructor allocates and plans;
// analyze(), synthesize() and reset() are RT safe (no allocation, no lock).
class VirtualRateStft {
public:
    // Throws std::invalid_argument with "sample rates must be > 0",
    // "hop_size must be in (0, fft_size]" or "synthesis_size must be in
    // [hop_size, fft_size]". A synthesis_size of 0 is fft_size.
    VirtualRateStft(std::uint64_t fft_size, std::uint64_t hop_size, std::uint32_t sample_rate,
                    std::uint32_t model_rate, std::uint64_t synthesis_size = 0);

    // n: frame length and transform size at the device rate.
    std::uint64_t fft_size() const { return n_; }
    // m: the synthesis window's length at the device rate; the transform's
    // delay is m - h.
    std::uint64_t synthesis_size() const { return m_; }
    // h: device samples per hop.
    std::uint64_t hop_size() const { return h_; }
    // F/2 + 1: bins the model sees.
    std::uint64_t freq_bins() const { return freq_bins_; }

    // One hop: h new samples in, F/2+1 bins out. A wrong length is the
    // caller's programming error: std::invalid_argument with "input must be
    // exactly hop_size" or "output must be exactly freq_bins".
    void analyze(std::span<const float> input, std::span<Complex> output);
    // One hop: F/2+1 bins in, h samples out ("input must be exactly
    // freq_bins", "output must be exactly hop_size").
    void synthesize(std::span<const Complex> input, std::span<float> output);
    // Zeroes the frame and the overlap: the next m - h output samples are
    // built from zeros, as after construction.
    void reset();

private:
    std::uint64_t n_;
    std::uint64_t m_;
    std::uint64_t h_;
    std::uint64_t bins_;
    std::vector<float> analysis_window_;
    std::vector<float> frame_;
    std::vector<float> windowed_;
    std::vector<Complex> analysis_spectrum_;
    std::vector<float> synthesis_window_;
    std::vector<float> overlap_;
    std::vector<Complex> synthesis_spectrum_;
    std::vector<float> synthesized_;
    std::shared_ptr<const RealFft> plan_;
    std::vector<Complex> scratch_;
    std::uint64_t freq_bins_;
    std::uint64_t common_bins_;
    float analysis_scale_;
    float synthesis_scale_;
};

} // namespace hcx
