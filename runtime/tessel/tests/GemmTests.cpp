#include "tessel/Arena.h"
#include "tessel/Error.h"
#include "tessel/Gemm.h"
#include "tessel/PackedRows.h"
#include "tessel/Tensor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace tessel {
namespace {

// Operand layouts: each matrix is either row-major or column-major, or has a
// row stride larger than its extent (a view into a wider matrix).
struct Layout {
    bool column_major;
    std::int64_t pad; // extra elements per leading row/column
};

struct Strided {
    std::vector<float> data;
    std::int64_t rs, cs;
};

Strided make(std::uint64_t rows, std::uint64_t cols, Layout l, std::mt19937& rng, float fill)
{
    Strided s;
    std::normal_distribution<float> dist;
    if (l.column_major) {
        s.rs = 1;
        s.cs = static_cast<std::int64_t>(rows) + l.pad;
        s.data.assign(static_cast<std::size_t>(s.cs * static_cast<std::int64_t>(cols) + 1), fill);
    } else {
        s.cs = 1;
        s.rs = static_cast<std::int64_t>(cols) + l.pad;
        s.data.assign(static_cast<std::size_t>(s.rs * static_cast<std::int64_t>(rows) + 1), fill);
    }
    if (fill == 0.0f) {
        for (auto& x : s.data) {
            x = dist(rng);
        }
    }
    return s;
}

// Every kernel variant the processor runs agrees with the plain one within
// |error| <= 4 * k * eps * sum_p |a_ip| |b_pj| for every element, over the
// networks' shapes (one-row products, conv panels) and all layout mixes,
// never reads the destination (NaN-filled before the call), and writes
// nothing of it but C's elements: the padding between its rows or columns and
// the element past its end stay NaN.
TEST(GemmTest, OptimisedMatchesReferenceWithinBound)
{
    std::mt19937 rng(7);
    struct Shape {
        std::uint64_t m, n, k;
    };
    const Shape shapes[] = {{1, 768, 256}, {768, 1, 256}, {1, 1, 1}, {3, 5, 0}, {16, 64, 192}, {97, 13, 31},
                            {5, 7, 17},    {64, 3, 9},    {2, 2, 40}, {33, 4, 8}, {40, 5, 12}, {20, 11, 3}, {48, 27, 10}, {130, 1, 7},
                            {64, 1, 384}, {200, 1, 33}, {119, 1, 5}, {6, 64, 64}, {12, 128, 64}, {15, 3, 9}};
    const Layout layouts[] = {{false, 0}, {true, 0}, {false, 3}, {true, 5}};
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float eps = std::numeric_limits<float>::epsilon();
    for (const auto& variant : sgemm_variants()) {
    SCOPED_TRACE(variant.name);
    for (const auto& sh : shapes) {
        for (const auto& la : layouts) {
            for (const auto& lb : layouts) {
                for (const auto& lc : {layouts[0], layouts[1], layouts[3]}) {
                    SCOPED_TRACE(testing::Message() << sh.m << "x" << sh.n << "x" << sh.k << " a" << la.column_major
                                                    << la.pad << " b" << lb.column_major << lb.pad << " c"
                                                    << lc.column_major);
                    Strided a = make(sh.m, sh.k, la, rng, 0.0f);
                    Strided b = make(sh.k, sh.n, lb, rng, 0.0f);
                    Strided c = make(sh.m, sh.n, lc, rng, nan);
                    Strided r = make(sh.m, sh.n, lc, rng, nan);
                    variant.function(sh.m, sh.n, sh.k, a.data.data(), a.rs, a.cs, b.data.data(), b.rs, b.cs,
                                    c.data.data(), c.rs, c.cs);
                    sgemm_reference(sh.m, sh.n, sh.k, a.data.data(), a.rs, a.cs, b.data.data(), b.rs, b.cs,
                                    r.data.data(), r.rs, r.cs);
                    std::vector<bool> in_c(c.data.size(), false);
                    for (std::uint64_t i = 0; i < sh.m; ++i) {
                        for (std::uint64_t j = 0; j < sh.n; ++j) {
                            in_c[i * c.rs + j * c.cs] = true;
                        }
                    }
                    for (std::size_t e = 0; e < c.data.size(); ++e) {
                        ASSERT_TRUE(in_c[e] || std::isnan(c.data[e])) << "written outside C at " << e;
                    }
                    for (std::uint64_t i = 0; i < sh.m; ++i) {
                        for (std::uint64_t j = 0; j < sh.n; ++j) {
                            double mag = 0.0;
                            for (std::uint64_t p = 0; p < sh.k; ++p) {
                                mag += std::fabs(a.data[i * a.rs + p * a.cs] * b.data[p * b.rs + j * b.cs]);
                            }
                            const float got = c.data[i * c.rs + j * c.cs];
                            const float want = r.data[i * r.rs + j * r.cs];
                            ASSERT_FALSE(std::isnan(got)) << i << "," << j;
                            ASSERT_LE(std::fabs(got - want), 4.0 * static_cast<double>(sh.k) * eps * mag + 1e-30)
                                << i << "," << j;
                        }
                    }
                }
            }
        }
    }
    }
}

// A layer's packed weights are made once, whichever loading thread asks
// first; every later request, from any thread, gets that same packing.
TEST(PackedLayersTest, OnePackingPerLayerForEveryThread)
{
    std::vector<float> wa(40 * 130), wb(7 * 130);
    for (std::size_t i = 0; i < wa.size(); ++i) {
        wa[i] = static_cast<float>(i % 13) - 6.0f;
    }
    for (std::size_t i = 0; i < wb.size(); ++i) {
        wb[i] = static_cast<float>(i % 5);
    }
    const Tensor ta = Tensor::borrowed(wa.data(), {40, 130});
    const Tensor tb = Tensor::borrowed(wb.data(), {7, 130});
    const Tensor* blocks[] = {&ta, &tb};
    PackedLayers layers;
    std::vector<std::shared_ptr<const PackedRows>> got(8);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < got.size(); ++t) {
        threads.emplace_back([&, t] { got[t] = layers.get(1, blocks); });
    }
    for (auto& t : threads) {
        t.join();
    }
    for (const auto& g : got) {
        ASSERT_TRUE(g != nullptr);
        EXPECT_EQ(g.get(), got[0].get());
    }
    // The same rows as a packing of its own, and another layer is another.
    const auto own = PackedRows::pack(blocks);
    ASSERT_EQ(got[0]->packed_bytes(), own->packed_bytes());
    ASSERT_EQ(got[0]->storage(), own->storage());
    const auto start = [](const PackedRows& p, std::uint64_t i, std::uint64_t b) -> const void* {
        switch (p.storage()) {
        case PackedRows::Storage::bytes: return p.byte_panel_block(i, b);
        case PackedRows::Storage::halves: return p.half_panel_block(i, b);
        case PackedRows::Storage::floats: break;
        }
        return p.panel_block(i, b);
    };
    const std::uint64_t size = own->storage() == PackedRows::Storage::bytes ? 1 : own->half() ? 2 : 4;
    for (std::uint64_t i = 0; i < own->panels(); ++i) {
        for (std::uint64_t b = 0; b < 2; ++b) {
            const std::uint64_t n = own->panel_width(i) * own->rows(b);
            EXPECT_EQ(std::memcmp(start(*own, i, b), start(*got[0], i, b), n * size), 0);
        }
    }
    EXPECT_NE(layers.get(0, blocks).get(), got[0].get());
    EXPECT_THROW(layers.get(PackedLayers::kLayers, blocks), Error);
}

