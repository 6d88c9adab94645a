/*
 * Checks tensor operations on small inputs whose results can be worked out by hand: activations,
 * shape changes, layout moves, padding, in-place addition and copying, and last the activation
 * kernels behind them. The tests wrap std::vector buffers with Tensor::borrowed, so an in-place
 * operation shows up in the vector itself, and the vector has to stay alive and unresized while
 * its tensor is used. Operations that produce a new tensor take an Arena made inside the test.
 * Buffers filled with distinct values make a misplaced element visible as a wrong number.
 */
#include "tessel/ActivationKernels.h"
#include "tessel/Arena.h"
#include "tessel/Error.h"
#include "tessel/Tensor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <vector>

namespace tessel {
namespace {

// Each value equals its index, so a value found after a move tells where it came from. Floats hold
// integers exactly up to 2^24, far above the 7000 elements used here.
std::vector<float> iota(std::size_t n)
{
    std::vector<float> v(n);
    std::iota(v.begin(), v.end(), 0.0f);
    return v;
}

// Copies straight from data() without looking at strides, so the result is in logical order only
// for a contiguous tensor.
std::vector<float> contents(const Tensor& t)
{
    return std::vector<float>(t.data(), t.data() + t.len());
}

TEST(ActivationTest, ValuesIncludingNaNAndSaturation)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The operation is a pointer to a member function that works in place; in and out must have
    // the same length, since the check loop indexes both.
    struct Case {
        const char* name;
        void (Tensor::*op)();
        std::vector<float> in, out;
    };
    // The relu row pins NaN to 0, not to NaN. For sigmoid at -200 the true value, about e^-200, is
    // far below the smallest float, so exactly 0 is expected.
    const std::vector<Case> cases = {
        {"relu", &Tensor::relu, {-0.5f, 0.0f, 2.0f, nan}, {0.0f, 0.0f, 2.0f, 0.0f}},
        {"sigmoid", &Tensor::sigmoid, {0.0f, -200.0f}, {0.5f, 0.0f}},
        {"silu", &Tensor::silu, {0.0f}, {0.0f}},
        // Large arguments saturate to +-1 instead of inf / inf.
        {"tanh", &Tensor::tanh, {0.0f, 100.0f, -100.0f, 1000.0f, 20.0f}, {0.0f, 1.0f, -1.0f, 1.0f, 1.0f}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The operation writes through the borrowed tensor, so it gets a copy and the table stays
        // as declared.
        std::vector<float> v = c.in;
        Tensor t = Tensor::borrowed(v.data(), {v.size()});
        (t.*c.op)();
        for (std::size_t i = 0; i < v.size(); ++i) {
            EXPECT_FLOAT_EQ(v[i], c.out[i]) << "element " << i;
        }
    }
    std::vector<float> v = {0.5f, -3.0f, 9.0f};
    Tensor t = Tensor::borrowed(v.data(), {3});
    t.tanh();
    for (float x : v) {
        EXPECT_FALSE(std::isnan(x));
    }
    EXPECT_NEAR(v[0], std::tanh(0.5), 1e-6);
}

TEST(ActivationTest, NonContiguousViewChangesOnlyItsElements)
{
    std::vector<float> v = {-1, -2, -3, -4, -5, -6};
    Tensor m = Tensor::borrowed(v.data(), {2, 3});
    // All rows, column 1 only: elements 1 and 4 of the buffer, three floats apart. A relu that ran
    // over the memory in between would also clear -3 and -4, which the expected vector would
    // catch.
    Tensor column = m.view({{0, kEnd}, {1, 2}});
    ASSERT_FALSE(column.is_contiguous());
    column.relu();
    EXPECT_EQ(v, (std::vector<float>{-1, 0, -3, -4, 0, -6}));
}

TEST(ShapeOpsTest, ReshapeUnsqueezeFlatten)
{
    auto data = iota(24);
    Tensor t = Tensor::borrowed(data.data(), {24});
    // The -1 extent is worked out from the rest: 24 / (2 * 3 * 1) = 4.
    t.reshape(2, -1, 3, 1);
    EXPECT_EQ(std::vector<std::uint64_t>(t.shape().begin(), t.shape().end()),
              (std::vector<std::uint64_t>{2, 4, 3, 1}));
    // Strides count floats, not bytes: 4 * 3 * 1 = 12, then 3 * 1 = 3, then 1 and 1.
    EXPECT_EQ(t.stride_slots(), (Shape4{12, 3, 1, 1}));
    // Refused in turn: two extents to infer, a negative extent other than -1, and 5 * 5 = 25
    // elements for a tensor of 24.
    EXPECT_THROW(t.reshape(-1, -1, 2, 3), Error);
    EXPECT_THROW(t.reshape(-2, 3, 4, 1), Error);
    EXPECT_THROW(t.reshape(5, 5, 1, 1), Error);

    Tensor u = Tensor::borrowed(data.data(), {5, 7 - 2});
    u.unsqueeze(1);
    EXPECT_EQ(u.ndim(), 3u);
    EXPECT_EQ(u.dim(1), 1u);
    Tensor w = Tensor::borrowed(data.data(), {5, 4});
    // A new leading axis shifts the old ones right: {5, 4} becomes {1, 5, 4}.
    w.unsqueeze(0);
    EXPECT_EQ(w.dim(0), 1u);
    EXPECT_EQ(w.dim(2), 4u);

    auto big = iota(120);
    Tensor f = Tensor::borrowed(big.data(), {2, 3, 4, 5});
    // Only the last two axes merge, 4 * 5 = 20, giving {2, 3, 20}.
    f.flatten();
    EXPECT_EQ(f.ndim(), 3u);
    EXPECT_EQ(f.dim(2), 20u);
}

TEST(LayoutOpsTest, PermuteMovesEveryElement)
{
    auto arena = Arena::create(0, 4096, 4096);
    auto data = iota(24);
    Tensor x = Tensor::borrowed(data.data(), {1, 2, 3, 4});
    // Entry i names the source axis that becomes output axis i, so {1, 2, 3, 4} turns into {1, 3,
    // 4, 2}.
    Tensor p = x.permute({0, 2, 3, 1}, *arena);
    EXPECT_EQ(p.dim(1), 3u);
    EXPECT_EQ(p.dim(3), 2u);
    for (std::uint64_t c = 0; c < 2; ++c) {
        for (std::uint64_t h = 0; h < 3; ++h) {
            for (std::uint64_t w = 0; w < 4; ++w) {
                EXPECT_EQ(p.at({0, h, w, c}), x.at({0, c, h, w}));
            }
        }
    }
    // {0, 3, 1, 2} undoes {0, 2, 3, 1}, so the round trip has to give back the original buffer in
    // its original order.
    Tensor q = p.permute_heap({0, 3, 1, 2}, *arena);
    EXPECT_EQ(contents(q), data);
}

TEST(LayoutOpsTest, TransposeTiledSimpleAndStrided)
{
    auto arena = Arena::create(0, 1 << 16, 1 << 16);
    // Neither shape is square, so mixing up rows and columns cannot pass unnoticed.
    for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{100, 70}, {3, 5}}) {
        SCOPED_TRACE(rows);
        auto data = iota(rows * cols);
        Tensor x = Tensor::borrowed(data.data(), {rows, cols});
        Tensor t = x.transpose(*arena);
        for (std::uint64_t r = 0; r < rows; ++r) {
            for (std::uint64_t c = 0; c < cols; ++c) {
                // ASSERT rather than EXPECT: one misplaced element usually means many, and the
                // first is enough.
                ASSERT_EQ(t.at({c, r}), x.at({r, c}));
            }
        }
    }
    auto data = iota(2 * 3 * 4);
    Tensor x = Tensor::borrowed(data.data(), {2, 3, 4});
    // With three axes the first two swap and the last stays: {2, 3, 4} becomes {3, 2, 4}. The
    // element checked below is 1 * 12 + 2 * 4 + 3 = 23.
    Tensor t = x.transpose_heap(*arena);
    EXPECT_EQ(t.dim(0), 3u);
    EXPECT_EQ(t.at({2, 1, 3}), x.at({1, 2, 3}));
}

