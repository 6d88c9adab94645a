#pragma once

#include <cstdint>
#include <span>

namespace tessel {

// Element-wise activations over n contiguous values, in place, with the
// formulas of Tensor::sigmoid, Tensor::silu and Tensor::tanh:
//   sigmoid 1 / (1 + e^(-x)); silu x * (1 / (1 + e^(-x)));
//   tanh (e^x - e^(-x)) / (e^x + e^(-x)), +-1 beyond |x| > 20.
// and gate_tanh, the GRU's new-gate tanh, in the plain variant the C
// library's tanhf. A NaN stays NaN. Real-time safe: no allocation, no lock.
struct ActivationKernels {
    const char* name;
    void (*sigmoid)(float* values, std::uint64_t n);
    void (*silu)(float* values, std::uint64_t n);
    void (*tanh)(float* values, std::uint64_t n);
    void (*gate_tanh)(float* values, std::uint64_t n);
};

// Every variant this processor runs: the plain one first (the C library's
// single-precision exponential, value by value), the widest last. The
// vector variants use their own exponential; against the plain one they
// stay within |error| <= 4 eps for sigmoid, tanh and gate_tanh and 4 eps |x|
// for silu (eps = 2^-23), as the tests check.
std::span<const ActivationKernels> activation_variants();

// The widest variant, chosen once when the library loads.
const ActivationKernels& activation_kernels();

} // namespace tessel
