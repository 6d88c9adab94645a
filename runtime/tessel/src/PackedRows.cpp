/*
 * Stores weight matrices in a layout made for multiplying single rows by them, and runs those
 * products. PackedRows::pack cuts the columns into panels, lays the rows of each block one after
 * another within a panel, and picks the narrowest storage that gives back every weight exactly:
 * bytes with one step per column, then half floats, then floats. PackedRows::multiply looks up the
 * kernel for the variant in force, and by_storage selects its version for the storage. Kernels go
 * panel by panel and block by block, each block with its own input and output row.
 */
#include "tessel/PackedRows.h"

#include "tessel/Error.h"

#include "CpuFeatures.h"
#include "tessel/KernelVariant.h"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cassert>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

namespace tessel {

namespace {

using u64 = std::uint64_t;

constexpr u64 kPanel = PackedRows::kPanel;

// The half whose value is exactly f, if there is one. NaN has none: its
// payload would not come back.
std::optional<std::uint16_t> exact_half(float f)
{
    const auto bits = std::bit_cast<std::uint32_t>(f);
    const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
    const std::uint32_t magnitude = bits & 0x7fffffffu;
    // Both zeros have a half, and the sign survives: -0.0 gives 0x8000.
    if (magnitude == 0) {
        return sign;
    }
    if (magnitude == 0x7f800000u) {
        return static_cast<std::uint16_t>(sign | 0x7c00u);
    }
    const int exponent = static_cast<int>(magnitude >> 23) - 127;
    const std::uint32_t mantissa = magnitude & 0x7fffffu;
    if (exponent > 15 || exponent < -24) {
        return std::nullopt; // NaN, beyond 65504, or below 2^-24 (float subnormals too)
    }
    if (exponent >= -14) {
        // A normal half keeps the top 10 of the 23 mantissa bits.
        if ((mantissa & 0x1fffu) != 0) {
            return std::nullopt;
        }
        // The exponent bias changes from 127 to 15. 1.5 has exponent 0 and mantissa 0x400000,
        // which gives 15 << 10 | 0x200 = 0x3e00.
        return static_cast<std::uint16_t>(sign | static_cast<std::uint32_t>(exponent + 15) << 10 | mantissa >> 13);
    }
    // A subnormal half: a multiple of 2^-24 below 2^-14.
    const std::uint32_t significand = 0x800000u | mantissa;
    // The shift turns the significand into a count of 2^-24 steps, and the bits it drops must be
    // zero for the value to be exact. For 2^-15 it is 14, and 0x800000 >> 14 = 512, which is 512 *
    // 2^-24.
    const int shift = -1 - exponent; // 14 to 23
    if ((significand & ((1u << shift) - 1)) != 0) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(sign | significand >> shift);
}

// The float with a half's value (exact: every half is a float).
inline float widen(std::uint16_t h)
{
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    const std::uint32_t mantissa = h & 0x3ffu;
    if (exponent == 0) {
        // Zero or subnormal: mantissa * 2^-24, both factors exact in float.
        return std::bit_cast<float>(std::bit_cast<std::uint32_t>(static_cast<float>(mantissa) * 0x1p-24f) | sign);
    }
    if (exponent == 31) {
        return std::bit_cast<float>(sign | 0x7f800000u | mantissa << 13);
    }
    // 112 is the difference between the biases, 127 - 15. 0x3e00 has exponent 15 and mantissa
    // 0x200, so the result is 127 << 23 | 0x400000, which is 1.5.
    return std::bit_cast<float>(sign | (exponent + 112) << 23 | mantissa << 13);
}

inline float widen(float f)
{
    return f;
}

// A weight as the kernels sum it: a byte's multiple, whose step the sum is
// scaled by at the end.
inline float weight(float f)
{
    return f;
}

inline float weight(std::uint16_t h)
{
    return widen(h);
}

inline float weight(std::int8_t multiple)
{
    return static_cast<float>(multiple);
}

// The step of a column of bytes whose largest magnitude is `largest`: that
// is exactly 127 steps. Zero for a column of zeros.
inline float byte_step(float largest)
{
    return largest / 127.0f;
}

// The multiple of `step` that is exactly `value`, bit for bit (so not a
// negative zero), if there is one from -127 to 127.
std::optional<std::int8_t> exact_multiple(float value, float step)
{
    // Handled apart because the division below would be by zero. A column of zeros fits only if
    // each of them is a positive zero.
    if (step == 0.0f) {
        return std::bit_cast<std::uint32_t>(value) == 0 ? std::optional<std::int8_t>(0) : std::nullopt;
    }
    const float multiple = value / step;
    // The negated comparison also refuses NaN. The range must be settled before the cast, which is
    // undefined for values that a byte cannot hold.
    if (!(multiple >= -127.0f && multiple <= 127.0f) || multiple != std::nearbyint(multiple)) {
        return std::nullopt;
    }
    const auto q = static_cast<std::int8_t>(multiple);
    // The division rounds, so a whole quotient does not prove an exact fit; only the product
    // giving back the same bits does.
    if (std::bit_cast<std::uint32_t>(static_cast<float>(q) * step) != std::bit_cast<std::uint32_t>(value)) {
        return std::nullopt;
    }
    return q;
}

// Writes the panel's valid columns (the padded last panel keeps its padding
// to itself).
inline void store_valid(const float* acc, u64 valid, float* y)
{
    std::memcpy(y, acc, valid * sizeof(float));
}

// T must match the packing's storage, which the accessors assert; by_storage sees to that.
template <typename T>
const T* block_start(const PackedRows& packed, u64 panel, u64 block)
{
    if constexpr (std::is_same_v<T, float>) {
        return packed.panel_block(panel, block);
    } else if constexpr (std::is_same_v<T, std::uint16_t>) {
        return packed.half_panel_block(panel, block);
    } else {
        return packed.byte_panel_block(panel, block);
    }
}

// The steps of a panel's block with bytes; none with the other storages.
template <typename T>
const float* block_steps(const PackedRows& packed, u64 panel, u64 block)
{
    if constexpr (std::is_same_v<T, std::int8_t>) {
        return packed.panel_steps(panel, block);
    } else {
        return nullptr;
    }
}

// Runs `kernel<T>` for the packing's storage.
template <template <typename> class Kernel>
void by_storage(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
{
    switch (packed.storage()) {
    case PackedRows::Storage::bytes: Kernel<std::int8_t>::run(packed, x, y); break;
    case PackedRows::Storage::halves: Kernel<std::uint16_t>::run(packed, x, y); break;
    case PackedRows::Storage::floats: Kernel<float>::run(packed, x, y); break;
    }
}

// The plain kernel: every output summed in increasing p, as sgemm_reference
// does, so the two agree bit for bit.
template <typename T>
void multiply_plain_rows(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
{
    const u64 n = packed.columns();
    for (u64 i = 0; i < packed.panels(); ++i) {
        const u64 width = packed.panel_width(i);
        const u64 valid = std::min(kPanel, n - i * kPanel);
        for (u64 b = 0; b < packed.blocks(); ++b) {
            float acc[kPanel] = {};
            const T* w = block_start<T>(packed, i, b);
            const float* steps = block_steps<T>(packed, i, b);
            const float* xb = x[b];
            for (u64 p = 0; p < packed.rows(b); ++p) {
                const float xp = xb[p];
                const T* row = w + p * width;
                // Padding columns are summed like the others, and store_valid leaves them out of
                // the output.
                for (u64 j = 0; j < width; ++j) {
                    acc[j] += xp * weight(row[j]);
                }
            }
            // With bytes the sum so far is in multiples, so one scaling per column replaces one
            // per weight. Multiples 2 and 3 with inputs of 1 and a step of 0.5 give 5 * 0.5 = 2.5.
            if (steps) {
                for (u64 j = 0; j < width; ++j) {
                    acc[j] *= steps[j];
                }
            }
            store_valid(acc, valid, y[b] + i * kPanel);
        }
    }
}

// A function template cannot be passed as a template argument but a class template can, hence this
// wrapper for by_storage.
template <typename T>
struct PlainKernel {
    static void run(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
    {
        multiply_plain_rows<T>(packed, x, y);
    }
};

void multiply_plain(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
{
    by_storage<PlainKernel>(packed, x, y);
}

// The load8 overloads turn eight stored weights into floats. The float load needs 32-byte
// alignment and the half load 16, which holds because the buffer starts on a 64-byte boundary and
// every row is a multiple of 16 values wide.
TESSEL_AVX2 inline __m256 load8(const float* w)
{
    return _mm256_load_ps(w);
}

TESSEL_AVX2 inline __m256 load8(const std::uint16_t* w)
{
    return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(w)));
}

TESSEL_AVX2 inline __m256 load8(const std::int8_t* w)
{
    // Eight bytes may start on an 8-byte boundary, so this uses a load that reads just those eight
    // and asks for no alignment.
    const __m128i multiples = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w));
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(multiples));
}

// V accumulators of 8 columns over rows of `width` values starting at w;
// with bytes, scaled at the end by the columns' steps from `steps`.
template <int V, typename T>
TESSEL_AVX2 inline void panel_avx2(const T* w, const float* steps, u64 width, u64 rows, const float* x,
                                   float* acc_out)
{
    // V is fixed at compile time, so the sums can stay in registers over all rows and are stored
    // once. A fused multiply-add rounds once per step, so the last bits may differ from the plain
    // kernel's.
    __m256 acc[V];
    for (int v = 0; v < V; ++v) {
        acc[v] = _mm256_setzero_ps();
    }
    for (u64 p = 0; p < rows; ++p) {
        const __m256 xp = _mm256_broadcast_ss(x + p);
        const T* row = w + p * width;
        for (int v = 0; v < V; ++v) {
            acc[v] = _mm256_fmadd_ps(load8(row + 8 * v), xp, acc[v]);
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm256_storeu_ps(acc_out + 8 * v, steps ? _mm256_mul_ps(acc[v], _mm256_loadu_ps(steps + 8 * v)) : acc[v]);
    }
}

template <typename T>
TESSEL_AVX2 void multiply_avx2_rows(const PackedRows& packed, std::span<const float* const> x,
                                    std::span<float* const> y)
{
    const u64 n = packed.columns();
    alignas(64) float acc[kPanel];
    for (u64 i = 0; i < packed.panels(); ++i) {
        const u64 width = packed.panel_width(i);
        const u64 valid = std::min(kPanel, n - i * kPanel);
        for (u64 b = 0; b < packed.blocks(); ++b) {
            const T* w = block_start<T>(packed, i, b);
            const float* steps = block_steps<T>(packed, i, b);
            // Eight accumulators of eight columns at a time: halves of a
            // full panel, 16-column pieces of the padded last one.
            u64 j = 0;
            // Each call walks all rows for its own columns. A width of 112 takes one piece of 64
            // and three of 16; since widths are multiples of 16, the second loop ends exactly at
            // width.
            for (; j + 64 <= width; j += 64) {
                panel_avx2<8>(w + j, steps ? steps + j : nullptr, width, packed.rows(b), x[b], acc + j);
            }
            for (; j < width; j += 16) {
                panel_avx2<2>(w + j, steps ? steps + j : nullptr, width, packed.rows(b), x[b], acc + j);
            }
            store_valid(acc, valid, y[b] + i * kPanel);
        }
    }
}

template <typename T>
struct Avx2Kernel {
    TESSEL_AVX2 static void run(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
    {
        multiply_avx2_rows<T>(packed, x, y);
    }
};

TESSEL_AVX2 void multiply_avx2(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y)
{
    by_storage<Avx2Kernel>(packed, x, y);
}

// Sixteen values need 64-byte alignment as floats, 32 as halves and 16 as bytes. Starting at a
// multiple of 16 values in the aligned buffer meets this in each storage.
TESSEL_AVX512 inline __m512 load16(const float* w)
{
    return _mm512_load_ps(w);
}

TESSEL_AVX512 inline __m512 load16(const std::uint16_t* w)
{
    return _mm512_cvtph_ps(_mm256_load_si256(reinterpret_cast<const __m256i*>(w)));
}

TESSEL_AVX512 inline __m512 load16(const std::int8_t* w)
{
    const __m128i multiples = _mm_load_si128(reinterpret_cast<const __m128i*>(w));
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(multiples));
}

template <int V, typename T>
TESSEL_AVX512 inline void panel_avx512(const T* w, const float* steps, u64 width, u64 rows, const float* x,
                                       float* acc_out)
{
    // One prefetch per 64-byte line: every 16 floats, every 32 halves,
    // every 64 bytes.
    constexpr int kPerLine = static_cast<int>(64 / (16 * sizeof(T)));
    __m512 acc[V];
    for (int v = 0; v < V; ++v) {
        acc[v] = _mm512_setzero_ps();
    }
    for (u64 p = 0; p < rows; ++p) {
        const __m512 xp = _mm512_set1_ps(x[p]);
        const T* row = w + p * width;
        for (int v = 0; v < V; ++v) {
            // The stream runs 8 KB ahead of the loads (the hardware
            // prefetcher alone keeps fewer lines in flight); past the end
            // of the buffer a prefetch does nothing.
            if (v % kPerLine == 0) {
                // The address is added up as an integer because forming a pointer that far past
                // the end of the buffer would be undefined.
                _mm_prefetch(reinterpret_cast<const char*>(reinterpret_cast<std::uintptr_t>(row + 16 * v) + 8192),
                             _MM_HINT_T0);
            }
            acc[v] = _mm512_fmadd_ps(load16(row + 16 * v), xp, acc[v]);
        }
    }
    for (int v = 0; v < V; ++v) {
        _mm512_storeu_ps(acc_out + 16 * v, steps ? _mm512_mul_ps(acc[v], _mm512_loadu_ps(steps + 16 * v)) : acc[v]);
    }
}

template <typename T>
TESSEL_AVX512 void multiply_avx512_rows(const PackedRows& packed, std::span<const float* const> x,
                                        std::span<float* const> y)
{
    const u64 n = packed.columns();
    alignas(64) float acc[kPanel];
    for (u64 i = 0; i < packed.panels(); ++i) {
        const u64 width = packed.panel_width(i);
        const u64 valid = std::min(kPanel, n - i * kPanel);
        for (u64 b = 0; b < packed.blocks(); ++b) {
            const T* w = block_start<T>(packed, i, b);
            const float* s = block_steps<T>(packed, i, b);
            const u64 rows = packed.rows(b);
            // The quotient is the number of 16-column accumulators, and each case is a loop built
            // for that count, so a panel is done in one pass over its rows. A width of 48 takes
            // three; the default serves a width of 16.
            switch (width / 16) {
            case 8: panel_avx512<8>(w, s, width, rows, x[b], acc); break;
            case 7: panel_avx512<7>(w, s, width, rows, x[b], acc); break;
            case 6: panel_avx512<6>(w, s, width, rows, x[b], acc); break;
            case 5: panel_avx512<5>(w, s, width, rows, x[b], acc); break;
            case 4: panel_avx512<4>(w, s, width, rows, x[b], acc); break;
            case 3: panel_avx512<3>(w, s, width, rows, x[b], acc); break;
            case 2: panel_avx512<2>(w, s, width, rows, x[b], acc); break;
            default: panel_avx512<1>(w, s, width, rows, x[b], acc); break;
            }
            store_valid(acc, valid, y[b] + i * kPanel);
        }
    }
}

template <typename T>
struct Avx512Kernel {
    TESSEL_AVX512 static void run(const PackedRows& packed, std::span<const float* const> x,
                                  std::span<float* const> y)
    {
        multiply_avx512_rows<T>(packed, x, y);
    }
};

TESSEL_AVX512 void multiply_avx512(const PackedRows& packed, std::span<const float* const> x,
                                   std::span<float* const> y)
{
    by_storage<Avx512Kernel>(packed, x, y);
}

PackedRows::Kernel chosen_kernel()
{
    // The variants run plain, avx2, avx512, as far as this processor goes.
    const auto variants = PackedRows::variants();
    // The enumerator's number serves as the index, cut to the last entry when the processor offers
    // fewer variants.
    return variants[std::min<std::size_t>(static_cast<std::size_t>(kernel_variant()), variants.size() - 1)].kernel;
}

} // namespace

void PackedRows::Free::operator()(void* p) const
{
    // Memory from aligned_alloc must be released with free, not with delete.
    std::free(p);
}

// Packs one or two weight tensors with equal column counts. They are read through their strides,
// so they need not be dense, and the result holds its own copy of the values. Up to four passes
// are made over the weights: finding the steps, testing bytes, testing halves and writing.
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
    u64 values = 0;
    for (u64 i = 0; i < packed->panels(); ++i) {
        // Counts the padding columns too, so this is the buffer's size in values rather than the
        // number of weights.
        values += packed->panel_width(i) * packed->total_rows_;
    }
    packed->values_ = values;
    // Visits every weight as (panel, block, row, column within the panel,
    // value).
    const auto each_weight = [&](auto visit) {
        for (u64 i = 0; i < packed->panels(); ++i) {
            const u64 valid = std::min(kPanel, packed->n_ - i * kPanel);
            for (u64 b = 0; b < packed->blocks_; ++b) {
                const Tensor& w = *blocks[b];
                const float* src = w.data();
                for (u64 p = 0; p < packed->rows_[b]; ++p) {
                    for (u64 j = 0; j < valid; ++j) {
                        // A visitor that returns false ends the whole walk, which lets the storage
                        // tests stop at the first weight that does not fit.
                        if (!visit(i, b, p, j, src[p * w.stride(0) + (i * kPanel + j) * w.stride(1)])) {
                            return;
                        }
                    }
                }
            }
        }
    };
    // Bytes: each column's step from its largest magnitude, then every
    // weight a multiple of it.
    const u64 padded = packed->padded_columns();
    // One entry per block and column, in the layout that panel_steps reads. The entries first
    // collect each column's largest magnitude and are then turned into steps in place; padding
    // columns stay 0.
    std::vector<float> steps(packed->blocks_ * padded, 0.0f);
    const auto step_of = [&](u64 i, u64 b, u64 j) -> float& { return steps[b * padded + i * kPanel + j]; };
    bool bytes = true;
    each_weight([&](u64 i, u64 b, u64, u64 j, float value) {
        float& largest = step_of(i, b, j);
        // A NaN rules out bytes at once. It leaves the steps incomplete, but they are kept only
        // for byte storage.
        bytes = !std::isnan(value);
        largest = std::max(largest, std::fabs(value));
        return bytes;
    });
    for (float& step : steps) {
        step = byte_step(step);
    }
    if (bytes) {
        // A column of 254, 2 and -4 has step 2 and multiples 127, 1 and -2; a 3 in it would be 1.5
        // steps and rule out bytes for the whole packing. An infinite weight fails too, as
        // infinity divided by its own step is NaN.
        each_weight([&](u64 i, u64 b, u64, u64 j, float value) {
            bytes = exact_multiple(value, step_of(i, b, j)).has_value();
            return bytes;
        });
    }
    // Halves are tried only once bytes have failed. The storage is one choice for all panels and
    // blocks, so a single misfit moves everything to the wider form.
    bool half = !bytes;
    if (half) {
        each_weight([&](u64, u64, u64, u64, float value) {
            half = exact_half(value).has_value();
            return half;
        });
    }
    packed->storage_ = bytes ? Storage::bytes : half ? Storage::halves : Storage::floats;

