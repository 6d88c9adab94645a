#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace hcx {

namespace fft {
struct StageView;
}

// One complex value: two single-precision floats, real part first.
struct Complex {
    float re = 0.0f;
    float im = 0.0f;
};

// Real-input discrete Fourier transform of one length n >= 1, unnormalised in
// both directions:
//   forward  X[k] = sum_j x[j] e^(-2 pi i jk/n),  k = 0 .. n/2      (n/2+1 bins)
//   inverse  x[j] = sum_k X[k] e^(+2 pi i jk/n),  k = 0 .. n-1, the bins above
//            n/2 implied by conjugate symmetry; the imaginary parts of bin 0
//            and, for even n, of bin n/2 are ignored.
// Forward then inverse multiplies by n.
//
// Lengths whose prime factors are 2, 3, 5, 7 or up to kLargestDirectRadix run a
// mixed-radix Stockham transform; lengths with a larger prime factor run
// Bluestein's chirp-z transform over a power-of-two length. Either way the cost
// is O(n log n) and every table is computed when the plan is made.
//
// Threads: plan() may be called from any thread (creation is serialised and a
// plan is made once per length while anyone holds it). A plan is immutable:
// forward() and inverse() may run on any number of threads at once, each with
// its own scratch. RT safe: forward() and inverse() allocate nothing, take no
// lock and make no system call.
class RealFft {
public:
    static constexpr std::size_t kLargestDirectRadix = 31;

    // The shared plan for length n (n >= 1). Allocates; not for audio threads.
    static std::shared_ptr<const RealFft> plan(std::size_t n);

    std::size_t size() const { return n_; }
    std::size_t bins() const { return n_ / 2 + 1; }
    // Complex values of scratch forward() and inverse() need.
    std::size_t scratch_size() const { return scratch_size_; }

    // input: n samples; output: n/2+1 bins; scratch: scratch_size() values.
    // The three areas must not overlap.
    void forward(const float* input, Complex* output, Complex* scratch) const;
    // input: n/2+1 bins (read only); output: n samples; scratch as above.
    void inverse(const Complex* input, float* output, Complex* scratch) const;

    // Checked forms of the above for callers holding spans. A size mismatch
    // is a caller's programming error and throws std::invalid_argument.
    void forward(std::span<const float> input, std::span<Complex> output, std::span<Complex> scratch) const;
    void inverse(std::span<const Complex> input, std::span<float> output, std::span<Complex> scratch) const;

    // The butterfly kernels this processor can run, two complex values per
    // vector first, the widest last. Plans use the widest; each gives the
    // same transform within the same error bound.
    struct Variant {
        const char* name;
        void (*stages)(const fft::StageView&, const Complex*, Complex*);
        void (*split)(const Complex*, Complex*, std::size_t, const Complex*, const Complex*);
        void (*merge)(const Complex*, Complex*, std::size_t, const Complex*, const Complex*);
    };
    static std::span<const Variant> variants();

    class ComplexFft;
    explicit RealFft(std::size_t n);
    // A plan of its own with the given kernel (tests and benchmarks).
    RealFft(std::size_t n, const Variant& variant);
    ~RealFft();
    RealFft(const RealFft&) = delete;
    RealFft& operator=(const RealFft&) = delete;

private:
    std::size_t n_;
    std::size_t scratch_size_ = 0;
    // Even n: a complex transform of n/2 points plus the split twiddles
    // e^(-2 pi i k/n), k = 0 .. n/2. Odd n: a complex transform of n points.
    std::unique_ptr<ComplexFft> complex_;
    std::vector<Complex> split_;
    // The same twiddles as (re, re) and (-im, im) pairs for the kernels.
    std::vector<Complex> split_re_;
    std::vector<Complex> split_im_;
    void (*split_kernel_)(const Complex*, Complex*, std::size_t, const Complex*, const Complex*) = nullptr;
    void (*merge_kernel_)(const Complex*, Complex*, std::size_t, const Complex*, const Complex*) = nullptr;
};

} // namespace hcx
