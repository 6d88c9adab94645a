#include "tessel/PackedRows.h"

#include "tessel/Error.h"

#include "CpuFeatures.h"
#include "tessel/KernelVariant.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace tessel {

namespace {

using u64 = std::uint64_t;

constexpr u64 kPanel = PackedRows::kPanel;

// Writes the panel's valid columns (the padded last panel keeps its padding
// to itself).
inline void store_valid(const float* acc, u64 valid, float* y)
{
    std::memcpy(y, acc, valid * sizeof(float));
}

// The plain kernel: every output summed in increasing p, as sgemm_reference
// does, so the two agree bit for bit.
void multiply_plain(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
{
    const u64 n = packed.columns();
    for (u64 i = 0; i < packed.panels(); ++i) {
        const u64 width = packed.panel_width(i);
        const u64 valid = std::min(kPanel, n - i * kPanel);
        for (u64 b = 0; b < packed.blocks(); ++b) {
            float acc[kPanel] = {};
            const float* w = packed.panel_block(i, b);
            const float* xb = x[b];
            for (u64 p = 0; p < packed.rows(b); ++p) {
                const float xp = xb[p];
                const float* row = w + p * width;
                for (u64 j = 0; j < width; ++j) {
                    acc[j] += xp * row[j];
                }
            }
            store_valid(acc, valid, y[b] + i * kPanel);
        }
    }
}


// V accumulators of 8 columns over rows of `width` values starting at w.
template <int V>
TESSEL_AVX2 inline void panel_avx2(const float* w, u64 width, u64 rows, const float* x, float* acc_out)
{
    __m256 acc[V];
    for (int v = 0; v < V; ++v) {
        acc[v] = _mm256_setzero_ps();
    }
    for (u64 p = 0; p < rows; ++p) {
        const __m256 xp = _mm256_broadcast_ss(x + p);
        const float* row = w + p * width;
        for (int v = 0; v < V; ++v) {
            acc[v] = _mm256_fmadd_ps(_mm256_load_ps(row + 8 * v), xp, acc[v]);
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(acc_out + 8 * v, acc[v]);
    }
}

TESSEL_AVX2 void multiply_avx2(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
{
    const u64 n = packed.columns();
    alignas(64) float acc[kPanel];
    for (u64 i = 0; i < packed.panels(); ++i) {
        const u64 width = packed.panel_width(i);
        const u64 valid = std::min(kPanel, n - i * kPanel);
        for (u64 b = 0; b < packed.blocks(); ++b) {
            const float* w = packed.panel_block(i, b);
            // Eight accumulators of eight columns at a time: halves of a
            // full panel, 16-column pieces of the padded last one.
            u64 j = 0;
            for (; j + 64 <= width; j += 64) {
                panel_avx2<8>(w + j, width, packed.rows(b), x[b], acc + j);
            }
            for (; j < width; j += 16) {
                panel_avx2<2>(w + j, width, packed.rows(b), x[b], acc + j);
            }
            store_valid(acc, valid, y[b] + i * kPanel);
        }
    }
}

template <int V>
TESSEL_AVX512 inline void panel_avx512(const float* w, u64 width, u64 rows, const float* x, float* acc_out)
{
    __m512 acc[V];
    for (int v = 0; v < V; ++v) {
        acc[v] = _mm512_setzero_ps();
    }
    for (u64 p = 0; p < rows; ++p) {
        const __m512 xp = _mm512_set1_ps(x[p]);
        const float* row = w + p * width;
        for (int v = 0; v < V; ++v) {
            // The stream runs 8 KB ahead of the loads (the hardware
            // prefetcher alone keeps fewer lines in flight); past the end
            // of the buffer a prefetch does nothing.
            _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(row + 16 * v) + 8192),
                         _MM_HINT_T0);
            acc[v] = _mm512_fmadd_ps(_mm512_load_ps(row + 16 * v), xp, acc[v]);
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm512_storeu_ps(acc_out + 16 * v, acc[v]);
    }
}

TESSEL_AVX512 void multiply_avx512(const PackedRows& packed, std::span<const float* const> x,
                                   std::span<float* const> y)
{
    const u64 n = packed.columns();
    alignas(64) float acc[kPanel];
    for (u64 i = 0; i < packed.panels(); ++i) {
        const u64 width = packed.panel_width(i);
        const u64 valid = std::min(kPanel, n - i * kPanel);
        for (u64 b = 0; b < packed.blocks(); ++b) {
            const float* w = packed.panel_block(i, b);
            const u64 rows = packed.rows(b);
            switch (width / 16) {
            case 8: panel_avx512<8>(w, width, rows, x[b], acc); break;
            case 7: panel_avx512<7>(w, width, rows, x[b], acc); break;
            case 6: panel_avx512<6>(w, width, rows, x[b], acc); break;
            case 5: panel_avx512<5>(w, width, rows, x[b], acc); break;
            case 4: panel_avx512<4>(w, width, rows, x[b], acc); break;
            case 3: panel_avx512<3>(w, width, rows, x[b], acc); break;
            case 2: panel_avx512<2>(w, width, rows, x[b], acc); break;
            default: panel_avx512<1>(w, width, rows, x[b], acc); break;
            }
            store_valid(acc, valid, y[b] + i * kPanel);
        }
    }
}

PackedRows::Kernel chosen_kernel()
{
    // The variants run plain, avx2, avx512, as far as this processor goes.
    const auto variants = PackedRows::variants();
    return variants[std::min<std::size_t>(static_cast<std::size_t>(kernel_variant()), variants.size() - 1)].kernel;
}

} // namespace

void PackedRows::Free::operator()(float* p) const
{
    std::free(p);
}

std::shared_ptr<const PackedRows> PackedRows::pack(std::span<const Tensor* const> blocks)
{
    require(!blocks.empty() && blocks.size() <= kMaxBlocks, "packed rows take one or two weight blocks");
    chosen_kernel(); // settled here, on the loading thread
    auto packed = std::make_shared<PackedRows>();
    packed->n_ = blocks[0]->dim(1);
    packed->blocks_ = blocks.size();
    for (u64 b = 0; b < blocks.size(); ++b) {
        require(blocks[b]->ndim() >= 2 && blocks[b]->dim(1) == packed->n_, "packed weight blocks differ in columns");
        packed->rows_[b] = blocks[b]->dim(0);
        packed->total_rows_ += packed->rows_[b];
    }
    u64 floats = 0;
    for (u64 i = 0; i < packed->panels(); ++i) {
        floats += packed->panel_width(i) * packed->total_rows_;
    }
    packed->floats_ = floats;
    const u64 bytes = std::max<u64>(64, (floats * sizeof(float) + 63) / 64 * 64);
    packed->data_.reset(static_cast<float*>(std::aligned_alloc(64, bytes)));
    if (!packed->data_) {
        throw std::bad_alloc();
    }
    std::memset(packed->data_.get(), 0, bytes);
    for (u64 i = 0; i < packed->panels(); ++i) {
        const u64 width = packed->panel_width(i);
        const u64 valid = std::min(kPanel, packed->n_ - i * kPanel);
        for (u64 b = 0; b < packed->blocks_; ++b) {
            const Tensor& w = *blocks[b];
            const float* src = w.data();
            float* dst = const_cast<float*>(packed->panel_block(i, b));
            for (u64 p = 0; p < packed->rows_[b]; ++p) {
                for (u64 j = 0; j < valid; ++j) {
                    dst[p * width + j] = src[p * w.stride(0) + (i * kPanel + j) * w.stride(1)];
                }
            }
        }
    }
    return packed;
}

std::uint64_t PackedRows::panel_width(std::uint64_t panel) const
{
    const u64 rest = n_ - panel * kPanel;
    return rest >= kPanel ? kPanel : (rest + 15) / 16 * 16;
}

const float* PackedRows::panel_block(std::uint64_t panel, std::uint64_t block) const
{
    u64 offset = panel * kPanel * total_rows_;
    const u64 width = panel_width(panel);
    for (u64 b = 0; b < block; ++b) {
        offset += rows_[b] * width;
    }
    return data_.get() + offset;
}

std::span<const PackedRows::Variant> PackedRows::variants()
{
    static const std::vector<Variant> variants = [] {
        std::vector<Variant> v{{"plain", &multiply_plain}};
        if (has_avx2_fma()) {
            v.push_back({"avx2", &multiply_avx2});
        }
        if (has_avx512()) {
            v.push_back({"avx512", &multiply_avx512});
        }
        return v;
    }();
    return variants;
}

std::shared_ptr<const PackedRows> PackedLayers::get(std::uint64_t layer, std::span<const Tensor* const> blocks)
{
    require(layer < kLayers, "packed rows are kept for four layers");
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!layers_[layer]) {
        layers_[layer] = PackedRows::pack(blocks);
    }
    return layers_[layer];
}

void PackedRows::multiply(std::span<const float* const> x, std::span<float* const> y) const
{
    chosen_kernel()(*this, x, y);
}

} // namespace tessel
