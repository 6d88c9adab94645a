#include "tessel/Conv2d.h"

#include "tessel/Error.h"
#include "tessel/Linear.h"

#include "CpuFeatures.h"
#include "tessel/KernelVariant.h"

#include <immintrin.h>

#include <algorithm>
#include <cstring>

namespace tessel {

namespace {

using u64 = std::uint64_t;

// Drops the leading extent of a 4-D tensor whose first extent is 1, as a
// Borrowed 3-D view with row-major strides over batch b.
Tensor batch_view(const Tensor& x, u64 b)
{
    const u64 C = x.dim(1), H = x.dim(2), W = x.dim(3);
    return Tensor::borrowed(x.data() + b * C * H * W, {C, H, W});
}


// The dense convolution without a column matrix. For output positions
// p0..p0+NR-1 (tap origins base[n] in the padded input) and output channels
// o0..o0+16*MR-1: acc = sum over q = (c, i, j) in increasing order of
// wt[q][o] * tap, one fused multiply-add chain per output as in the column
// product. A tile of fewer than NR positions repeats its last origin and
// stores only `count`.
struct DirectShape {
    u64 out_channels, in_channels, kernel_h, kernel_w, dilation_h, dilation_w;
    u64 plane, row; // padded input: elements per channel, per row
    u64 positions;  // output row stride: h_out * w_out
    const float* bias; // out_channels values, or null
    const Conv2dEpilogue* post; // or null
};

constexpr int kPositions = 6; // the most positions of one tile

// KW: the kernel width when fixed at compile time (the taps of a row then
// unroll), 0 to read it from d.
template <int MR, int NR, int KW>
TESSEL_AVX512 void direct_tile(const DirectShape& d, const float* wt, const float* const* base, u64 count,
                               float* out)
{
    const u64 kernel_w = KW != 0 ? static_cast<u64>(KW) : d.kernel_w;
    __m512 acc[NR][MR];
    for (int n = 0; n < NR; ++n) {
        for (int r = 0; r < MR; ++r) {
            acc[n][r] = _mm512_setzero_ps();
        }
    }
    const float* w = wt;
    for (u64 c = 0; c < d.in_channels; ++c) {
        for (u64 i = 0; i < d.kernel_h; ++i) {
            for (u64 j = 0; j < kernel_w; ++j) {
                const u64 off = c * d.plane + i * d.dilation_h * d.row + j * d.dilation_w;
                __m512 wv[MR];
                for (int r = 0; r < MR; ++r) {
                    // The first tile streams the weight in from memory:
                    // keep it 4 KB ahead of the loads (later tiles find it
                    // cached).
                    _mm_prefetch(reinterpret_cast<const char*>(w + 16 * r) + 4096, _MM_HINT_T0);
                    wv[r] = _mm512_loadu_ps(w + 16 * r);
                }
                for (int n = 0; n < NR; ++n) {
                    const __m512 xv = _mm512_set1_ps(base[n][off]);
                    for (int r = 0; r < MR; ++r) {
                        acc[n][r] = _mm512_fmadd_ps(xv, wv[r], acc[n][r]);
                    }
                }
                w += d.out_channels;
            }
        }
    }
    // Output channel o of position n at out[o * positions + n].
    const __m512i lanes = _mm512_mullo_epi32(_mm512_set_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0),
                                             _mm512_set1_epi32(static_cast<int>(d.positions)));
    // Bias, then the block's scale, shift and rectifier, as the passes
    // after a product compute them: b + y, shift + scale * y, y > 0 ? y : 0.
    if (d.bias != nullptr || d.post != nullptr) {
        for (int r = 0; r < MR; ++r) {
            const __m512 b = d.bias != nullptr ? _mm512_loadu_ps(d.bias + 16 * r) : _mm512_setzero_ps();
            const __m512 scale = d.post != nullptr ? _mm512_loadu_ps(d.post->scale + 16 * r) : _mm512_setzero_ps();
            const __m512 shift = d.post != nullptr ? _mm512_loadu_ps(d.post->shift + 16 * r) : _mm512_setzero_ps();
            for (u64 n = 0; n < count; ++n) {
                __m512 y = acc[n][r];
                if (d.bias != nullptr) {
                    y = _mm512_add_ps(b, y);
                }
                if (d.post != nullptr) {
                    y = _mm512_add_ps(shift, _mm512_mul_ps(scale, y));
                    if (d.post->relu) {
                        y = _mm512_max_ps(y, _mm512_setzero_ps()); // NaN and -0 give +0
                    }
                }
                acc[n][r] = y;
            }
        }
    }
    for (u64 n = 0; n < count; ++n) {
        for (int r = 0; r < MR; ++r) {
            _mm512_i32scatter_ps(out + 16 * static_cast<u64>(r) * d.positions + n, lanes, acc[n][r], 4);
        }
    }
}

// Every group of up to 64 output channels for one tile of positions.
template <int NR, int KW>
TESSEL_AVX512 void direct_channels(const DirectShape& d, const float* wt, const float* const* base, u64 count,
                                   float* out)
{
    const u64 P = d.positions;
    u64 o = 0;
    auto from = [&](u64 first, DirectShape& part, Conv2dEpilogue& post) {
        part = d;
        part.bias = d.bias != nullptr ? d.bias + first : nullptr;
        if (d.post != nullptr) {
            post = {d.post->scale + first, d.post->shift + first, d.post->relu};
            part.post = &post;
        }
    };
    DirectShape part;
    Conv2dEpilogue post;
    for (; o + 64 <= d.out_channels; o += 64) {
        from(o, part, post);
        direct_tile<4, NR, KW>(part, wt + o, base, count, out + o * P);
    }
    from(o, part, post);
    switch ((d.out_channels - o) / 16) {
    case 3: direct_tile<3, NR, KW>(part, wt + o, base, count, out + o * P); break;
    case 2: direct_tile<2, NR, KW>(part, wt + o, base, count, out + o * P); break;
    case 1: direct_tile<1, NR, KW>(part, wt + o, base, count, out + o * P); break;
    default: break;
    }
}

TESSEL_AVX512 void direct_conv(const DirectShape& d, const float* wt, const float* xp, u64 h_out, u64 w_out,
                               u64 stride_h, u64 stride_w, float* out)
{
    const u64 P = h_out * w_out;
    // Tiles of six positions (24 accumulators), or of four where that takes
    // no more passes over the weights (eight positions: two either way).
    const u64 step = (P + 3) / 4 <= (P + 5) / 6 ? 4 : 6;
    for (u64 p0 = 0; p0 < P; p0 += step) {
        const u64 count = std::min<u64>(step, P - p0);
        const float* base[kPositions];
        for (u64 n = 0; n < kPositions; ++n) {
            const u64 p = p0 + std::min(n, count - 1);
            base[n] = xp + (p / w_out) * stride_h * d.row + (p % w_out) * stride_w;
        }
        if (step == 4) {
            d.kernel_w == 3 ? direct_channels<4, 3>(d, wt, base, count, out + p0)
                            : direct_channels<4, 0>(d, wt, base, count, out + p0);
        } else {
            d.kernel_w == 3 ? direct_channels<6, 3>(d, wt, base, count, out + p0)
                            : direct_channels<6, 0>(d, wt, base, count, out + p0);
        }
    }
}

// Output channels in sixteens: the direct kernel can run the layer.
bool direct_weights(const Conv2d& c)
{
    return c.kind == ConvKind::Dense && c.out_channels % 16 == 0;
}

// Each output is stored on its own (the tile holds channels, the output
// keeps positions together): that pays once the sums are long enough, or
// when the positions are fewer than a vector of the column product holds
// (which would run them masked, mostly empty). Other shorter sums stay with
// the column product.
bool direct_shape(const Conv2d& c, u64 positions)
{
    return direct_weights(c) && (c.in_channels * c.kernel_h * c.kernel_w >= 128 || positions < 16);
}

} // namespace

