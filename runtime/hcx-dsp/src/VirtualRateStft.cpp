/*
 * Runs a short-time Fourier transform at the device's rate while presenting the bins a model
 * expects at its own rate. The constructor scales hop and frame sizes by the rate ratio, so that
 * bin k stands for about the same frequency on both sides, and derives a window pair whose
 * overlapping products add to one. analyze() and synthesize() each handle one hop and carry their
 * own history, but share scratch_, so one instance must not run both at once.
 */
#include "hcx/dsp/VirtualRateStft.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace hcx {

std::vector<float> hann_window(std::size_t n)
{
    // The formula would give a lone 0 here and silence the signal.
    if (n == 1)
        return {1.0f};
    std::vector<float> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = 0.5f - 0.5f * std::cos(static_cast<float>(i) * 6.2831855f / static_cast<float>(n));
    // Dividing by n rather than n - 1 makes the window periodic, so shifted copies can add to a
    // constant.
    return w;
}

namespace {

std::uint64_t scale_size(std::uint64_t size, std::uint32_t rate, std::uint32_t model_rate)
{
    // The product is taken in 128 bits so that large sizes cannot overflow. Division rounds down:
    // 960 at a 48000 Hz model becomes 882 at 44100 Hz.
    const unsigned __int128 product = static_cast<unsigned __int128>(size) * rate;
    const unsigned __int128 scaled = product / model_rate;
    if (scaled > UINT64_MAX)
        throw std::invalid_argument("hop_size must be in (0, fft_size]");
    return static_cast<std::uint64_t>(scaled);
}

} // namespace

VirtualRateStft::VirtualRateStft(std::uint64_t fft_size, std::uint64_t hop_size, std::uint32_t sample_rate,
                                 std::uint32_t model_rate, std::uint64_t synthesis_size)
{
    if (sample_rate == 0 || model_rate == 0)
        throw std::invalid_argument("sample rates must be > 0");
    h_ = scale_size(hop_size, sample_rate, model_rate);
    n_ = scale_size(fft_size, sample_rate, model_rate);
    // Checked again after scaling, because a small hop can round down to 0.
    if (h_ == 0 || h_ > n_)
        throw std::invalid_argument("hop_size must be in (0, fft_size]");
    if (synthesis_size != 0 && (synthesis_size < hop_size || synthesis_size > fft_size))
        throw std::invalid_argument("synthesis_size must be in [hop_size, fft_size]");
    // Size 0 selects the full frame. Otherwise the range check above, with the same rounding for
    // all three sizes, keeps m_ between h_ and n_.
    m_ = synthesis_size == 0 ? n_ : scale_size(synthesis_size, sample_rate, model_rate);
    bins_ = n_ / 2 + 1;

    plan_ = RealFft::plan(n_);
    frame_.assign(n_, 0.0f);
    windowed_.assign(n_, 0.0f);
    analysis_spectrum_.assign(bins_, Complex{});

    // The product of the two windows, which the overlapping frames add to a
    // constant, and the analysis window it is divided by.
    std::vector<float> product(n_, 0.0f);
    if (m_ == n_) {
        analysis_window_ = hann_window(n_);
        for (std::uint64_t j = 0; j < n_; ++j)
            product[j] = analysis_window_[j] * analysis_window_[j];
    } else {
        // The analysis window rises slowly and falls quickly, which lets the output use a shorter
        // frame. With n_ 960 and m_ 480 it rises over 720 samples and falls over 240, and both
        // pieces meet at 1.
        const std::uint64_t rise = n_ - m_ + m_ / 2;
        const std::vector<float> long_hann = hann_window(2 * rise);
        const std::vector<float> short_hann = hann_window(m_);
        analysis_window_.resize(n_);
        for (std::uint64_t j = 0; j < rise; ++j)
            analysis_window_[j] = std::sqrt(long_hann[j]);
        for (std::uint64_t j = rise; j < n_; ++j)
            analysis_window_[j] = std::sqrt(short_hann[j - (n_ - m_)]);
        for (std::uint64_t j = n_ - m_; j < n_; ++j)
            product[j] = short_hann[j - (n_ - m_)];
    }
    std::vector<float> norm(h_, 0.0f);
    // Samples a hop apart land on the same output position in successive frames, so their products
    // are summed per position.
    for (std::uint64_t j = n_ - m_; j < n_; ++j)
        norm[j % h_] = product[j] + norm[j % h_];
    synthesis_window_.assign(n_, 0.0f);
    for (std::uint64_t j = n_ - m_; j < n_; ++j) {
        const float d = norm[j % h_];
        const float w = analysis_window_[j];
        // Where the sum or the analysis window is zero, the weight stays 0 instead of dividing by
        // zero.
        if (d > 1e-10f && w > 0.0f)
            synthesis_window_[j] = (m_ == n_ ? w : product[j] / w) / d;
    }
    // The inverse transform returns values n_ times too large; folding the factor into the window
    // saves a separate pass.
    const float inverse_n = 1.0f / static_cast<float>(n_);
    for (float& s : synthesis_window_)
        s = s * inverse_n;

    overlap_.assign(m_ - h_, 0.0f);
    synthesis_spectrum_.assign(bins_, Complex{});
    synthesized_.assign(n_, 0.0f);
    scratch_.assign(plan_->scratch_size(), Complex{});

    freq_bins_ = fft_size / 2 + 1;
    common_bins_ = std::min(bins_, freq_bins_);
    // Unnormalised bins grow with the frame length, so they are brought to the model's level: 960
    // / 882 is about 1.088. The synthesis factor is the reciprocal.
    analysis_scale_ = static_cast<float>(fft_size) / static_cast<float>(n_);
    synthesis_scale_ = static_cast<float>(n_) / static_cast<float>(fft_size);
}