    const u64 size = bytes ? sizeof(std::int8_t) : half ? sizeof(std::uint16_t) : sizeof(float);
    const auto allocate = [](u64 size) {
        // aligned_alloc is given a multiple of the alignment: 100 bytes become 128, and 0 becomes
        // 64, so an empty matrix still has a buffer.
        const u64 rounded = std::max<u64>(64, (size + 63) / 64 * 64);
        std::unique_ptr<void, Free> memory(std::aligned_alloc(64, rounded));
        if (!memory) {
            throw std::bad_alloc();
        }
        // each_weight never visits the padding columns, so these zeros are what the kernels read
        // there.
        std::memset(memory.get(), 0, rounded);
        return memory;
    };
    packed->data_ = allocate(values * size);
    if (bytes) {
        packed->steps_ = allocate(steps.size() * sizeof(float));
        std::memcpy(packed->steps_.get(), steps.data(), steps.size() * sizeof(float));
        auto* dst = static_cast<std::int8_t*>(packed->data_.get());
        each_weight([&](u64 i, u64 b, u64 p, u64 j, float value) {
            // The optional holds a value here because the test pass accepted this same weight with
            // this same step.
            dst[packed->offset(i, b) + p * packed->panel_width(i) + j] = *exact_multiple(value, step_of(i, b, j));
            return true;
        });
    } else if (half) {
        auto* dst = static_cast<std::uint16_t*>(packed->data_.get());
        each_weight([&](u64 i, u64 b, u64 p, u64 j, float value) {
            dst[packed->offset(i, b) + p * packed->panel_width(i) + j] = *exact_half(value);
            return true;
        });
    } else {
        auto* dst = static_cast<float*>(packed->data_.get());
        each_weight([&](u64 i, u64 b, u64 p, u64 j, float value) {
            dst[packed->offset(i, b) + p * packed->panel_width(i) + j] = value;
            return true;
        });
    }
    return packed;
}

