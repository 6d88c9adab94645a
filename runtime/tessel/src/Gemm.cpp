#include "tessel/Gemm.h"

#include "CpuFeatures.h"
#include "tessel/KernelVariant.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

namespace tessel {

namespace {

using u64 = std::uint64_t;
using i64 = std::int64_t;

inline i64 s(u64 v) { return static_cast<i64>(v); }

void zero_c(u64 m, u64 n, float* c, i64 rs_c, i64 cs_c)
{
    for (u64 i = 0; i < m; ++i) {
        for (u64 j = 0; j < n; ++j) {
            c[s(i) * rs_c + s(j) * cs_c] = 0.0f;
        }
    }
}

// ---- portable kernels ----

// C columns as unit-stride vectors: c[:, j] = sum_p a[:, p] * b[p, j].
void columns_portable(u64 m, u64 n, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b, float* c,
                      i64 cs_c)
{
    for (u64 j = 0; j < n; ++j) {
        float* cj = c + s(j) * cs_c;
        for (u64 i = 0; i < m; ++i) {
            cj[i] = 0.0f;
        }
        for (u64 p = 0; p < k; ++p) {
            const float bp = b[s(p) * rs_b + s(j) * cs_b];
            const float* ap = a + s(p) * cs_a;
            for (u64 i = 0; i < m; ++i) {
                cj[i] += ap[i] * bp;
            }
        }
    }
}

void generic(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b, float* c,
             i64 rs_c, i64 cs_c)
{
    for (u64 i = 0; i < m; ++i) {
        for (u64 j = 0; j < n; ++j) {
            float sum = 0.0f;
            for (u64 p = 0; p < k; ++p) {
                sum += a[s(i) * rs_a + s(p) * cs_a] * b[s(p) * rs_b + s(j) * cs_b];
            }
            c[s(i) * rs_c + s(j) * cs_c] = sum;
        }
    }
}

void sgemm_portable(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                    float* c, i64 rs_c, i64 cs_c)
{
    if (rs_a == 1 && rs_c == 1) {
        columns_portable(m, n, k, a, cs_a, b, rs_b, cs_b, c, cs_c);
    } else {
        generic(m, n, k, a, rs_a, cs_a, b, rs_b, cs_b, c, rs_c, cs_c);
    }
}

// ---- AVX2 + FMA kernels ----


TESSEL_AVX2 inline float hsum(__m256 v)
{
    __m128 lo = _mm256_castps256_ps128(v);
    __m128 hi = _mm256_extractf128_ps(v, 1);
    lo = _mm_add_ps(lo, hi);
    lo = _mm_add_ps(lo, _mm_movehl_ps(lo, lo));
    lo = _mm_add_ss(lo, _mm_movehdup_ps(lo));
    return _mm_cvtss_f32(lo);
}

// MR vectors of 8 rows by NR columns of C, A column-major (unit row stride).
template <int MR, int NR>
TESSEL_AVX2 inline void columns_tile(u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b, float* c,
                                     i64 cs_c)
{
    __m256 acc[NR][MR];
    for (int j = 0; j < NR; ++j) {
        for (int r = 0; r < MR; ++r) {
            acc[j][r] = _mm256_setzero_ps();
        }
    }
    for (u64 p = 0; p < k; ++p) {
        const float* ap = a + s(p) * cs_a;
        __m256 av[MR];
        for (int r = 0; r < MR; ++r) {
            av[r] = _mm256_loadu_ps(ap + 8 * r);
        }
        const float* bp = b + s(p) * rs_b;
        for (int j = 0; j < NR; ++j) {
            const __m256 bv = _mm256_broadcast_ss(bp + j * cs_b);
            for (int r = 0; r < MR; ++r) {
                acc[j][r] = _mm256_fmadd_ps(av[r], bv, acc[j][r]);
            }
        }
    }
    for (int j = 0; j < NR; ++j) {
        for (int r = 0; r < MR; ++r) {
            _mm256_storeu_ps(c + j * cs_c + 8 * r, acc[j][r]);
        }
    }
}

// The last rows of C, fewer than a vector's eight, by NR columns: the same
// chains as a full tile, with the rows past the end masked out of every load
// and store (a masked-out lane is neither read nor written).
template <int NR>
TESSEL_AVX2 void columns_tile_masked(u64 rows, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                                     float* c, i64 cs_c)
{
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(rows)), lane);
    __m256 acc[NR];
    for (int j = 0; j < NR; ++j) {
        acc[j] = _mm256_setzero_ps();
    }
    for (u64 p = 0; p < k; ++p) {
        const __m256 av = _mm256_maskload_ps(a + s(p) * cs_a, mask);
        const float* bp = b + s(p) * rs_b;
        for (int j = 0; j < NR; ++j) {
            acc[j] = _mm256_fmadd_ps(av, _mm256_broadcast_ss(bp + j * cs_b), acc[j]);
        }
    }
    for (int j = 0; j < NR; ++j) {
        _mm256_maskstore_ps(c + j * cs_c, mask, acc[j]);
    }
}

