#pragma once

#include <cstdint>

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

// The optimised kernel for this processor (AVX2 + FMA when the CPU has them,
// portable code otherwise); its summation order differs from the reference.
void sgemm_optimised(std::uint64_t m, std::uint64_t n, std::uint64_t k,
                     const float* a, std::int64_t rs_a, std::int64_t cs_a,
                     const float* b, std::int64_t rs_b, std::int64_t cs_b,
                     float* c, std::int64_t rs_c, std::int64_t cs_c);

// The process-wide multiply entry point, resolved once on first use.
SgemmFunction sgemm();

} // namespace tessel
