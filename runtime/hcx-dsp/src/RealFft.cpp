/*
 * Computes transforms of real signals through a complex transform. An even length n is packed into
 * n/2 complex points and its bins are separated afterwards; an odd length runs as n complex points
 * with zero imaginary parts. The complex part runs mixed-radix stages through the kernel of the
 * chosen instruction set, or Bluestein's convolution when the largest prime factor exceeds the
 * limit. Plans are shared by length, and callers supply the scratch, so one plan can serve several
 * threads that each bring their own. Nothing is normalised: forward() followed by inverse() gives
 * n times the input.
 */
#include "hcx/dsp/RealFft.h"

#include "FftStages.h"

#include <cmath>
#include <cstring>
#include <mutex>
#include <numbers>
#include <stdexcept>
#include <unordered_map>

namespace hcx {
namespace {

inline Complex add(Complex a, Complex b) { return {a.re + b.re, a.im + b.im}; }
inline Complex sub(Complex a, Complex b) { return {a.re - b.re, a.im - b.im}; }
inline Complex mul(Complex a, Complex b)
{
    return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
}
inline Complex conj(Complex a) { return {a.re, -a.im}; }
// -i * a
inline Complex mul_neg_i(Complex a) { return {a.im, -a.re}; }

// e^(-2 pi i num/den), computed in double and rounded once.
Complex root(std::size_t num, std::size_t den)
{
    const double angle = -2.0 * std::numbers::pi * static_cast<double>(num % den) / static_cast<double>(den);
    return {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
}

// Takes out 4s first, then at most one 2, then odd primes in rising order, so back() is the
// largest odd prime if there is one. 480 gives 4, 4, 2, 3, 5. n must be at least 1, since 0 would
// never leave the first loop.
std::vector<std::size_t> factorize(std::size_t n)
{
    std::vector<std::size_t> radices;
    while (n % 4 == 0) {
        radices.push_back(4);
        n /= 4;
    }
    if (n % 2 == 0) {
        radices.push_back(2);
        n /= 2;
    }
    for (std::size_t p = 3; p * p <= n; p += 2)
        while (n % p == 0) {
            radices.push_back(p);
            n /= p;
        }
    if (n > 1)
        radices.push_back(n);
    return radices;
}

// Plan-time double-precision radix-2 transform, in place, for the Bluestein
// kernel spectrum (its accuracy bounds the whole transform's).
void fft_double_pow2(std::vector<double>& re, std::vector<double>& im)
{
    const std::size_t n = re.size();
    // Bit-reversal reordering: j counts in reversed binary alongside i. For n = 8, i = 1 meets j =
    // 4 and swaps; i = 4 meets j = 1 and is skipped, so no pair is swapped back.
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        for (std::size_t k = 0; k < len / 2; ++k) {
            const double angle = -2.0 * std::numbers::pi * static_cast<double>(k) / static_cast<double>(len);
            const double wr = std::cos(angle), wi = std::sin(angle);
            for (std::size_t i = k; i < n; i += len) {
                const std::size_t j = i + len / 2;
                const double tr = re[j] * wr - im[j] * wi;
                const double ti = re[j] * wi + im[j] * wr;
                // The lower element is written first because both results need the old value at i.
                re[j] = re[i] - tr;
                im[j] = im[i] - ti;
                re[i] += tr;
                im[i] += ti;
            }
        }
    }
}


bool has_avx2()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}

const std::vector<RealFft::Variant>& stage_variants()
{
    // The AVX2 entry is added only where the processor has it, and last, so back() is the widest
    // usable variant. The static is built once and never changed, which keeps references and spans
    // to it valid.
    static const std::vector<RealFft::Variant> variants = [] {
        std::vector<RealFft::Variant> v{{"sse", &fft::run_stage_sse, &fft::split_sse, &fft::merge_sse}};
        if (has_avx2())
            v.push_back({"avx2", &fft::run_stage_avx2, &fft::split_avx2, &fft::merge_avx2});
        return v;
    }();
    return variants;
}

} // namespace

// Complex forward transform of one length. Mixed radix runs Stockham autosort
// stages (decimation in frequency, out of place, no reordering pass); the
// stages ping-pong between the output and the scratch so that the last one
// lands in the output.
class RealFft::ComplexFft {
public:
    ComplexFft(std::size_t n, fft::StageKernel kernel);

    std::size_t size() const { return n_; }
    std::size_t scratch_size() const { return scratch_size_; }
    // in and out must not overlap; scratch holds scratch_size() values.
    void forward(const Complex* in, Complex* out, Complex* scratch) const;

private:
    struct Stage {
        std::size_t radix;
        std::size_t length; // transform length this stage splits
        std::size_t stride; // product of the radices before it
        std::size_t twiddles; // offset into twiddles_: (length/radix) x (radix-1)
        std::size_t cosines; // offset into trig_ for odd radices: h x h cosines, then h x h sines
    };

