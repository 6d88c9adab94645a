#include "tessel/ActivationKernels.h"

#include "CpuFeatures.h"
#include "tessel/KernelVariant.h"

#include <immintrin.h>

#include <algorithm>

#include <cmath>
#include <vector>

namespace tessel {

namespace {

using u64 = std::uint64_t;

// ---- plain kernels: the C library's expf, value by value ----

float sigmoid_one(float x) { return 1.0f / (1.0f + std::exp(-x)); }
float silu_one(float x) { return x * (1.0f / (1.0f + std::exp(-x))); }
float tanh_one(float x)
{
    // Beyond |x| = 20 the quotient is +-1 in f32; taking that directly keeps
    // e^x from overflowing into inf / inf = NaN.
    if (x > 20.0f) {
        return 1.0f;
    }
    if (x < -20.0f) {
        return -1.0f;
    }
    const float ep = std::exp(x);
    const float en = std::exp(-x);
    return (ep - en) / (ep + en);
}

void sigmoid_plain(float* v, u64 n)
{
    for (u64 i = 0; i < n; ++i) {
        v[i] = sigmoid_one(v[i]);
    }
}
void silu_plain(float* v, u64 n)
{
    for (u64 i = 0; i < n; ++i) {
        v[i] = silu_one(v[i]);
    }
}
void tanh_plain(float* v, u64 n)
{
    for (u64 i = 0; i < n; ++i) {
        v[i] = tanh_one(v[i]);
    }
}

void gate_tanh_plain(float* v, u64 n)
{
    for (u64 i = 0; i < n; ++i) {
        v[i] = std::tanh(v[i]);
    }
}

// ---- AVX2 + FMA: eight values at a time ----


// e^x: x = n ln2 + r with |r| <= ln2/2 (ln2 split in two parts so n ln2 is
// exact), e^r by its degree-6 polynomial (the Cephes single-precision
// coefficients, about 1 ulp), times 2^n built in the exponent field. Above
// ln(FLT_MAX) the result is inf, below ln(FLT_MIN) it is 0 (the C library
// gives subnormals there; 1 + e^x does not see them), NaN stays NaN.
TESSEL_AVX2 inline __m256 exp8(__m256 x)
{
    const __m256 hi = _mm256_set1_ps(88.7228317f);
    const __m256 lo = _mm256_set1_ps(-87.3365479f);
    const __m256 clamped = _mm256_max_ps(_mm256_min_ps(x, hi), lo);
    const __m256 n = _mm256_round_ps(_mm256_mul_ps(clamped, _mm256_set1_ps(1.44269504088896341f)),
                                     _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), clamped);
    r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // 2^n for n in [-126, 128]: 128 would overflow the field, so scale by
    // 2^(n-1) and double.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(126)), 23);
    __m256 y = _mm256_mul_ps(_mm256_mul_ps(p, _mm256_castsi256_ps(e)), _mm256_set1_ps(2.0f));
    y = _mm256_blendv_ps(y, _mm256_set1_ps(INFINITY), _mm256_cmp_ps(x, hi, _CMP_GT_OQ));
    y = _mm256_blendv_ps(y, _mm256_setzero_ps(), _mm256_cmp_ps(x, lo, _CMP_LT_OQ));
    return _mm256_blendv_ps(y, x, _mm256_cmp_ps(x, x, _CMP_UNORD_Q));
}

TESSEL_AVX2 inline __m256 sigmoid8(__m256 x)
{
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 e = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    return _mm256_div_ps(one, _mm256_add_ps(one, e));
}

TESSEL_AVX2 inline __m256 tanh8(__m256 x)
{
    const __m256 ep = exp8(x);
    const __m256 en = exp8(_mm256_sub_ps(_mm256_setzero_ps(), x));
    __m256 y = _mm256_div_ps(_mm256_sub_ps(ep, en), _mm256_add_ps(ep, en));
    y = _mm256_blendv_ps(y, _mm256_set1_ps(1.0f), _mm256_cmp_ps(x, _mm256_set1_ps(20.0f), _CMP_GT_OQ));
    return _mm256_blendv_ps(y, _mm256_set1_ps(-1.0f), _mm256_cmp_ps(x, _mm256_set1_ps(-20.0f), _CMP_LT_OQ));
}

TESSEL_AVX2 void sigmoid_avx2(float* v, u64 n)
{
    u64 i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(v + i, sigmoid8(_mm256_loadu_ps(v + i)));
    }
    sigmoid_plain(v + i, n - i);
}

TESSEL_AVX2 void silu_avx2(float* v, u64 n)
{
    u64 i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 x = _mm256_loadu_ps(v + i);
        _mm256_storeu_ps(v + i, _mm256_mul_ps(x, sigmoid8(x)));
    }
    silu_plain(v + i, n - i);
}

TESSEL_AVX2 void tanh_avx2(float* v, u64 n)
{
    u64 i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(v + i, tanh8(_mm256_loadu_ps(v + i)));
    }
    tanh_plain(v + i, n - i);
}

} // namespace

std::span<const ActivationKernels> activation_variants()
{
    static const std::vector<ActivationKernels> variants = [] {
        std::vector<ActivationKernels> v{{"plain", &sigmoid_plain, &silu_plain, &tanh_plain, &gate_tanh_plain}};
        if (has_avx2_fma()) {
            v.push_back({"avx2", &sigmoid_avx2, &silu_avx2, &tanh_avx2, &tanh_avx2});
        }
        return v;
    }();
    return variants;
}

const ActivationKernels& activation_kernels()
{
    // The variants run plain, avx2, as far as this processor goes.
    const auto variants = activation_variants();
    return variants[std::min<std::size_t>(static_cast<std::size_t>(kernel_variant()), variants.size() - 1)];
}

namespace {
// Settled while the library loads, so the first activation on an audio
// thread never builds the table.
[[maybe_unused]] const bool settled_at_load = (activation_kernels(), true);
} // namespace

} // namespace tessel
