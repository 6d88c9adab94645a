#include "hcx/dsp/VirtualRateStft.h"

#include "AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

namespace hcx {
namespace {

// The 48 kHz model every case uses: 960-point frames, 480-sample hops.
constexpr std::uint64_t kF = 960, kH = 480;
constexpr std::uint32_t kModelRate = 48000;

// Runs `input` hop by hop through analysis and straight back through
// synthesis.
std::vector<float> round_trip(VirtualRateStft& stft, const std::vector<float>& input)
{
    const std::size_t h = stft.hop_size();
    std::vector<Complex> spectrum(stft.freq_bins());
    std::vector<float> output(input.size());
    for (std::size_t at = 0; at + h <= input.size(); at += h) {
        stft.analyze(std::span(input).subspan(at, h), spectrum);
        stft.synthesize(spectrum, std::span(output).subspan(at, h));
    }
    return output;
}

std::vector<float> tones(std::size_t length, std::uint32_t rate, std::initializer_list<double> hertz)
{
    std::vector<float> v(length, 0.0f);
    for (double f : hertz)
        for (std::size_t i = 0; i < length; ++i)
            v[i] += static_cast<float>(0.3 * std::sin(2.0 * std::numbers::pi * f * static_cast<double>(i) / rate));
    return v;
}

TEST(VirtualRateStft, ScalesFrameAndHopByTheRateRatio)
{
    struct Case {
        std::uint32_t rate;
        std::uint64_t n, h;
    } const cases[] = {{48000, 960, 480}, {44100, 882, 441}, {96000, 1920, 960}, {22050, 441, 220},
                       {8000, 160, 80},   {47999, 959, 479}, {191699, 3833, 1916}};
    for (const Case& c : cases) {
        VirtualRateStft stft(kF, kH, c.rate, kModelRate);
        EXPECT_EQ(stft.fft_size(), c.n) << c.rate;
        EXPECT_EQ(stft.hop_size(), c.h) << c.rate;
        EXPECT_EQ(stft.freq_bins(), 481u) << c.rate;
    }
}

TEST(VirtualRateStft, UntouchedSpectrumReconstructsTheInputDelayedAtEveryRate)
{
    // Below the model rate with an even size every device bin is shared, so
    // any signal comes back from the first sample on. Otherwise a signal comes
    // back on the band both grids share: above the model rate the device bins
    // past 24 kHz are dropped, and for odd sizes the last bin's imaginary part
    // is cleared; so the signal is a set of tones well inside that band, and
    // the comparison starts once the frames no longer hold the tones' onset
    // (which has content everywhere). 22,050 Hz gives n = 441; 47,999 Hz and
    // 191,699 Hz give odd sizes with large prime factors (959 = 7 * 137, 3833).
    // Each rate runs the usual windows and asymmetric ones (a frame twice as
    // long, synthesised over the usual length: the same delay), whose
    // synthesis lengths are odd at some rates (441 at 22,050 Hz).
    const std::uint32_t rates[] = {8000, 16000, 22050, 44100, 48000, 47999, 96000, 192000, 191699};
    struct Transform {
        std::uint64_t frame, synthesis;
    } const transforms[] = {{kF, 0}, {2 * kF, kF}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> noise(-0.5f, 0.5f);
    for (const Transform& transform : transforms)
        for (std::uint32_t rate : rates) {
            SCOPED_TRACE("frame " + std::to_string(transform.frame) + " at " + std::to_string(rate));
            VirtualRateStft stft(transform.frame, kH, rate, kModelRate, transform.synthesis);
            const std::size_t n = stft.fft_size(), h = stft.hop_size(), m = stft.synthesis_size(), delay = m - h;
            EXPECT_EQ(m, (transform.synthesis ? transform.synthesis : transform.frame) * rate / kModelRate);
            const bool every_bin = rate <= kModelRate && n % 2 == 0;
            std::vector<float> input;
            if (every_bin) {
                input.resize(h * 12);
                for (float& v : input)
                    v = noise(rng);
            } else {
                input = tones(h * 20, rate, {440.0, 1000.0, 3100.0});
            }
            const auto output = round_trip(stft, input);
            const std::size_t from = every_bin ? 0 : delay + n;
            double worst = 0.0;
            for (std::size_t t = from; t < output.size(); ++t) {
                const double expected = t >= delay ? input[t - delay] : 0.0;
                worst = std::max(worst, std::abs(output[t] - expected));
            }
            EXPECT_LT(worst, 2e-6);
        }
}

TEST(VirtualRateStft, ImpulseComesOutAfterFrameMinusHopAndResetStartsAfresh)
{
    VirtualRateStft stft(kF, kH, kModelRate, kModelRate);
    std::vector<float> input(kH * 4, 0.0f);
    input[0] = 1.0f;
    auto output = round_trip(stft, input);
    std::size_t peak = 0;
    for (std::size_t i = 0; i < output.size(); ++i)
        if (std::abs(output[i]) > std::abs(output[peak]))
            peak = i;
    EXPECT_EQ(peak, kF - kH);
    EXPECT_NEAR(output[peak], 1.0f, 1e-6f);

    // Leave history behind, reset, and the same input gives the same output
    // as a fresh transform.
    round_trip(stft, tones(kH * 3, kModelRate, {700.0}));
    stft.reset();
    EXPECT_EQ(round_trip(stft, input), output);
}

TEST(VirtualRateStft, ModelBinsKeepTheirMagnitudeAtAnotherRate)
{
    // A 1 kHz tone is model bin 20 (50 Hz spacing) at 48 kHz and at 44.1 kHz.
    auto bin_magnitudes = [](std::uint32_t rate) {
        VirtualRateStft stft(kF, kH, rate, kModelRate);
        const auto signal = tones(stft.hop_size() * 3, rate, {1000.0});
        std::vector<Complex> spectrum(stft.freq_bins());
        for (std::size_t at = 0; at < signal.size(); at += stft.hop_size())
            stft.analyze(std::span(signal).subspan(at, stft.hop_size()), spectrum);
        std::vector<double> magnitude;
        for (const Complex& c : spectrum)
            magnitude.push_back(std::hypot(c.re, c.im));
        return magnitude;
    };
    const auto at48 = bin_magnitudes(48000);
    const auto at44 = bin_magnitudes(44100);
    // A Hann-windowed tone of amplitude 0.3 in an F-point transform: 0.3 * F / 4.
    EXPECT_NEAR(at48[20], 72.0, 0.1);
    EXPECT_NEAR(at44[20], at48[20], 1e-3 * at48[20]);
    for (std::size_t k = 442; k < 481; ++k)
        EXPECT_EQ(at44[k], 0.0) << k;
}

TEST(VirtualRateStft, DropsContentAboveTheModelBandAtHigherRates)
{
    VirtualRateStft stft(kF, kH, 96000, kModelRate);
    const auto input = tones(stft.hop_size() * 8, 96000, {30000.0});
    const auto output = round_trip(stft, input);
    // Past the onset, which spreads over every band.
    double peak = 0.0;
    for (std::size_t t = 2 * stft.fft_size(); t < output.size(); ++t)
        peak = std::max(peak, static_cast<double>(std::abs(output[t])));
    EXPECT_LT(peak, 1e-4);
}

TEST(VirtualRateStft, LastBinImaginaryPartIsIgnoredAlsoForOddSizes)
{
    for (std::uint32_t rate : {22050u, 48000u}) {
        VirtualRateStft with(kF, kH, rate, kModelRate), without(kF, kH, rate, kModelRate);
        const std::size_t last = with.fft_size() / 2;
        std::vector<Complex> spectrum(with.freq_bins(), Complex{0.5f, 0.25f});
        std::vector<float> a(with.hop_size()), b(with.hop_size());
        with.synthesize(spectrum, a);
        spectrum[0].im = 0.0f;
        spectrum[last].im = 0.0f;
        without.synthesize(spectrum, b);
        EXPECT_EQ(a, b) << rate;
    }
}

TEST(VirtualRateStft, HopOfAWholeFrameHasNoWeightOnItsFirstSample)
{
    // With h = n the normaliser of position 0 is w[0]^2 = 0 (below 1e-10), so
    // the synthesis window's first sample is 0; the rest pass unchanged.
    VirtualRateStft stft(kF, kF, kModelRate, kModelRate);
    const auto input = tones(kF * 3, kModelRate, {500.0});
    const auto output = round_trip(stft, input);
    for (std::size_t hop = 0; hop < 3; ++hop) {
        EXPECT_EQ(output[hop * kF], 0.0f);
        EXPECT_NEAR(output[hop * kF + kF / 2], input[hop * kF + kF / 2], 1e-6f);
    }
}

TEST(VirtualRateStft, HannWindowIsPeriodic)
{
    EXPECT_EQ(hann_window(0), std::vector<float>{});
    EXPECT_EQ(hann_window(1), std::vector<float>{1.0f});
    const auto four = hann_window(4);
    ASSERT_EQ(four.size(), 4u);
    EXPECT_EQ(four[0], 0.0f);
    EXPECT_EQ(four[2], 1.0f);
    EXPECT_NEAR(four[1], 0.5f, 1e-7f);
    EXPECT_NEAR(four[3], 0.5f, 1e-7f);
}

TEST(VirtualRateStft, RefusesBadSizesWithItsMessages)
{
    auto message = [](auto&& action) -> std::string {
        try {
            action();
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "no error";
    };
    EXPECT_EQ(message([] { VirtualRateStft(kF, kH, 0, kModelRate); }), "sample rates must be > 0");
    EXPECT_EQ(message([] { VirtualRateStft(kF, kH, 48000, 0); }), "sample rates must be > 0");
    EXPECT_EQ(message([] { VirtualRateStft(kF, 1, 8000, 48000); }), "hop_size must be in (0, fft_size]");
    EXPECT_EQ(message([] { VirtualRateStft(kF, kF + 1, 48000, 48000); }), "hop_size must be in (0, fft_size]");
    EXPECT_NO_THROW(VirtualRateStft(kF, kF, 48000, 48000));
    EXPECT_EQ(message([] { VirtualRateStft(kF, kH, 48000, 48000, kH - 1); }),
        "synthesis_size must be in [hop_size, fft_size]");
    EXPECT_EQ(message([] { VirtualRateStft(kF, kH, 48000, 48000, kF + 1); }),
        "synthesis_size must be in [hop_size, fft_size]");
    EXPECT_NO_THROW(VirtualRateStft(kF, kH, 48000, 48000, kH));

    VirtualRateStft stft(kF, kH, 48000, kModelRate);
    std::vector<float> hop(kH), short_hop(kH - 1);
    std::vector<Complex> bins(481), few(480);
    EXPECT_EQ(message([&] { stft.analyze(short_hop, bins); }), "input must be exactly hop_size");
    EXPECT_EQ(message([&] { stft.analyze(hop, few); }), "output must be exactly freq_bins");
    EXPECT_EQ(message([&] { stft.synthesize(few, hop); }), "input must be exactly freq_bins");
    EXPECT_EQ(message([&] { stft.synthesize(bins, short_hop); }), "output must be exactly hop_size");
}

TEST(VirtualRateStft, HopsAllocateNothing)
{
    for (std::uint32_t rate : {48000u, 22050u, 191699u}) {
        VirtualRateStft stft(kF, kH, rate, kModelRate);
        std::vector<float> hop(stft.hop_size(), 0.1f);
        std::vector<Complex> bins(stft.freq_bins());
        testing::AllocationGuard guard;
        stft.analyze(hop, bins);
        stft.synthesize(bins, hop);
        stft.reset();
        EXPECT_EQ(guard.allocations(), 0u) << rate;
    }
}

} // namespace
} // namespace hcx