TEST(LayoutOpsTest, ConcatJoinsRowsInInputOrder)
{
    auto arena = Arena::create(0, 4096, 4096);
    std::vector<float> a = {1, 2, 3, 4, 5, 6};
    std::vector<float> b = {10, 11, 12, 13, 14, 15, 16, 17, 18, 19};
    Tensor ta = Tensor::borrowed(a.data(), {2, 3});
    Tensor tb = Tensor::borrowed(b.data(), {2, 5});
    const Tensor* in[] = {&ta, &tb};
    // Joining on the last axis interleaves memory: three floats of ta, five of tb, then the same
    // for the second row, so rows are 3 + 5 = 8 wide.
    Tensor c = Tensor::concat_last(in, *arena);
    EXPECT_EQ(c.dim(1), 8u);
    EXPECT_EQ(contents(c), (std::vector<float>{1, 2, 3, 10, 11, 12, 13, 14, 4, 5, 6, 15, 16, 17, 18, 19}));
    EXPECT_EQ(c.storage(), TensorStorage::Heap);

    // Axis 1 of two 4-D tensors, as the decoder joins skips.
    std::vector<float> u = {1, 2, 3, 4};
    std::vector<float> v = {5, 6};
    Tensor tu = Tensor::borrowed(u.data(), {1, 2, 1, 2});
    Tensor tv = Tensor::borrowed(v.data(), {1, 1, 1, 2});
    const Tensor* in2[] = {&tu, &tv};
    // Everything before axis 1 has extent 1, so here the join is one block after the other: four
    // floats, then two, with 2 + 1 = 3 on the axis.
    Tensor d = Tensor::concat_stack(in2, 1, *arena);
    EXPECT_EQ(d.dim(1), 3u);
    EXPECT_EQ(contents(d), (std::vector<float>{1, 2, 3, 4, 5, 6}));
    // Mismatched extents outside the axis are refused, not read past.
    Tensor bad = Tensor::borrowed(v.data(), {1, 2});
    const Tensor* in3[] = {&ta, &bad};
    EXPECT_THROW(Tensor::concat_last(in3, *arena), Error);
}