void Conv2d::prepare()
{
    validate();
    weight_t.reset();
    const u64 columns = in_channels * kernel_h * kernel_w;
    if (!direct_weights(*this) || kernel_variant() < KernelVariant::avx512) {
        return;
    }
    std::shared_ptr<float[]> t(new float[out_channels * columns]);
    for (u64 o = 0; o < out_channels; ++o) {
        for (u64 q = 0; q < columns; ++q) {
            t[q * out_channels + o] = weight->data()[o * weight->stride(0) + q * weight->stride(1)];
        }
    }
    weight_t = std::move(t);
}

u64 Conv2d::out_extent(u64 n, u64 pad, u64 dilation, u64 kernel, u64 stride) const
{
    const u64 padded = n + 2 * pad;
    const u64 reach = dilation * (kernel - 1) + 1;
    require(padded >= reach, "Conv2d input smaller than its dilated kernel");
    return (padded - reach) / stride + 1;
}

void Conv2d::validate() const
{
    require(kernel_h >= 1 && kernel_w >= 1, "Conv2d kernel extents must be at least 1");
    require(stride_h >= 1 && stride_w >= 1, "Conv2d strides must be at least 1");
    require(dilation_h >= 1 && dilation_w >= 1, "Conv2d dilations must be at least 1");
    require(in_channels >= 1 && out_channels >= 1 && groups >= 1, "Conv2d channels and groups must be at least 1");
    require(in_channels % groups == 0 && out_channels % groups == 0, "Conv2d channels must divide into its groups");
    require(kernel_h <= 4096 && kernel_w <= 4096 && in_channels <= (u64{1} << 24) && out_channels <= (u64{1} << 24),
            "Conv2d configuration out of range");
    require(weight != nullptr, "Conv2d has no weight");
    const u64 columns = (in_channels / groups) * kernel_h * kernel_w;
    require_matrix(*weight, out_channels, columns, "Conv2d");
    if (kind == ConvKind::Depthwise) {
        require(groups == in_channels, "depthwise Conv2d must have one group per input channel");
        // The 1x3 and 3x3 paths read the weights as raw consecutive elements.
        require(weight->len() >= out_channels * columns, "depthwise Conv2d weight shorter than its kernels");
    }
}