    void run_stage(const Stage& stage, const Complex* x, Complex* y) const;
    void bluestein(const Complex* in, Complex* out, Complex* scratch) const;

    std::size_t n_;
    fft::StageKernel kernel_;
    std::size_t scratch_size_ = 0;
    std::vector<Stage> stages_;
    std::vector<Complex> twiddles_;
    std::vector<float> trig_;

    // Bluestein: chirp w_k = e^(-i pi k^2/n); kernel = DFT of the conjugate
    // chirp over padded_ points, divided by padded_.
    std::size_t padded_ = 0;
    std::vector<Complex> chirp_;
    std::vector<Complex> chirp_kernel_;
    std::unique_ptr<ComplexFft> inner_;
};

RealFft::ComplexFft::ComplexFft(std::size_t n, fft::StageKernel kernel)
    : n_(n)
    , kernel_(kernel)
{
    if (n <= 1)
        return;
    const std::vector<std::size_t> radices = factorize(n);
    if (radices.back() > kLargestDirectRadix) {
        padded_ = 1;
        // The convolution needs at least 2n - 1 points, or its circular wrap would fall onto the n
        // wanted outputs. For n = 101 that is 201, padded to 256. A power of two also leaves the
        // inner transform with radices 4 and 2 only.
        while (padded_ < 2 * n - 1)
            padded_ <<= 1;
        inner_ = std::make_unique<ComplexFft>(padded_, kernel);
        chirp_.resize(n);
        std::vector<double> re(padded_, 0.0), im(padded_, 0.0);
        for (std::size_t k = 0; k < n; ++k) {
            // k^2 mod 2n keeps the angle exact for large k.
            const std::size_t k2 = (k * k) % (2 * n);
            const double angle = -std::numbers::pi * static_cast<double>(k2) / static_cast<double>(n);
            chirp_[k] = {static_cast<float>(std::cos(angle)), static_cast<float>(std::sin(angle))};
            re[k] = std::cos(angle);
            im[k] = -std::sin(angle);
            // The convolution also uses negative offsets, which wrap to the end of the array; k^2
            // is the same for k and -k, so the values are mirrored.
            if (k > 0) {
                re[padded_ - k] = re[k];
                im[padded_ - k] = im[k];
            }
        }
        fft_double_pow2(re, im);
        chirp_kernel_.resize(padded_);
        // Folding 1/padded_ into the kernel saves bluestein() a separate scaling pass after its
        // inverse transform.
        const double scale = 1.0 / static_cast<double>(padded_);
        for (std::size_t k = 0; k < padded_; ++k)
            chirp_kernel_[k] = {static_cast<float>(re[k] * scale), static_cast<float>(im[k] * scale)};
        // Two work arrays of padded_ values, then the inner transform's own scratch.
        scratch_size_ = 2 * padded_ + inner_->scratch_size();
        return;
    }

    std::size_t length = n, stride = 1;
    for (std::size_t p : radices) {
        // Tables are recorded as offsets, not pointers, because both vectors still grow and may
        // move. For n = 12 the stages are radix 4 (length 12, stride 1, 3 butterflies), then radix
        // 3 (length 3, stride 4, 1 butterfly).
        Stage stage{p, length, stride, twiddles_.size(), trig_.size()};
        const std::size_t m = length / p;
        // The first stage keeps neighbouring butterflies' twiddles side by
        // side (it runs them together); later stages keep each butterfly's
        // together.
        if (stride == 1) {
            for (std::size_t t = 1; t < p; ++t)
                for (std::size_t j = 0; j < m; ++j)
                    twiddles_.push_back(root(j * t, length));
        } else {
            for (std::size_t j = 0; j < m; ++j)
                for (std::size_t t = 1; t < p; ++t)
                    twiddles_.push_back(root(j * t, length));
        }
        if (p % 2 == 1) {
            // Radix 5 has h = 2, so it stores four cosines and then four sines. The angles are
            // positive here, unlike those of the twiddles.
            const std::size_t h = (p - 1) / 2;
            for (std::size_t t = 1; t <= h; ++t)
                for (std::size_t r = 1; r <= h; ++r)
                    trig_.push_back(static_cast<float>(
                        std::cos(2.0 * std::numbers::pi * static_cast<double>(r * t % p) / static_cast<double>(p))));
            for (std::size_t t = 1; t <= h; ++t)
                for (std::size_t r = 1; r <= h; ++r)
                    trig_.push_back(static_cast<float>(
                        std::sin(2.0 * std::numbers::pi * static_cast<double>(r * t % p) / static_cast<double>(p))));
        }
        stages_.push_back(stage);
        length = m;
        stride *= p;
    }
    scratch_size_ = n;
}