TEST(LayoutOpsTest, PadFormsWriteEveryElement)
{
    auto arena = Arena::create(0, 4096, 4096);
    auto data = iota(12);
    // Shifted to 1..12 so that no source element equals the 0 used for padding.
    for (float& x : data) {
        x += 1.0f;
    }
    Tensor x = Tensor::borrowed(data.data(), {1, 1, 3, 4});
    for (Padding2d pad : {Padding2d{0, 0, 2, 0}, Padding2d{1, 1, 0, 0}, Padding2d{2, 1, 0, 0}, Padding2d{1, 2, 1, 1}}) {
        SCOPED_TRACE(testing::Message() << pad.pad_left << pad.pad_right << pad.pad_top << pad.pad_bottom);
        Tensor y = x.pad(pad, *arena);
        std::fill(y.data(), y.data() + y.len(), 99.0f); // stale contents must not survive
        // The fill above wiped what pad wrote, so from here y only supplies a buffer of the right
        // shape, and pad_into has to write both the border and the interior.
        x.pad_into(y, pad);
        ASSERT_EQ(y.dim(2), 3 + pad.pad_top + pad.pad_bottom);
        ASSERT_EQ(y.dim(3), 4 + pad.pad_left + pad.pad_right);
        for (std::uint64_t h = 0; h < y.dim(2); ++h) {
            for (std::uint64_t w = 0; w < y.dim(3); ++w) {
                const bool inside = h >= pad.pad_top && h < pad.pad_top + 3 && w >= pad.pad_left && w < pad.pad_left + 4;
                // The subtractions run only when inside is true; outside, the unsigned differences
                // could wrap around.
                const float expected = inside ? x.at({0, 0, h - pad.pad_top, w - pad.pad_left}) : 0.0f;
                EXPECT_EQ(y.at({0, 0, h, w}), expected) << h << "," << w;
            }
        }
    }
}