Tensor Conv2d::im2col(Tensor x, u64 kh, u64 kw, u64 sh, u64 sw, u64 ph, u64 pw, u64 dh, u64 dw, u64 h_out, u64 w_out,
                      Arena& arena)
{
    require(x.ndim() == 3 && x.is_contiguous(), "im2col takes a contiguous [C, H, W] tensor");
    const u64 C = x.dim(0);
    const u64 P = h_out * w_out;
    // A 1x1 kernel without stride or padding gathers nothing: the column
    // matrix is the input itself. With a stride or padding it takes the
    // general path, so the stride is honoured.
    if (kh == 1 && kw == 1 && dh == 1 && dw == 1 && sh == 1 && sw == 1 && ph == 0 && pw == 0) {
        require(x.len() >= C * P && x.dim(1) * x.dim(2) == P, "im2col 1x1 input does not match the output extent");
        Tensor cols = arena.stack.alloc_2d(C, P);
        std::memcpy(cols.data(), x.data(), 4 * C * P);
        x.drop();
        return cols;
    }
    // Padding is read as zeros where the gather falls outside x: no padded
    // copy of the input.
    const u64 H = x.dim(1), W = x.dim(2);
    const u64 Hp = H + 2 * ph, Wp = W + 2 * pw;
    require(h_out == 0 || w_out == 0 ||
                ((h_out - 1) * sh + (kh - 1) * dh < Hp && (w_out - 1) * sw + (kw - 1) * dw < Wp),
            "im2col reads outside its input");
    Tensor cols = arena.stack.alloc_2d(C * kh * kw, P);
    float* out = cols.data();
    const float* in = x.data();
    for (u64 c = 0; c < C; ++c) {
        for (u64 i = 0; i < kh; ++i) {
            for (u64 j = 0; j < kw; ++j) {
                float* row = out + ((c * kh + i) * kw + j) * P;
                // Output columns whose tap lands inside the input: ow with
                // pw <= ow * sw + j * dw < pw + W.
                const u64 offset = j * dw;
                const u64 first = offset >= pw ? 0 : (pw - offset + sw - 1) / sw;
                const u64 reach = pw + W > offset ? (pw + W - offset + sw - 1) / sw : 0;
                const u64 last = std::min(w_out, std::max(first, reach));
                for (u64 oh = 0; oh < h_out; ++oh) {
                    float* dst = row + oh * w_out;
                    const u64 r = oh * sh + i * dh;
                    if (r < ph || r >= ph + H) {
                        std::fill(dst, dst + w_out, 0.0f);
                        continue;
                    }
                    const float* src = in + (c * H + (r - ph)) * W;
                    std::fill(dst, dst + std::min(first, w_out), 0.0f);
                    if (sw == 1) {
                        if (last > first) {
                            std::memcpy(dst + first, src + (first + offset - pw), 4 * (last - first));
                        }
                    } else {
                        for (u64 ow = first; ow < last; ++ow) {
                            dst[ow] = src[ow * sw + offset - pw];
                        }
                    }
                    std::fill(dst + last, dst + w_out, 0.0f);
                }
            }
        }
    }
    x.drop();
    return cols;
}