void RealFft::ComplexFft::forward(const Complex* in, Complex* out, Complex* scratch) const
{
    if (n_ == 1) {
        out[0] = in[0];
        return;
    }
    if (padded_ != 0) {
        bluestein(in, out, scratch);
        return;
    }
    const std::size_t count = stages_.size();
    const Complex* x = in;
    for (std::size_t i = 0; i < count; ++i) {
        // The target is chosen by counting back from the last stage: three stages write out,
        // scratch, out; two write scratch, out. The input is only read.
        Complex* y = (count - 1 - i) % 2 == 0 ? out : scratch;
        run_stage(stages_[i], x, y);
        x = y;
    }
}

// Uses jk = (j^2 + k^2 - (k-j)^2) / 2 to turn the transform into a convolution: multiply by the
// chirp, convolve with its conjugate, multiply by the chirp again.
void RealFft::ComplexFft::bluestein(const Complex* in, Complex* out, Complex* scratch) const
{
    Complex* a = scratch;
    Complex* b = scratch + padded_;
    Complex* rest = scratch + 2 * padded_;
    for (std::size_t j = 0; j < n_; ++j)
        a[j] = mul(in[j], chirp_[j]);
    // The scratch still holds values from earlier use, so the padding has to be cleared on each
    // call.
    for (std::size_t j = n_; j < padded_; ++j)
        a[j] = {};
    inner_->forward(a, b, rest);
    // Inverse transform of the product as conj(DFT(conj(.))).
    for (std::size_t k = 0; k < padded_; ++k)
        b[k] = conj(mul(b[k], chirp_kernel_[k]));
    inner_->forward(b, a, rest);
    for (std::size_t k = 0; k < n_; ++k)
        out[k] = mul(conj(a[k]), chirp_[k]);
}

void RealFft::ComplexFft::run_stage(const Stage& stage, const Complex* x, Complex* y) const
{
    // Offsets become pointers only now that the tables are final. An even radix stores no trig
    // values, so its trig pointer must not be read.
    const fft::StageView v{stage.radix, stage.stride, stage.length / stage.radix, twiddles_.data() + stage.twiddles,
                           trig_.data() + stage.cosines};
    kernel_(v, x, y);
}

std::span<const RealFft::Variant> RealFft::variants()
{
    return stage_variants();
}

RealFft::RealFft(std::size_t n)
    : RealFft(n, stage_variants().back())
{
}

RealFft::RealFft(std::size_t n, const Variant& variant)
    : n_(n)
{
    if (n == 0)
        throw std::invalid_argument("transform length must be at least 1");
    if (n == 1)
        return;
    if (n % 2 == 0) {
        const std::size_t m = n / 2;
        complex_ = std::make_unique<ComplexFft>(m, variant.stages);
        split_.resize(m + 1);
        split_re_.resize(m + 1);
        split_im_.resize(m + 1);
        for (std::size_t k = 0; k <= m; ++k) {
            split_[k] = root(k, n);
            // Laid out so that w * a = a * (re, re) + swapped a * (-im, im), taken component by
            // component.
            split_re_[k] = {split_[k].re, split_[k].re};
            split_im_[k] = {-split_[k].im, split_[k].im};
        }
        split_kernel_ = variant.split;
        merge_kernel_ = variant.merge;
        // Holds the packed input and its spectrum, m values each, followed by the complex
        // transform's scratch.
        scratch_size_ = 2 * m + complex_->scratch_size();
    } else {
        complex_ = std::make_unique<ComplexFft>(n, variant.stages);
        scratch_size_ = 2 * n + complex_->scratch_size();
    }
}

// Defined here because destroying complex_ needs the complete ComplexFft type.
RealFft::~RealFft() = default;

std::shared_ptr<const RealFft> RealFft::plan(std::size_t n)
{
    static std::mutex mutex;
    // Weak pointers let a plan die with its last user; the cache alone keeps none alive.
    static std::unordered_map<std::size_t, std::weak_ptr<const RealFft>> plans;
    // Held while a plan is built, so two threads asking for one length get the same plan. The call
    // can therefore block and allocate.
    std::lock_guard lock(mutex);
    if (auto existing = plans[n].lock())
        return existing;
    // Also drops the empty entry that plans[n] has just created, so nothing stays behind if
    // construction throws.
    std::erase_if(plans, [](const auto& entry) { return entry.second.expired(); });
    auto made = std::make_shared<const RealFft>(n);
    plans[n] = made;
    return made;
}

