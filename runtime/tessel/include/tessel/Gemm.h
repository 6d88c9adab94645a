#pragma once

#include <cstdint>
#include <span>

namespace tessel {

// Single-precision general matrix multiply: C (m x n) = A (m x k) * B (k x n).
// Every matrix has a row stride and a column stride in elements (any values,
// including non-unit column strides, so transposed views need no copy). C is
// overwritten and never read (old NaNs do not leak into the result); no
// scaling, no conjugation. Runs to completion on the calling thread, starts no
// thread and allocates nothing. Real-time safe.
using SgemmFunction = void (*)(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                               const float* a, std::int64_t rs_a, std::int64_t cs_a,
                               const float* b, std::int64_t rs_b, std::int64_t cs_b,
                               float* c, std::int64_t rs_c, std::int64_t cs_c);

// The plain kernel: for each (i, j), the products summed in increasing p.
void sgemm_reference(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                     const float* a, std::int64_t rs_a, std::int64_t cs_a,
                     const float* b, std::int64_t rs_b, std::int64_t cs_b,
                     float* c, std::int64_t rs_c, std::int64_t cs_c);

// The optimised kernel for this processor (AVX-512 or AVX2 with FMA when the
// CPU has them, portable code otherwise); its summation order differs from
// the reference.
void sgemm_optimised(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                     const float* a, std::int64_t rs_a, std::int64_t cs_a,
                     const float* b, std::int64_t rs_b, std::int64_t cs_b,
                     float* c, std::int64_t rs_c, std::int64_t cs_c);

// Every kernel variant this processor can run, portable first, widest last
// (tests check each against the reference; bench measures each).
struct SgemmVariant {
    const char* name;
    SgemmFunction function;
};
std::span<const SgemmVariant> sgemm_variants();

// The process-wide multiply entry point: the variant kernel_variant() names
// (KernelVariant.h).
SgemmFunction sgemm();

} // namespace tessel