Tensor Conv2d::forward_3d(Tensor x, u64 h_out, u64 w_out, Arena& arena, const Conv2dEpilogue* post) const
{
    bool finished = false; // bias and epilogue applied by the kernel
    require(x.ndim() == 3 && x.dim(0) == in_channels, "Conv2d input channels differ from the layer's");
    const u64 P = h_out * w_out;
    Tensor O = arena.heap.alloc_tensor({out_channels, P});
    const u64 H = x.dim(1), W = x.dim(2);
    switch (kind) {
    case ConvKind::Dense: {
        const bool direct = direct_shape(*this, P) && x.is_contiguous() && P <= (u64{1} << 26);
        if (direct) {
            // The direct kernel pads the input where the column product
            // gathers it: both take the larger of the two from the stack, so
            // that arena sizes measured on one processor hold on every other.
            const bool identity = kernel_h == 1 && kernel_w == 1 && stride_h == 1 && stride_w == 1 && pad_h == 0 &&
                                  pad_w == 0 && H * W == P;
            const u64 padded = pad_h != 0 || pad_w != 0 ? in_channels * (H + 2 * pad_h) * (W + 2 * pad_w) : 0;
            const u64 scratch = std::max(padded, identity ? 0 : in_channels * kernel_h * kernel_w * P);
            if (scratch != 0) {
                arena.stack.alloc({scratch}).drop();
            }
        }
        if (direct && weight_t && kernel_variant() == KernelVariant::avx512) {
            Tensor padded;
            if (pad_h != 0 || pad_w != 0) {
                padded = x.pad(Padding2d{pad_w, pad_w, pad_h, pad_h}, arena);
            }
            const Tensor& xp = padded.empty() ? x : padded;
            const u64 Hp = xp.dim(1), Wp = xp.dim(2);
            require(h_out == 0 || w_out == 0 ||
                        ((h_out - 1) * stride_h + (kernel_h - 1) * dilation_h < Hp &&
                         (w_out - 1) * stride_w + (kernel_w - 1) * dilation_w < Wp),
                    "Conv2d reads outside its input");
            // The kernel adds a bias that covers every channel (a shorter one
            // is added after, to the channels it has).
            const bool whole_bias = bias == nullptr || bias->len() >= out_channels;
            const DirectShape d{out_channels, in_channels, kernel_h, kernel_w, dilation_h, dilation_w, Hp * Wp, Wp, P,
                                whole_bias && bias != nullptr ? bias->data() : nullptr, whole_bias ? post : nullptr};
            finished = whole_bias;
            if (P != 0) {
                direct_conv(d, weight_t.get(), xp.data(), h_out, w_out, stride_h, stride_w, O.data());
            }
            padded.drop();
            x.drop();
            break;
        }
        if (kernel_h == 1 && kernel_w == 1 && stride_h == 1 && stride_w == 1 && pad_h == 0 && pad_w == 0 &&
            x.is_contiguous() && H * W == P) {
            // A 1x1 kernel's column matrix is the input itself.
            const Tensor cols = Tensor::borrowed(x.data(), {in_channels, P});
            Tensor::matmul(*weight, cols, O);
            x.drop();
            break;
        }
        Tensor cols = im2col(std::move(x), kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w, dilation_h,
                             dilation_w, h_out, w_out, arena);
        Tensor::matmul(*weight, cols, O);
        cols.drop();
        break;
    }
    case ConvKind::Grouped: {
        const u64 cg = in_channels / groups;
        const u64 og = out_channels / groups;
        for (u64 g = 0; g < groups; ++g) {
            Tensor channels = x.view({{static_cast<std::int64_t>(g * cg), static_cast<std::int64_t>((g + 1) * cg)},
                                      {0, kEnd},
                                      {0, kEnd}});
            Tensor cols = im2col(std::move(channels), kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w,
                                 dilation_h, dilation_w, h_out, w_out, arena);
            Tensor rows = weight->view({{static_cast<std::int64_t>(g * og), static_cast<std::int64_t>((g + 1) * og)},
                                        {0, kEnd}});
            Tensor temp = arena.stack.alloc_2d(og, P);
            Tensor::matmul(rows, cols, temp);
            std::memcpy(O.data() + g * og * P, temp.data(), 4 * og * P);
            temp.drop();
            cols.drop();
        }
        x.drop();
        break;
    }
    case ConvKind::Depthwise: {
        const u64 m = out_channels / in_channels;
        const Shape4& st = x.stride_slots();
        const float* xd = x.data();
        const float* wd = weight->data();
        auto in_at = [&](u64 c, u64 r, u64 q) { return xd[c * st[1] + r * st[2] + q * st[3]]; };
        const bool dilation1 = dilation_h == 1 && dilation_w == 1;
        if (kernel_h == 1 && kernel_w == 1 && pad_h == 0 && pad_w == 0 && dilation1) {
            require(h_out == 0 || w_out == 0 || ((h_out - 1) * stride_h < H && (w_out - 1) * stride_w < W),
                    "Conv2d reads outside its input");
            for (u64 o = 0; o < out_channels; ++o) {
                const u64 c = o / m;
                const float w = wd[o * weight->stride(0)];
                float* dst = O.data() + o * P;
                for (u64 oh = 0; oh < h_out; ++oh) {
                    for (u64 ow = 0; ow < w_out; ++ow) {
                        dst[oh * w_out + ow] = in_at(c, oh * stride_h, ow * stride_w) * w;
                    }
                }
            }
            x.drop();
        } else if (kernel_h == 1 && kernel_w == 3 && dilation1) {
            // Output positions [lo, hi) have all three taps inside the row and
            // run without bounds checks; the few at the edges take the padding.
            const auto sw = static_cast<std::int64_t>(stride_w), pw = static_cast<std::int64_t>(pad_w);
            const auto width = static_cast<std::int64_t>(W);
            const u64 hi = std::min<u64>(w_out, width + pw >= 3 ? static_cast<u64>((width + pw - 3) / sw + 1) : 0);
            const u64 lo = std::min<u64>(hi, static_cast<u64>((pw + sw - 1) / sw));
            const auto cs = static_cast<std::int64_t>(st[3]);
            for (u64 o = 0; o < out_channels; ++o) {
                const u64 c = o / m;
                const float w0 = wd[3 * o], w1 = wd[3 * o + 1], w2 = wd[3 * o + 2];
                float* dst = O.data() + o * P;
                for (u64 oh = 0; oh < h_out; ++oh) {
                    const auto r = static_cast<std::int64_t>(oh * stride_h) - static_cast<std::int64_t>(pad_h);
                    float* out = dst + oh * w_out;
                    if (r < 0 || r >= static_cast<std::int64_t>(H)) {
                        std::fill(out, out + w_out, 0.0f);
                        continue;
                    }
                    const float* row = xd + c * st[1] + static_cast<u64>(r) * st[2];
                    auto edge = [&](u64 ow) {
                        const auto q = static_cast<std::int64_t>(ow) * sw - pw;
                        auto tap = [&](std::int64_t col) { return col >= 0 && col < width ? row[col * cs] : 0.0f; };
                        out[ow] = ((w0 * tap(q) + 0.0f) + w1 * tap(q + 1)) + w2 * tap(q + 2);
                    };
                    for (u64 ow = 0; ow < lo; ++ow) {
                        edge(ow);
                    }
                    if (cs == 1 && sw == 1) {
                        const float* t = row - pw;
                        for (u64 ow = lo; ow < hi; ++ow) {
                            out[ow] = ((w0 * t[ow] + 0.0f) + w1 * t[ow + 1]) + w2 * t[ow + 2];
                        }
                    } else if (cs == 1 && sw == 2) {
                        // The encoder's halving convolutions: even and odd
                        // taps as two interleaved rows, which vectorise.
                        const float* t = row - pw;
                        for (u64 ow = lo; ow < hi; ++ow) {
                            out[ow] = ((w0 * t[2 * ow] + 0.0f) + w1 * t[2 * ow + 1]) + w2 * t[2 * ow + 2];
                        }
                    } else {
                        for (u64 ow = lo; ow < hi; ++ow) {
                            const float* t = row + (static_cast<std::int64_t>(ow) * sw - pw) * cs;
                            out[ow] = ((w0 * t[0] + 0.0f) + w1 * t[cs]) + w2 * t[2 * cs];
                        }
                    }
                    for (u64 ow = hi; ow < w_out; ++ow) {
                        edge(ow);
                    }
                }
            }
            x.drop();
        } else if (kernel_h == 3 && kernel_w == 3 && dilation1) {
            for (u64 o = 0; o < out_channels; ++o) {
                const u64 c = o / m;
                const float* w = wd + 9 * o;
                float* dst = O.data() + o * P;
                for (u64 oh = 0; oh < h_out; ++oh) {
                    for (u64 ow = 0; ow < w_out; ++ow) {
                        float sum = 0.0f;
                        for (u64 i = 0; i < 3; ++i) {
                            const auto r = static_cast<std::int64_t>(oh * stride_h + i) - static_cast<std::int64_t>(pad_h);
                            if (r < 0 || r >= static_cast<std::int64_t>(H)) {
                                continue;
                            }
                            for (u64 j = 0; j < 3; ++j) {
                                const auto q =
                                    static_cast<std::int64_t>(ow * stride_w + j) - static_cast<std::int64_t>(pad_w);
                                if (q < 0 || q >= static_cast<std::int64_t>(W)) {
                                    continue;
                                }
                                sum += w[i * 3 + j] * in_at(c, static_cast<u64>(r), static_cast<u64>(q));
                            }
                        }
                        dst[oh * w_out + ow] = sum;
                    }
                }
            }
            x.drop();
        } else {
            const u64 taps = kernel_h * kernel_w;
            const u64 w0 = weight->stride(0), w1 = weight->stride(1);
            for (u64 c = 0; c < in_channels; ++c) {
                Tensor channel = x.view({{static_cast<std::int64_t>(c), static_cast<std::int64_t>(c + 1)},
                                         {0, kEnd},
                                         {0, kEnd}});
                Tensor cols = im2col(std::move(channel), kernel_h, kernel_w, stride_h, stride_w, pad_h, pad_w,
                                     dilation_h, dilation_w, h_out, w_out, arena);
                // Tap by tap over the whole row of positions: each position
                // still sums its taps in order from zero, and the row runs in
                // vectors.
                const float* col = cols.data();
                for (u64 k = 0; k < m; ++k) {
                    const u64 o = c * m + k;
                    const float* w = wd + o * w0;
                    float* dst = O.data() + o * P;
                    std::fill(dst, dst + P, 0.0f);
                    for (u64 t = 0; t < taps; ++t) {
                        const float wt = w[t * w1];
                        const float* src = col + t * P;
                        for (u64 p = 0; p < P; ++p) {
                            dst[p] += wt * src[p];
                        }
                    }
                }
                cols.drop();
            }
            x.drop();
        }
        break;
    }
    }
    if (bias != nullptr && !finished) {
        const u64 n = std::min(out_channels, bias->len());
        for (u64 o = 0; o < n; ++o) {
            const float b = bias->data()[o];
            float* row = O.data() + o * P;
            for (u64 p = 0; p < P; ++p) {
                row[p] = b + row[p];
            }
        }
    }
    if (post != nullptr && !finished) {
        const bool relu = post->relu;
        for (u64 o = 0; o < out_channels; ++o) {
            const float scale = post->scale[o], shift = post->shift[o];
            float* row = O.data() + o * P;
            if (relu) {
                for (u64 p = 0; p < P; ++p) {
                    const float v = shift + scale * row[p];
                    row[p] = v > 0.0f ? v : 0.0f;
                }
            } else {
                for (u64 p = 0; p < P; ++p) {
                    row[p] = shift + scale * row[p];
                }
            }
        }
    }
    O.set_shape({out_channels, h_out, w_out});
    return O;
}