template <int MR, int NR>
TESSEL_AVX2 void columns_panel(u64 m, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b, float* c,
                               i64 cs_c)
{
    u64 i = 0;
    for (; i + 8 * MR <= m; i += 8 * MR) {
        columns_tile<MR, NR>(k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
    }
    for (; i + 8 <= m; i += 8) {
        columns_tile<1, NR>(k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
    }
    if (i < m) {
        columns_tile_masked<NR>(m - i, k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
    }
}

TESSEL_AVX2 void columns_avx2(u64 m, u64 n, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                              float* c, i64 cs_c)
{
    if (n == 1) {
        // One column (a one-row product in the caller's orientation): eight
        // independent accumulator chains over 64 rows.
        columns_panel<8, 1>(m, k, a, cs_a, b, rs_b, cs_b, c, cs_c);
        return;
    }
    // 16 rows x 6 columns: twelve accumulators, two loads of A and one
    // broadcast of B live at once (15 of the 16 vector registers).
    u64 j = 0;
    for (; j + 6 <= n; j += 6) {
        columns_panel<2, 6>(m, k, a, cs_a, b + s(j) * cs_b, rs_b, cs_b, c + s(j) * cs_c, cs_c);
    }
    const float* bj = b + s(j) * cs_b;
    float* cj = c + s(j) * cs_c;
    switch (n - j) {
    case 5: columns_panel<2, 5>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    case 4: columns_panel<3, 4>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    case 3: columns_panel<4, 3>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    case 2: columns_panel<6, 2>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    case 1: columns_panel<8, 1>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    default: break;
    }
}

// Rows of A and columns of B both unit stride: dot products, four rows of C
// at a time so every load of B serves four rows.
TESSEL_AVX2 void dots_avx2(u64 m, u64 n, u64 k, const float* a, i64 rs_a, const float* b, i64 cs_b, float* c,
                           i64 rs_c, i64 cs_c)
{
    constexpr u64 R = 8;
    for (u64 j = 0; j < n; ++j) {
        const float* bj = b + s(j) * cs_b;
        u64 i = 0;
        for (; i + R <= m; i += R) {
            const float* ai[R];
            __m256 acc[R];
            for (u64 r = 0; r < R; ++r) {
                ai[r] = a + s(i + r) * rs_a;
                acc[r] = _mm256_setzero_ps();
            }
            u64 p = 0;
            for (; p + 8 <= k; p += 8) {
                const __m256 bv = _mm256_loadu_ps(bj + p);
                for (u64 r = 0; r < R; ++r) {
                    acc[r] = _mm256_fmadd_ps(_mm256_loadu_ps(ai[r] + p), bv, acc[r]);
                }
            }
            for (u64 r = 0; r < R; ++r) {
                float sum = hsum(acc[r]);
                for (u64 q = p; q < k; ++q) {
                    sum += ai[r][q] * bj[q];
                }
                c[s(i + r) * rs_c + s(j) * cs_c] = sum;
            }
        }
        for (; i < m; ++i) {
            const float* ai = a + s(i) * rs_a;
            __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
            u64 p = 0;
            for (; p + 16 <= k; p += 16) {
                s0 = _mm256_fmadd_ps(_mm256_loadu_ps(ai + p), _mm256_loadu_ps(bj + p), s0);
                s1 = _mm256_fmadd_ps(_mm256_loadu_ps(ai + p + 8), _mm256_loadu_ps(bj + p + 8), s1);
            }
            float r = hsum(_mm256_add_ps(s0, s1));
            for (; p < k; ++p) {
                r += ai[p] * bj[p];
            }
            c[s(i) * rs_c + s(j) * cs_c] = r;
        }
    }
}

void sgemm_avx2(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                float* c, i64 rs_c, i64 cs_c)
{
    if (rs_a == 1 && rs_c == 1) {
        columns_avx2(m, n, k, a, cs_a, b, rs_b, cs_b, c, cs_c);
    } else if (cs_a == 1 && rs_b == 1) {
        dots_avx2(m, n, k, a, rs_a, b, cs_b, c, rs_c, cs_c);
    } else {
        generic(m, n, k, a, rs_a, cs_a, b, rs_b, cs_b, c, rs_c, cs_c);
    }
}

// ---- AVX-512 kernels (the column path; the rest as AVX2) ----


template <int MR, int NR>
TESSEL_AVX512 inline void columns_tile512(u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                                          float* c, i64 cs_c)
{
    __m512 acc[NR][MR];
    for (int j = 0; j < NR; ++j) {
        for (int r = 0; r < MR; ++r) {
            acc[j][r] = _mm512_setzero_ps();
        }
    }
    for (u64 p = 0; p < k; ++p) {
        const float* ap = a + s(p) * cs_a;
        __m512 av[MR];
        for (int r = 0; r < MR; ++r) {
            if constexpr (NR == 1) {
                // A one-column product streams A (a layer's weight) once,
                // front to back: keep the stream 8 KB ahead of the loads, as
                // the packed recurrent weights do (the hardware prefetcher
                // alone keeps fewer lines in flight; past the end of A a
                // prefetch does nothing).
                _mm_prefetch(reinterpret_cast<const char*>(ap + 16 * r) + 8192, _MM_HINT_T0);
            }
            av[r] = _mm512_loadu_ps(ap + 16 * r);
        }
        const float* bp = b + s(p) * rs_b;
        for (int j = 0; j < NR; ++j) {
            const __m512 bv = _mm512_set1_ps(bp[j * cs_b]);
            for (int r = 0; r < MR; ++r) {
                acc[j][r] = _mm512_fmadd_ps(av[r], bv, acc[j][r]);
            }
        }
    }
    for (int j = 0; j < NR; ++j) {
        for (int r = 0; r < MR; ++r) {
            _mm512_storeu_ps(c + j * cs_c + 16 * r, acc[j][r]);
        }
    }
}

// The last rows of C, fewer than sixteen, by NR columns, masked as the AVX2
// tile does. The networks' narrowest convolutions (a few frequency positions
// by 64 channels) are nothing but this tile.
template <int NR>
TESSEL_AVX512 void columns_tile512_masked(u64 rows, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b,
                                          i64 cs_b, float* c, i64 cs_c)
{
    const auto mask = static_cast<__mmask16>((1u << rows) - 1u);
    __m512 acc[NR];
    for (int j = 0; j < NR; ++j) {
        acc[j] = _mm512_setzero_ps();
    }
    for (u64 p = 0; p < k; ++p) {
        const __m512 av = _mm512_maskz_loadu_ps(mask, a + s(p) * cs_a);
        const float* bp = b + s(p) * rs_b;
        for (int j = 0; j < NR; ++j) {
            acc[j] = _mm512_fmadd_ps(av, _mm512_set1_ps(bp[j * cs_b]), acc[j]);
        }
    }
    for (int j = 0; j < NR; ++j) {
        _mm512_mask_storeu_ps(c + j * cs_c, mask, acc[j]);
    }
}

template <int MR, int NR>
TESSEL_AVX512 void columns_panel512(u64 m, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                                    float* c, i64 cs_c)
{
    u64 i = 0;
    for (; i + 16 * MR <= m; i += 16 * MR) {
        columns_tile512<MR, NR>(k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
    }
    if constexpr (MR == 8 && NR == 1) {
        // The rest of a one-column product in one pass over K with one
        // accumulator per vector of rows (each row still one chain in
        // increasing p): a single chain would wait on every add.
        const float* ai = a + i;
        float* ci = c + i;
        switch ((m - i) / 16) {
        case 7: columns_tile512<7, 1>(k, ai, cs_a, b, rs_b, cs_b, ci, cs_c); break;
        case 6: columns_tile512<6, 1>(k, ai, cs_a, b, rs_b, cs_b, ci, cs_c); break;
        case 5: columns_tile512<5, 1>(k, ai, cs_a, b, rs_b, cs_b, ci, cs_c); break;
        case 4: columns_tile512<4, 1>(k, ai, cs_a, b, rs_b, cs_b, ci, cs_c); break;
        case 3: columns_tile512<3, 1>(k, ai, cs_a, b, rs_b, cs_b, ci, cs_c); break;
        case 2: columns_tile512<2, 1>(k, ai, cs_a, b, rs_b, cs_b, ci, cs_c); break;
        default: break;
        }
        if (m - i >= 32) {
            i += (m - i) / 16 * 16;
        }
    }
    if constexpr (MR > 2 && NR > 1) {
        // 32 rows left of a few columns: both halves in one pass.
        for (; i + 32 <= m; i += 32) {
            columns_tile512<2, NR>(k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
        }
    }
    for (; i + 16 <= m; i += 16) {
        columns_tile512<1, NR>(k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
    }
    if (i < m) {
        columns_tile512_masked<NR>(m - i, k, a + i, cs_a, b, rs_b, cs_b, c + i, cs_c);
    }
}

TESSEL_AVX512 void columns_avx512(u64 m, u64 n, u64 k, const float* a, i64 cs_a, const float* b, i64 rs_b,
                                  i64 cs_b, float* c, i64 cs_c)
{
    if (n == 1) {
        columns_panel512<8, 1>(m, k, a, cs_a, b, rs_b, cs_b, c, cs_c);
        return;
    }
    // 32 rows x 12 columns: 24 accumulators of the 32 vector registers.
    u64 j = 0;
    for (; j + 12 <= n; j += 12) {
        columns_panel512<2, 12>(m, k, a, cs_a, b + s(j) * cs_b, rs_b, cs_b, c + s(j) * cs_c, cs_c);
    }
    for (; j + 4 <= n; j += 4) {
        columns_panel512<4, 4>(m, k, a, cs_a, b + s(j) * cs_b, rs_b, cs_b, c + s(j) * cs_c, cs_c);
    }
    // The last two or three columns in one pass over A.
    const float* bj = b + s(j) * cs_b;
    float* cj = c + s(j) * cs_c;
    switch (n - j) {
    case 3: columns_panel512<4, 3>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    case 2: columns_panel512<4, 2>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    case 1: columns_panel512<8, 1>(m, k, a, cs_a, bj, rs_b, cs_b, cj, cs_c); break;
    default: break;
    }
}

void sgemm_avx512(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                  float* c, i64 rs_c, i64 cs_c)
{
    if (rs_a == 1 && rs_c == 1) {
        columns_avx512(m, n, k, a, cs_a, b, rs_b, cs_b, c, cs_c);
    } else {
        sgemm_avx2(m, n, k, a, rs_a, cs_a, b, rs_b, cs_b, c, rs_c, cs_c);
    }
}

} // namespace

void sgemm_reference(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                     float* c, i64 rs_c, i64 cs_c)
{
    generic(m, n, k, a, rs_a, cs_a, b, rs_b, cs_b, c, rs_c, cs_c);
}

template <SgemmFunction Kernel>
void with_edges(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                float* c, i64 rs_c, i64 cs_c)
{
    if (m == 0 || n == 0) {
        return;
    }
    if (k == 0) {
        zero_c(m, n, c, rs_c, cs_c);
        return;
    }
    Kernel(m, n, k, a, rs_a, cs_a, b, rs_b, cs_b, c, rs_c, cs_c);
}

void sgemm_optimised(u64 m, u64 n, u64 k, const float* a, i64 rs_a, i64 cs_a, const float* b, i64 rs_b, i64 cs_b,
                     float* c, i64 rs_c, i64 cs_c)
{
    sgemm()(m, n, k, a, rs_a, cs_a, b, rs_b, cs_b, c, rs_c, cs_c);
}

std::span<const SgemmVariant> sgemm_variants()
{
    static const std::vector<SgemmVariant> variants = [] {
        std::vector<SgemmVariant> v{{"portable", &with_edges<&sgemm_portable>}};
        if (has_avx2_fma()) {
            v.push_back({"avx2", &with_edges<&sgemm_avx2>});
        }
        if (has_avx512()) {
            v.push_back({"avx512", &with_edges<&sgemm_avx512>});
        }
        return v;
    }();
    return variants;
}

SgemmFunction sgemm()
{
    // The variants run portable, avx2, avx512, as far as this processor goes.
    const auto variants = sgemm_variants();
    return variants[std::min<std::size_t>(static_cast<std::size_t>(kernel_variant()), variants.size() - 1)].function;
}

} // namespace tessel