std::uint64_t PackedRows::panel_width(std::uint64_t panel) const
{
    const u64 rest = n_ - panel * kPanel;
    // The last panel is rounded up to 16 columns, the widest vector: 20 remaining columns give 32,
    // of which 12 are padding. The panel must exist, or the subtraction above wraps.
    return rest >= kPanel ? kPanel : (rest + 15) / 16 * 16;
}

std::uint64_t PackedRows::offset(std::uint64_t panel, std::uint64_t block) const
{
    // Counted in values, not bytes. Every panel before this one is full, and blocks follow one
    // another inside a panel. With blocks of 3 and 5 rows, block 1 of a 32-wide panel 1 starts at
    // 8 * kPanel + 96.
    u64 at = panel * kPanel * total_rows_;
    const u64 width = panel_width(panel);
    for (u64 b = 0; b < block; ++b) {
        at += rows_[b] * width;
    }
    return at;
}

std::uint64_t PackedRows::padded_columns() const
{
    // Only the last panel can be narrower than kPanel. Without any panels, panels() - 1 would
    // wrap.
    return panels() == 0 ? 0 : (panels() - 1) * kPanel + panel_width(panels() - 1);
}

std::uint64_t PackedRows::packed_bytes() const
{
    switch (storage_) {
    // Bytes also need their step table, one float per block and padded column. The rounding of the
    // allocations is not counted.
    case Storage::bytes: return values_ * sizeof(std::int8_t) + blocks_ * padded_columns() * sizeof(float);
    case Storage::halves: return values_ * sizeof(std::uint16_t);
    case Storage::floats: break;
    }
    return values_ * sizeof(float);
}