Tensor Conv2d::forward(Tensor x, Arena& arena, const Conv2dEpilogue* post) const
{
    const u64 n = x.ndim();
    require(n == 3 || n == 4, "Conv2D only works for 3D and 4D inputs");
    const u64 H = x.dim(n - 2), W = x.dim(n - 1);
    const u64 h_out = out_extent(H, pad_h, dilation_h, kernel_h, stride_h);
    const u64 w_out = out_extent(W, pad_w, dilation_w, kernel_w, stride_w);
    if (n == 3) {
        return forward_3d(std::move(x), h_out, w_out, arena, post);
    }
    require(x.is_contiguous(), "Conv2d takes a contiguous 4-D input");
    const u64 B = x.dim(0);
    if (B == 1) {
        Tensor y = forward_3d(batch_view(x, 0), h_out, w_out, arena, post);
        y.set_shape({1, out_channels, h_out, w_out});
        x.drop();
        return y;
    }
    Tensor out = arena.heap.alloc_tensor({B, out_channels, h_out, w_out});
    const u64 per_batch = out_channels * h_out * w_out;
    for (u64 b = 0; b < B; ++b) {
        Tensor y = forward_3d(batch_view(x, b), h_out, w_out, arena, post);
        std::memcpy(out.data() + b * per_batch, y.data(), 4 * per_batch);
        y.drop();
    }
    x.drop();
    return out;
}

} // namespace tessel