TEST(MatmulTest, TransposedWeightViewEqualsRowMajorCopy)
{
    auto arena = Arena::create(0, 0, 1 << 14);
    std::mt19937 rng(3);
    std::normal_distribution<float> dist;
    const std::uint64_t M = 3, K = 20, N = 9;
    std::vector<float> x(M * K), w(K * N), wt(N * K);
    for (auto& v : x) v = dist(rng);
    for (std::uint64_t k = 0; k < K; ++k) {
        for (std::uint64_t n = 0; n < N; ++n) {
            w[k * N + n] = dist(rng);
            wt[n * K + k] = w[k * N + n];
        }
    }
    Tensor tx = Tensor::borrowed(x.data(), {M, K});
    Tensor tw = Tensor::borrowed(w.data(), {K, N});
    Tensor twv = Tensor::borrowed(wt.data(), K * N, 2, {1, 1, K, N}, {K * N, K * N, 1, K});
    Tensor c1 = arena->heap.alloc_tensor({M, N});
    Tensor c2 = arena->heap.alloc_tensor({M, N});
    Tensor::matmul(tx, tw, c1);
    Tensor::matmul(tx, twv, c2);
    for (std::uint64_t i = 0; i < M * N; ++i) {
        double want = 0.0;
        for (std::uint64_t k = 0; k < K; ++k) {
            want += static_cast<double>(x[(i / N) * K + k]) * w[k * N + i % N];
        }
        EXPECT_NEAR(c1.data()[i], want, 1e-4);
        EXPECT_NEAR(c2.data()[i], want, 1e-4);
    }
    // Operands whose shapes reach past their memory are refused.
    Tensor short_w = Tensor::borrowed(w.data(), K * N - 1, 2, {1, 1, K, N}, {K * N, K * N, N, 1});
    EXPECT_THROW(Tensor::matmul(tx, short_w, c1), Error);
}

} // namespace
} // namespace tessel