const float* PackedRows::panel_block(std::uint64_t panel, std::uint64_t block) const
{
    // The assert vanishes when NDEBUG is defined, so callers must choose the accessor by storage()
    // themselves.
    assert(storage_ == Storage::floats);
    return static_cast<const float*>(data_.get()) + offset(panel, block);
}

const std::uint16_t* PackedRows::half_panel_block(std::uint64_t panel, std::uint64_t block) const
{
    assert(storage_ == Storage::halves);
    return static_cast<const std::uint16_t*>(data_.get()) + offset(panel, block);
}

const std::int8_t* PackedRows::byte_panel_block(std::uint64_t panel, std::uint64_t block) const
{
    assert(storage_ == Storage::bytes);
    return static_cast<const std::int8_t*>(data_.get()) + offset(panel, block);
}

const float* PackedRows::panel_steps(std::uint64_t panel, std::uint64_t block) const
{
    assert(storage_ == Storage::bytes);
    // Steps lie block by block, each stretch padded_columns() long, whereas the weights lie panel
    // by panel.
    return static_cast<const float*>(steps_.get()) + block * padded_columns() + panel * kPanel;
}

std::span<const PackedRows::Variant> PackedRows::variants()
{
    // Built once, on the first call. The order must stay that of the KernelVariant enumerators,
    // because chosen_kernel uses them as indices.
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

// Packs a layer on the first request and returns that packing from then on. Later calls ignore
// blocks, so they must mean the same weights.
std::shared_ptr<const PackedRows> PackedLayers::get(std::uint64_t layer, std::span<const Tensor* const> blocks)
{
    require(layer < kLayers, "packed rows are kept for eight layers");
    // Held during the packing as well, so a second thread waits for the result instead of packing
    // again. If packing throws, the slot stays empty and the next call tries anew.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!layers_[layer]) {
        layers_[layer] = PackedRows::pack(blocks);
    }
    return layers_[layer];
}

// Each x[b] must hold rows(b) adjacent floats and each y[b] has room for columns(), which are
// overwritten, not added to. The kernel is looked up on every call, so a forced variant takes
// effect with the next product.
void PackedRows::multiply(std::span<const float* const> x, std::span<float* const> y) const
{
    chosen_kernel()(*this, x, y);
}

} // namespace tessel