void VirtualRateStft::analyze(std::span<const float> input, std::span<Complex> output)
{
    if (input.size() != h_)
        throw std::invalid_argument("input must be exactly hop_size");
    if (output.size() != freq_bins_)
        throw std::invalid_argument("output must be exactly freq_bins");
    // Shifting must come first, as it frees the last h_ places for the new hop.
    std::copy(frame_.begin() + static_cast<std::ptrdiff_t>(h_), frame_.end(), frame_.begin());
    std::copy(input.begin(), input.end(), frame_.end() - static_cast<std::ptrdiff_t>(h_));
    for (std::uint64_t j = 0; j < n_; ++j)
        windowed_[j] = frame_[j] * analysis_window_[j];
    plan_->forward(windowed_.data(), analysis_spectrum_.data(), scratch_.data());
    for (std::uint64_t k = 0; k < common_bins_; ++k)
        output[k] = {analysis_spectrum_[k].re * analysis_scale_, analysis_spectrum_[k].im * analysis_scale_};
    // Bins above the device's range are zero: a frame of 882 has 442 bins where a model frame of
    // 960 expects 481.
    for (std::uint64_t k = common_bins_; k < freq_bins_; ++k)
        output[k] = {};
}

void VirtualRateStft::synthesize(std::span<const Complex> input, std::span<float> output)
{
    if (input.size() != freq_bins_)
        throw std::invalid_argument("input must be exactly freq_bins");
    if (output.size() != h_)
        throw std::invalid_argument("output must be exactly hop_size");
    for (std::uint64_t k = 0; k < common_bins_; ++k)
        synthesis_spectrum_[k] = {input[k].re * synthesis_scale_, input[k].im * synthesis_scale_};
    for (std::uint64_t k = common_bins_; k < bins_; ++k)
        synthesis_spectrum_[k] = {};
    synthesis_spectrum_.front().im = 0.0f;
    synthesis_spectrum_.back().im = 0.0f;
    plan_->inverse(synthesis_spectrum_.data(), synthesized_.data(), scratch_.data());
    // Only the frame's last m samples are heard: the synthesis window is zero
    // before them.
    float* const heard = synthesized_.data() + (n_ - m_);
    const float* const weight = synthesis_window_.data() + (n_ - m_);
    for (std::uint64_t j = 0; j < m_; ++j)
        heard[j] = heard[j] * weight[j];
    // The tail saved by the previous call belongs to these samples and must be added before they
    // are output.
    for (std::uint64_t j = 0; j < m_ - h_; ++j)
        heard[j] = heard[j] + overlap_[j];
    // No later frame reaches the first h_ samples, so they are final; the other m_ - h_ wait for
    // the next call.
    std::copy_n(heard, h_, output.begin());
    std::copy(heard + h_, heard + m_, overlap_.begin());
}

void VirtualRateStft::reset()
{
    // Only these two buffers carry signal between calls; the working buffers are overwritten
    // before they are read.
    std::fill(frame_.begin(), frame_.end(), 0.0f);
    std::fill(overlap_.begin(), overlap_.end(), 0.0f);
}

} // namespace hcx