namespace tessel {
namespace {

// Packed one-row products: the plain kernel equals sgemm_reference bit for
// bit, every other variant stays within |error| <= 4 * k * eps * sum |x||w|,
// over the GRU's shape, a padded last panel, a single column, no rows, and
// weights read through transposed and padded strides.
TEST(PackedRowsTest, EveryVariantMatchesReference)
{
    std::mt19937 rng(11);
    struct Shape {
        std::uint64_t k0, k1, n;
    };
    const Shape shapes[] = {{256, 256, 768}, {37, 5, 100}, {3, 0, 1}, {0, 9, 130}, {64, 64, 257}};
    const Layout layouts[] = {{false, 0}, {true, 0}, {false, 3}, {true, 5}};
    const float eps = std::numeric_limits<float>::epsilon();
    for (const auto& sh : shapes) {
        for (const auto& la : layouts) {
            SCOPED_TRACE(testing::Message() << sh.k0 << "+" << sh.k1 << "x" << sh.n << " column-major "
                                            << la.column_major << " pad " << la.pad);
            const std::uint64_t ks[] = {sh.k0, sh.k1};
            Strided w[2], x[2];
            Tensor tw[2];
            for (int b = 0; b < 2; ++b) {
                w[b] = make(ks[b], sh.n, la, rng, 0.0f);
                x[b] = make(1, ks[b], {false, 0}, rng, 0.0f);
                tw[b] = Tensor::borrowed(w[b].data.data(), w[b].data.size(), 2, {1, 1, ks[b], sh.n},
                                         {1, 1, static_cast<std::uint64_t>(w[b].rs),
                                          static_cast<std::uint64_t>(w[b].cs)});
            }
            const Tensor* blocks[] = {&tw[0], &tw[1]};
            const auto packed = PackedRows::pack(blocks);
            std::vector<float> want[2];
            for (int b = 0; b < 2; ++b) {
                want[b].assign(sh.n, 0.0f);
                sgemm_reference(1, sh.n, ks[b], x[b].data.data(), 0, 1, w[b].data.data(), w[b].rs, w[b].cs,
                                want[b].data(), static_cast<std::int64_t>(sh.n), 1);
            }
            for (const auto& variant : PackedRows::variants()) {
                SCOPED_TRACE(variant.name);
                // One value past each output must stay untouched.
                std::vector<float> got[2];
                for (auto& g : got) {
                    g.assign(sh.n + 1, std::numeric_limits<float>::quiet_NaN());
                }
                const float* rows[] = {x[0].data.data(), x[1].data.data()};
                float* const out[] = {got[0].data(), got[1].data()};
                variant.kernel(*packed, std::span<const float* const>(rows, 2), std::span<float* const>(out, 2));
                for (int b = 0; b < 2; ++b) {
                    EXPECT_TRUE(std::isnan(got[b][sh.n]));
                    for (std::uint64_t j = 0; j < sh.n; ++j) {
                        double mag = 0.0;
                        for (std::uint64_t p = 0; p < ks[b]; ++p) {
                            mag += std::fabs(x[b].data[p] * w[b].data[p * w[b].rs + j * w[b].cs]);
                        }
                        if (std::string(variant.name) == "plain") {
                            ASSERT_EQ(got[b][j], want[b][j]) << b << "," << j;
                        } else {
                            ASSERT_LE(std::fabs(got[b][j] - want[b][j]),
                                      4.0 * static_cast<double>(ks[b]) * eps * mag + 1e-30)
                                << b << "," << j;
                        }
                    }
                }
            }
        }
    }
}

// Weights that are all exactly halves: m * 2^-e with |m| < 2048 and
// 11 <= e <= 24, down into the subnormal halves.
void fill_halves(std::vector<float>& values, std::mt19937& rng)
{
    std::uniform_int_distribution<int> mantissa(-2047, 2047);
    std::uniform_int_distribution<int> exponent(11, 24);
    for (auto& v : values) {
        v = std::ldexp(static_cast<float>(mantissa(rng)), -exponent(rng));
    }
}

Tensor weight_tensor(Strided& w, std::uint64_t rows, std::uint64_t cols)
{
    return Tensor::borrowed(w.data.data(), w.data.size(), 2, {1, 1, rows, cols},
                            {1, 1, static_cast<std::uint64_t>(w.rs), static_cast<std::uint64_t>(w.cs)});
}

// Weights that are whole multiples, -127 to 127, of a step per column, the
// largest exactly 127 steps: m * 2^e with |m| < 2^16 (17 bits), e from -40
// to 0, and a column of zeros where there are four columns.
void fill_multiples(Strided& w, std::uint64_t rows, std::uint64_t cols, std::mt19937& rng)
{
    std::uniform_int_distribution<int> mantissa(1, 0xffff), exponent(-56, -16), multiple(-127, 127);
    for (std::uint64_t j = 0; j < cols; ++j) {
        const float step = j == 3 ? 0.0f : std::ldexp(static_cast<float>(mantissa(rng)), exponent(rng));
        for (std::uint64_t p = 0; p < rows; ++p) {
            const int q = p == j % rows ? (j % 2 ? -127 : 127) : multiple(rng);
            w.data[p * w.rs + j * w.cs] = static_cast<float>(q) * step + 0.0f; // no negative zero
        }
    }
}

// Weights that are all halves are held as halves, and weights that are all
// multiples of their columns' steps as bytes. Every variant gives exactly,
// bit for bit, over the halves what it gives over the same values held as
// floats, and over the bytes the same within |error| <= 4 * k * eps *
// sum |x||w|: a block's products compared between that packing and one
// whose other block holds a weight that is neither (so floats throughout). Column
// counts that leave a padded last panel, two blocks, weights read through
// transposed strides, and the extremes of the halves (the largest, negative
// zero, subnormals, the smallest normal) among them.
TEST(PackedRowsTest, HalvesAndBytesGiveTheFloatProducts)
{
    std::mt19937 rng(13);
    struct Shape {
        std::uint64_t k0, k1, n;
    };
    const Shape shapes[] = {{256, 256, 768}, {37, 5, 100}, {3, 1, 1}, {64, 64, 257}, {9, 17, 130}};
    const Layout layouts[] = {{false, 0}, {true, 5}};
    const float extremes[] = {65504.0f, -65504.0f, -0.0f, 0x1p-24f, -0x3ffp-24f, 0x1p-14f};
    for (const auto storage : {PackedRows::Storage::halves, PackedRows::Storage::bytes}) {
    for (const auto& sh : shapes) {
        for (const auto& la : layouts) {
            const bool halves = storage == PackedRows::Storage::halves;
            if (!halves && sh.k1 == 1) {
                continue; // a lone weight is always 127 of its own steps: it cannot be spoiled
            }
            SCOPED_TRACE(testing::Message() << (halves ? "halves " : "bytes ") << sh.k0 << "+" << sh.k1 << "x"
                                            << sh.n << " column-major " << la.column_major);
            const std::uint64_t ks[] = {sh.k0, sh.k1};
            Strided w[2], x[2];
            Tensor tw[2];
            for (int b = 0; b < 2; ++b) {
                w[b] = make(ks[b], sh.n, la, rng, 0.0f);
                if (halves) {
                    fill_halves(w[b].data, rng);
                    for (std::size_t e = 0; e < std::size(extremes); ++e) {
                        const std::uint64_t p = (e * 5 + static_cast<std::uint64_t>(b)) % ks[b];
                        const std::uint64_t j = (e * 37) % sh.n;
                        w[b].data[p * w[b].rs + j * w[b].cs] = extremes[e];
                    }
                } else {
                    fill_multiples(w[b], ks[b], sh.n, rng);
                }
                x[b] = make(1, ks[b], {false, 0}, rng, 0.0f);
                tw[b] = weight_tensor(w[b], ks[b], sh.n);
            }
            const Tensor* all_packed[] = {&tw[0], &tw[1]};
            const auto packed = PackedRows::pack(all_packed);
            ASSERT_EQ(packed->storage(), storage);
            for (int b = 0; b < 2; ++b) {
                SCOPED_TRACE(testing::Message() << "block " << b);
                const int other = 1 - b;
                Strided spoiled = w[other];
                spoiled.data[(ks[other] - 1) * spoiled.rs + (sh.n - 1) * spoiled.cs] = 0.1f;
                const Tensor ts = weight_tensor(spoiled, ks[other], sh.n);
                const Tensor* mixed[] = {b == 0 ? &tw[0] : &ts, b == 0 ? &ts : &tw[1]};
                const auto floats = PackedRows::pack(mixed);
                ASSERT_EQ(floats->storage(), PackedRows::Storage::floats);
                for (const auto& variant : PackedRows::variants()) {
                    SCOPED_TRACE(variant.name);
                    // Different fillings, so that an output left unwritten shows.
                    std::vector<float> from_packed[2], from_floats[2];
                    for (int c = 0; c < 2; ++c) {
                        from_packed[c].assign(sh.n, std::numeric_limits<float>::quiet_NaN());
                        from_floats[c].assign(sh.n, -1.0f);
                    }
                    const float* row_data[] = {x[0].data.data(), x[1].data.data()};
                    float* const p_data[] = {from_packed[0].data(), from_packed[1].data()};
                    float* const f_data[] = {from_floats[0].data(), from_floats[1].data()};
                    const std::span<const float* const> rows(row_data);
                    const std::span<float* const> out_p(p_data), out_f(f_data);
                    variant.kernel(*packed, rows, out_p);
                    variant.kernel(*floats, rows, out_f);
                    for (std::uint64_t j = 0; j < sh.n; ++j) {
                        if (halves) {
                            ASSERT_EQ(std::memcmp(&from_packed[b][j], &from_floats[b][j], sizeof(float)), 0)
                                << "column " << j << ": " << from_packed[b][j] << " packed, " << from_floats[b][j]
                                << " from floats";
                            continue;
                        }
                        double mag = 0.0;
                        for (std::uint64_t p = 0; p < ks[b]; ++p) {
                            mag += std::fabs(x[b].data[p] * w[b].data[p * w[b].rs + j * w[b].cs]);
                        }
                        const float eps = std::numeric_limits<float>::epsilon();
                        ASSERT_LE(std::fabs(from_packed[b][j] - from_floats[b][j]),
                                  4.0 * static_cast<double>(ks[b]) * eps * mag + 1e-30)
                            << "column " << j << ": " << from_packed[b][j] << " packed, " << from_floats[b][j]
                            << " from floats";
                    }
                }
            }
        }
    }
    }
}

// The storage follows the values. Every weight of both blocks is a
// multiple of its column's step 2^-10 or 2^-14 (so a half too), each column's
// largest 127 steps in its first row; one weight then changed (the last the
// packing reads: block 1's last row, last column, in the padded last panel)
// keeps the bytes, one byte a weight and a float step a column, only while
// it is a multiple of 127ths of that column's largest; else halves, two
// bytes a weight, while it is a half; else floats, four bytes a weight.
TEST(PackedRowsTest, TheFewestBytesThatHoldEveryWeightExactly)
{
    using S = PackedRows::Storage;
    const float step = 0x1p-14f; // the last column's
    struct Case {
        const char* name;
        float value;
        S storage;
    };
    const Case cases[] = {
        {"three steps", 3 * step, S::bytes},
        {"minus 127 steps", -127 * step, S::bytes},
        {"zero", 0.0f, S::bytes},
        {"128 steps: the largest is no longer 127 steps", 128 * step, S::halves},
        {"half a step", step / 2, S::halves},
        {"negative zero", -0.0f, S::halves},
        {"infinity", std::numeric_limits<float>::infinity(), S::halves},
        {"the largest half", 65504.0f, S::halves},
        {"the smallest subnormal half", 0x1p-24f, S::halves},
        {"one mantissa bit more than a half has", 1.0f + 0x1p-11f, S::floats},
        {"between two subnormal halves", 0x3p-25f, S::floats},
        {"under the smallest half", 0x1p-25f, S::floats},
        {"above the largest half", 65520.0f, S::floats},
        {"a subnormal float", 0x1p-140f, S::floats},
        {"NaN", std::numeric_limits<float>::quiet_NaN(), S::floats},
        {"a tenth", 0.1f, S::floats},
    };
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> multiple(-127, 127);
    const std::uint64_t k0 = 5, k1 = 3, n = 130; // panels of 128 and 16 columns
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> w0(k0 * n), w1(k1 * n);
        for (auto* w : {&w0, &w1}) {
            const std::uint64_t rows = w->size() / n;
            for (std::uint64_t p = 0; p < rows; ++p) {
                for (std::uint64_t j = 0; j < n; ++j) {
                    const float own_step = j == n - 1 ? step : 0x1p-10f;
                    (*w)[p * n + j] = static_cast<float>(p == 0 ? 127 : multiple(rng)) * own_step + 0.0f;
                }
            }
        }
        w1.back() = c.value;
        const Tensor t0 = Tensor::borrowed(w0.data(), {k0, n});
        const Tensor t1 = Tensor::borrowed(w1.data(), {k1, n});
        const Tensor* blocks[] = {&t0, &t1};
        const auto packed = PackedRows::pack(blocks);
        EXPECT_EQ(packed->storage(), c.storage);
        const std::uint64_t weights = (128 + 16) * (k0 + k1);
        EXPECT_EQ(packed->packed_bytes(), c.storage == S::bytes ? weights + 2 * (128 + 16) * 4
                                          : weights * (c.storage == S::halves ? 2u : 4u));
    }
}

} // namespace
} // namespace tessel