void RealFft::forward(const float* input, Complex* output, Complex* scratch) const
{
    if (n_ == 1) {
        output[0] = {input[0], 0.0f};
        return;
    }
    if (n_ % 2 == 0) {
        // Pack even and odd samples as one complex sequence of n/2 points,
        // transform, then split the two interleaved spectra.
        const std::size_t m = n_ / 2;
        Complex* z = scratch;
        Complex* spectrum = scratch + m;
        // Relies on Complex being two adjacent floats: z[j] becomes (input[2j], input[2j+1]).
        std::memcpy(static_cast<void*>(z), input, n_ * sizeof(float));
        complex_->forward(z, spectrum, scratch + 2 * m);
        auto split = [&](std::size_t k, Complex zk, Complex zc) {
            const Complex even{0.5f * (zk.re + zc.re), 0.5f * (zk.im + zc.im)};
            const Complex odd = mul_neg_i({0.5f * (zk.re - zc.re), 0.5f * (zk.im - zc.im)});
            output[k] = add(even, mul(split_[k], odd));
        };
        // Bins 0 and m both come from spectrum[0], as index m wraps to 0, and the kernel covers
        // only 1 to m-1. For n = 2, input 3, 1 gives z = (3, 1) and bins 3 + 1 = 4 and 3 - 1 = 2.
        split(0, spectrum[0], conj(spectrum[0]));
        split_kernel_(spectrum, output, m, split_re_.data(), split_im_.data());
        split(m, spectrum[0], conj(spectrum[0]));
        return;
    }
    Complex* buffer = scratch;
    Complex* spectrum = scratch + n_;
    for (std::size_t j = 0; j < n_; ++j)
        buffer[j] = {input[j], 0.0f};
    complex_->forward(buffer, spectrum, scratch + 2 * n_);
    // The bins left out are conjugates of these, because the input is real.
    for (std::size_t k = 0; k < bins(); ++k)
        output[k] = spectrum[k];
}

void RealFft::inverse(const Complex* input, float* output, Complex* scratch) const
{
    if (n_ == 1) {
        output[0] = input[0].re;
        return;
    }
    // Inverse transforms run as conj(DFT(conj(.))).
    if (n_ % 2 == 0) {
        const std::size_t m = n_ / 2;
        Complex* packed = scratch;
        Complex* z = scratch + m;
        auto merge = [&](std::size_t k, Complex xk, Complex xc) {
            const Complex even = add(xk, xc);
            const Complex odd = mul(sub(xk, xc), conj(split_[k]));
            // even + i * odd, conjugated
            packed[k] = {even.re - odd.im, -(even.im + odd.re)};
        };
        // The first and last bins of a real signal are real, so their imaginary parts are ignored.
        // Bins 4, 2 pack to (6, -2) and come out as 6, 2, twice the signal 3, 1.
        merge(0, {input[0].re, 0.0f}, {input[m].re, 0.0f});
        merge_kernel_(input, packed, m, split_re_.data(), split_im_.data());
        complex_->forward(packed, z, scratch + 2 * m);
        for (std::size_t j = 0; j < m; ++j) {
            output[2 * j] = z[j].re;
            output[2 * j + 1] = -z[j].im;
        }
        return;
    }
    Complex* full = scratch;
    Complex* signal = scratch + n_;
    const std::size_t half = n_ / 2;
    full[0] = {input[0].re, 0.0f};
    // Rebuilds the full spectrum already conjugated: bin n-k is the conjugate of bin k, so
    // conjugating it gives input[k] back. The final conjugation is dropped because only real parts
    // are read.
    for (std::size_t k = 1; k <= half; ++k) {
        full[k] = conj(input[k]);
        full[n_ - k] = input[k];
    }
    complex_->forward(full, signal, scratch + 2 * n_);
    for (std::size_t j = 0; j < n_; ++j)
        output[j] = signal[j].re;
}

void RealFft::forward(std::span<const float> input, std::span<Complex> output, std::span<Complex> scratch) const
{
    // Scratch may be larger than needed, but the other lengths must match exactly. The pointer
    // overload it calls checks nothing.
    if (input.size() != n_ || output.size() != bins() || scratch.size() < scratch_size_)
        throw std::invalid_argument("transform buffers do not match the plan");
    forward(input.data(), output.data(), scratch.data());
}

void RealFft::inverse(std::span<const Complex> input, std::span<float> output, std::span<Complex> scratch) const
{
    if (input.size() != bins() || output.size() != n_ || scratch.size() < scratch_size_)
        throw std::invalid_argument("transform buffers do not match the plan");
    inverse(input.data(), output.data(), scratch.data());
}

} // namespace hcx
