/*
 * Checks the real FFT against direct double-precision sums, and then its contracts: scaling,
 * ignored imaginary parts, no allocation while running, shared plans and rejected arguments. For
 * accuracy, measure() runs one kernel variant on random data and returns the worst error beside
 * its limit, and expect_accurate() repeats that for each variant. The naive sums take quadratic
 * time, which is affordable at these lengths.
 */
#include "hcx/dsp/RealFft.h"

#include "AllocationGuard.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <thread>
#include <vector>

namespace hcx {
namespace {

using Exact = std::complex<double>;

// The transforms' stated accuracy: every output value lies within
// kBound * eps * log2(2n) of the exact value, measured in units of the exact
// output's RMS (eps = 2^-23, the single-precision epsilon).
constexpr double kBound = 2.0;

// The factor 2 inside the logarithm keeps the bound above zero at n = 1. For n = 1024 the
// logarithm is 11, so the limit is about 2.6e-6 times the RMS.
double tolerance(std::size_t n, double rms)
{
    return kBound * std::numeric_limits<float>::epsilon() * std::log2(2.0 * static_cast<double>(n)) * rms;
}

// A table of the n roots of unity, with sign -1 for the forward and +1 for the inverse transform.
std::vector<Exact> unit_roots(std::size_t n, double sign)
{
    std::vector<Exact> w(n);
    for (std::size_t i = 0; i < n; ++i)
        w[i] = std::polar(1.0, sign * 2.0 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n));
    return w;
}

std::vector<Exact> naive_forward(const std::vector<float>& x)
{
    const std::size_t n = x.size();
    const auto w = unit_roots(n, -1.0);
    std::vector<Exact> out(n / 2 + 1);
    for (std::size_t k = 0; k < out.size(); ++k) {
        Exact sum = 0.0;
        // Roots repeat every n steps, so the index is reduced exactly in integers: n = 8, j = 5, k
        // = 3 gives 15 % 8 = 7.
        for (std::size_t j = 0; j < n; ++j)
            sum += static_cast<double>(x[j]) * w[j * k % n];
        out[k] = sum;
    }
    return out;
}

// Sum over all n bins, the upper half as conjugates; the imaginary parts of
// bin 0 and of bin n/2 (even n) do not belong to a real signal's spectrum.
std::vector<double> naive_inverse(const std::vector<Complex>& bins, std::size_t n)
{
    const auto w = unit_roots(n, 1.0);
    std::vector<double> out(n);
    for (std::size_t j = 0; j < n; ++j) {
        // Bin 0 has no mirror image, so its real part enters once.
        double sum = bins[0].re;
        for (std::size_t k = 1; k < bins.size(); ++k) {
            const Exact term = Exact(bins[k].re, bins[k].im) * w[j * k % n];
            // Other bins also stand for their conjugates, hence the doubling. For n = 8, bins 1 to
            // 3 count twice and bin 4 once; for n = 9, bins 1 to 4 all count twice.
            sum += (n % 2 == 0 && k == n / 2) ? term.real() : 2.0 * term.real();
        }
        out[j] = sum;
    }
    return out;
}

// Largest absolute error in each direction, with the limit that applies to that same data.
struct Errors {
    double forward = 0.0, forward_limit = 0.0;
    double inverse = 0.0, inverse_limit = 0.0;
};

Errors measure(std::size_t n, std::mt19937& rng, const RealFft::Variant& variant)
{
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    // Constructed directly, because the plan() calls here take only a length and could not select
    // the variant.
    const auto fft = std::make_unique<RealFft>(n, variant);
    std::vector<Complex> scratch(fft->scratch_size());
    Errors e;

    std::vector<float> x(n);
    for (float& v : x)
        v = dist(rng);
    std::vector<Complex> X(fft->bins());
    fft->forward(x, X, scratch);
    const auto exact = naive_forward(x);
    double power = 0.0;
    for (const Exact& v : exact)
        power += std::norm(v);
    for (std::size_t k = 0; k < X.size(); ++k)
        e.forward = std::max(e.forward, std::abs(Exact(X[k].re, X[k].im) - exact[k]));
    // The RMS is taken over the n / 2 + 1 bins actually returned, not over the full spectrum.
    e.forward_limit = tolerance(n, std::sqrt(power / static_cast<double>(exact.size())));

    std::vector<Complex> bins(fft->bins());
    // The inverse gets fresh random bins rather than the forward result, so an error in one
    // direction cannot hide one in the other. Bin 0 gets an imaginary part too, which the exact
    // sum ignores.
    for (Complex& b : bins)
        b = {dist(rng), dist(rng)};
    std::vector<float> y(n);
    fft->inverse(bins, y, scratch);
    const auto exact_y = naive_inverse(bins, n);
    power = 0.0;
    for (double v : exact_y)
        power += v * v;
    for (std::size_t j = 0; j < n; ++j)
        e.inverse = std::max(e.inverse, std::abs(static_cast<double>(y[j]) - exact_y[j]));
    e.inverse_limit = tolerance(n, std::sqrt(power / static_cast<double>(n)));
    return e;
}

// Every butterfly kernel this processor runs (plans use the widest).
void expect_accurate(std::size_t n, std::mt19937& rng)
{
    for (const RealFft::Variant& variant : RealFft::variants()) {
        const Errors e = measure(n, rng, variant);
        EXPECT_LE(e.forward, e.forward_limit) << "forward, n = " << n << ", " << variant.name;
        EXPECT_LE(e.inverse, e.inverse_limit) << "inverse, n = " << n << ", " << variant.name;
    }
}

TEST(RealFft, MatchesTheExactTransformForEveryLengthUpTo1024)
{
    // A fixed seed makes a failure repeatable.
    std::mt19937 rng(1);
    for (std::size_t n = 1; n <= 1024; ++n)
        expect_accurate(n, rng);
}

TEST(RealFft, MatchesTheExactTransformForRateDerivedAndPrimeLengths)
{
    // Frame lengths of a 960-point 48 kHz model at standard and awkward device
    // rates (882 at 44.1 kHz, 959 = 7 * 137 at 47,999 Hz, 3833 prime at
    // 191,699 Hz), a 512-point 16 kHz model at 44.1 kHz (1411 = 17 * 83),
    // generic radices next to the Bluestein limit, large primes, and powers
    // of two.
    const std::size_t lengths[] = {1411, 1764, 1920, 2048, 3528, 3833, 3840, 4096,
                                   29 * 31 * 2, 37 * 64, 4099, 5003, 7919, 8191, 8192};
    std::mt19937 rng(2);
    for (std::size_t n : lengths)
        expect_accurate(n, rng);
}

TEST(RealFft, IgnoresTheImaginaryPartsOfTheRealBinsOnInverse)
{
    // Covers even and odd lengths. In an odd length the last bin is an ordinary complex one, so
    // only bin 0 is cleared there.
    for (std::size_t n : {8u, 9u, 967u}) {
        const auto fft = RealFft::plan(n);
        std::vector<Complex> scratch(fft->scratch_size());
        std::vector<Complex> bins(fft->bins(), Complex{0.25f, -0.5f});
        std::vector<float> with(n), without(n);
        fft->inverse(bins, with, scratch);
        bins.front().im = 0.0f;
        if (n % 2 == 0)
            bins.back().im = 0.0f;
        fft->inverse(bins, without, scratch);
        // Exact equality is intended: an ignored input must not change even the last bit.
        EXPECT_EQ(with, without) << "n = " << n;
    }
}

// Neither direction normalises, so a round trip returns n times the input; VirtualRateStft relies
// on this when it folds 1 / n into its synthesis window.
TEST(RealFft, ForwardThenInverseScalesByTheLength)
{
    for (std::size_t n : {1u, 2u, 441u, 960u, 3833u}) {
        const auto fft = RealFft::plan(n);
        std::vector<Complex> scratch(fft->scratch_size()), bins(fft->bins());
        std::vector<float> x(n), y(n);
        for (std::size_t j = 0; j < n; ++j)
            x[j] = std::sin(0.1f * static_cast<float>(j)) + 0.5f;
        fft->forward(x, bins, scratch);
        fft->inverse(bins, y, scratch);
        // The tolerance grows with n just as the output does: at n = 960 it is 0.0096 on values up
        // to about 1440.
        for (std::size_t j = 0; j < n; ++j)
            ASSERT_NEAR(y[j], static_cast<float>(n) * x[j], 1e-5 * static_cast<double>(n)) << "n = " << n << ", j = " << j;
    }
}

TEST(RealFft, RunningAPlanAllocatesNothing)
{
    for (std::size_t n : {1u, 2u, 220u, 441u, 960u, 967u, 1411u, 3833u, 3840u}) {
        const auto fft = RealFft::plan(n);
        std::vector<float> x(n, 0.5f);
        std::vector<Complex> bins(fft->bins()), scratch(fft->scratch_size());
        // The guard starts after the plan and buffers exist, so only the transforms are counted.
        // Both the pointer and the span overloads of forward() run under it.
        testing::AllocationGuard guard;
        fft->forward(x.data(), bins.data(), scratch.data());
        fft->inverse(bins.data(), x.data(), scratch.data());
        fft->forward(std::span<const float>(x), bins, scratch);
        EXPECT_EQ(guard.allocations(), 0u) << "n = " << n;
    }
}

// Proves that the guard counts at all; otherwise the zero expected in the test above could pass
// for the wrong reason.
TEST(RealFft, AllocationGuardSeesAnAllocation)
{
    testing::AllocationGuard guard;
    auto* leak = new std::vector<float>(16);
    delete leak;
    // The vector object and its 16 floats are separate allocations, but a compiler may elide some,
    // so only one is required.
    EXPECT_GE(guard.allocations(), 1u);
}

TEST(RealFft, PlansAreMadeOncePerLengthAcrossThreads)
{
    // Sized before the threads start, so each thread writes its own element and needs no lock. The
    // pointers also keep the plan alive, so equal addresses really mean the same object.
    std::vector<std::shared_ptr<const RealFft>> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&seen, i] { seen[i] = RealFft::plan(1411); });
    // Joining comes before the comparison, since it makes the threads' writes visible here.
    for (auto& t : threads)
        t.join();
    for (const auto& plan : seen)
        EXPECT_EQ(plan.get(), seen.front().get());
    EXPECT_EQ(RealFft::plan(1411).get(), seen.front().get());
    EXPECT_NE(RealFft::plan(1412).get(), seen.front().get());
}

TEST(RealFft, RefusesLengthZeroAndMismatchedBuffers)
{
    EXPECT_THROW(RealFft::plan(0), std::invalid_argument);
    const auto fft = RealFft::plan(16);
    std::vector<float> x(15);
    // Length 16 needs 16 / 2 + 1 = 9 bins, so the 15 samples are the only mismatch in the first
    // call.
    std::vector<Complex> bins(9), scratch(fft->scratch_size());
    EXPECT_THROW(fft->forward(x, bins, scratch), std::invalid_argument);
    std::vector<Complex> small(fft->scratch_size() - 1);
    // With the input corrected, the scratch buffer, one element short, is the only remaining cause
    // of a throw.
    x.resize(16);
    EXPECT_THROW(fft->forward(x, bins, small), std::invalid_argument);
    // Here the 8 bins are the only wrong size, which tests the inverse's own check.
    EXPECT_THROW(fft->inverse(std::span<const Complex>(bins).first(8), x, scratch), std::invalid_argument);
}

} // namespace
} // namespace hcx