TEST(ElementOpsTest, AddAssignAndCopyInLockStep)
{
    std::vector<float> a = {1, 2, 3, 4, 5, 6};
    std::vector<float> b = {10, 20, 30, 40, 50, 60};
    Tensor ta = Tensor::borrowed(a.data(), {2, 3});
    Tensor tb = Tensor::borrowed(b.data(), {2, 3});
    ta.add_assign(tb);
    EXPECT_EQ(a, (std::vector<float>{11, 22, 33, 44, 55, 66}));
    // Transposed view of b added into a 3x2 matrix.
    std::vector<float> c(6, 0.0f);
    Tensor tc = Tensor::borrowed(c.data(), {3, 2});
    // A transposed view without moving data: 6 elements, 2 axes, extents padded in front to four.
    // Stepping a row moves 1 float and a column 3, so element (r, c) is b[r + 3c], read as 10, 40,
    // 20, 50, 30, 60.
    Tensor bt = Tensor::borrowed(b.data(), 6, 2, {1, 1, 3, 2}, {6, 6, 1, 3});
    tc.add_assign(bt);
    EXPECT_EQ(c, (std::vector<float>{10, 40, 20, 50, 30, 60}));
    std::vector<float> d(6, 0.0f);
    Tensor td = Tensor::borrowed(d.data(), {3, 2});
    td.copy_from(bt);
    // Adding to zeros and copying must agree, so both paths walk the strided source in the same
    // order.
    EXPECT_EQ(d, c);
    std::vector<float> e(5);
    Tensor te = Tensor::borrowed(e.data(), {5});
    // Five elements cannot take six.
    EXPECT_THROW(te.copy_from(ta), Error);
}

} // namespace
} // namespace tessel

namespace tessel {
namespace {

// Every activation kernel against the plain one over arguments from -120 to
// 120 (saturation, the overflow edges of e^x, tiny values) plus NaN and
// +-inf, in a length that leaves a tail: |error| <= 4 eps for sigmoid, tanh
// and the GRU's gate tanh (plain: the C library's tanhf), 4 eps |x| for silu;
// NaN stays NaN.
TEST(ActivationKernelsTest, EveryVariantMatchesThePlainOne)
{
    const float eps = std::numeric_limits<float>::epsilon();
    std::vector<float> args;
    // About 17,500 arguments; the step is added up in float, so they are not exact multiples of
    // it.
    for (float x = -120.0f; x <= 120.0f; x += 0.0137f) {
        args.push_back(x);
    }
    // The pairs near 88.72 and -87.33 straddle the points where e^x exceeds the largest float and
    // drops below the smallest normal one.
    for (float x : {0.0f, -0.0f, 1e-8f, -1e-8f, 20.0f, -20.0f, 88.72f, 88.73f, -87.33f, -87.34f, 103.0f, -103.0f,
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
        args.push_back(x);
    }
    args.push_back(0.5f); // a tail shorter than a vector
    // The first variant serves as the reference. The loop below visits it too and then compares it
    // with itself.
    const auto& plain = activation_variants().front();
    using Kernel = void (*)(float*, std::uint64_t);
    struct Kind {
        const char* name;
        // A pointer to a data member that itself holds a function pointer, hence the
        // (variant.*kind.fn)(...) calls.
        Kernel ActivationKernels::*fn;
        bool scaled;
    };
    const Kind kinds[] = {{"sigmoid", &ActivationKernels::sigmoid, false},
                          {"silu", &ActivationKernels::silu, true},
                          {"tanh", &ActivationKernels::tanh, false},
                          {"gate_tanh", &ActivationKernels::gate_tanh, false}};
    for (const auto& variant : activation_variants()) {
        for (const auto& kind : kinds) {
            SCOPED_TRACE(testing::Message() << variant.name << " " << kind.name);
            std::vector<float> want = args, got = args;
            (plain.*kind.fn)(want.data(), want.size());
            (variant.*kind.fn)(got.data(), got.size());
            for (std::size_t i = 0; i < args.size(); ++i) {
                // Has to come before the equality test, because NaN equals nothing, itself
                // included.
                if (std::isnan(want[i])) {
                    EXPECT_TRUE(std::isnan(got[i])) << "x = " << args[i];
                    continue;
                }
                // Without this shortcut, inf - inf would give NaN and fail the bound.
                if (got[i] == want[i]) {
                    continue; // also the infinities of silu
                }
                // silu grows like x, so its bound does too: about 4.8e-7 up to |x| = 1, and about
                // 4.8e-5 at x = 100.
                const double scale = kind.scaled ? std::max(1.0, std::fabs(static_cast<double>(args[i]))) : 1.0;
                ASSERT_LE(std::fabs(static_cast<double>(got[i]) - want[i]), 4.0 * eps * scale) << "x = " << args[i];
            }
        }
    }
}

} // namespace
} // namespace tessel
