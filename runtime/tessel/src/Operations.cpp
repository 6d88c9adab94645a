// Layout changes, element-wise arithmetic and the matrix product on tensors.
#include "tessel/ActivationKernels.h"
#include "tessel/Arena.h"
#include "tessel/Error.h"
#include "tessel/Gemm.h"
#include "tessel/Tensor.h"

#include <cmath>
#include <cstring>

namespace tessel {

namespace {

using u64 = std::uint64_t;

// Row-major walk over a tensor's four slots through its strides.
class Walk {
public:
    explicit Walk(const Tensor& t) : extent_(t.shape_slots()), stride_(t.stride_slots()) {}
    u64 offset() const { return offset_; }
    // Counts like an odometer: the last slot moves first, and a slot that reaches its extent is
    // rewound to 0 and carries into the one before. Extents 2 and 3 with strides 10 and 1 give the
    // offsets 0, 1, 2, 10, 11, 12. Callers bound the number of steps by the element count, so a
    // tensor with a zero extent is never stepped.
    void next()
    {
        for (int d = 3; d >= 0; --d) {
            if (++index_[d] < extent_[d]) {
                offset_ += stride_[d];
                return;
            }
            offset_ -= stride_[d] * (extent_[d] - 1);
            index_[d] = 0;
        }
    }

private:
    Shape4 extent_;
    Shape4 stride_;
    Shape4 index_{0, 0, 0, 0};
    u64 offset_ = 0;
};

// Hands f a reference to each stored float in row-major order, so f may rewrite the value. Gaps
// between strided elements are not touched.
template <typename F> void walk_each(const Tensor& t, F&& f)
{
    const u64 count = t.element_count();
    if (t.is_contiguous()) {
        float* p = t.data();
        for (u64 i = 0; i < count; ++i) {
            f(p[i]);
        }
        return;
    }
    Walk w(t);
    for (u64 i = 0; i < count; ++i) {
        f(t.data()[w.offset()]);
        w.next();
    }
}

// Here f returns the new value instead; the strided path wraps it in a lambda that stores the
// result through walk_each's reference.
template <typename F> void apply_in_place(Tensor& t, F&& f)
{
    if (t.is_contiguous()) {
        float* p = t.data();
        const u64 n = t.len();
        for (u64 i = 0; i < n; ++i) {
            p[i] = f(p[i]);
        }
        return;
    }
    walk_each(t, [&](float& x) { x = f(x); });
}

// A dense layout alone is not enough for the raw pointer loops and memcpy calls that follow this
// check; the data must also be as long as the shape says.
void require_contiguous(const Tensor& t, const char* what)
{
    require(t.is_contiguous() && t.len() >= t.element_count(), what);
}

// Joins one to eight dense tensors of equal rank by copying runs. The shape is split into the
// blocks before the joined axis (outer) and the values behind it (inner). Joining [2, 3] and [2,
// 5] on axis 1 gives outer = 2 and inner = 1, so each of the two blocks takes 3 values, then 5,
// into a [2, 8] result.
Tensor concat_impl(std::span<const Tensor* const> inputs, u64 axis, Arena& arena, bool heap)
{
    require(!inputs.empty() && inputs.size() <= 8, "concatenation takes 1 to 8 tensors");
    const Tensor& first = *inputs[0];
    const u64 n = first.ndim();
    require(n >= 1 && axis < n, "concatenation axis outside the tensor");
    Shape4 shape = first.shape_slots();
    // Shapes are right-aligned in four slots, so axis 1 of a 3-D tensor is slot 2.
    const u64 slot = 4 - n + axis;
    shape[slot] = 0;
    for (const Tensor* t : inputs) {
        require(t->ndim() == n, "concatenated tensors differ in rank");
        for (u64 d = 4 - n; d < 4; ++d) {
            require(d == slot || t->shape_slots()[d] == first.shape_slots()[d],
                    "concatenated tensors differ outside the joined axis");
        }
        require_contiguous(*t, "concatenated tensors must be contiguous");
        shape[slot] += t->shape_slots()[slot];
    }
    std::array<u64, 4> extents{};
    for (u64 i = 0; i < n; ++i) {
        extents[i] = shape[4 - n + i];
    }
    const std::span<const u64> ext(extents.data(), n);
    Tensor out = heap ? arena.heap.alloc_tensor(ext) : arena.stack.alloc(ext);
    u64 outer = 1;
    for (u64 d = 4 - n; d < slot; ++d) {
        outer *= shape[d];
    }
    u64 inner = 1;
    for (u64 d = slot + 1; d < 4; ++d) {
        inner *= shape[d];
    }
    float* dst = out.data();
    u64 written = 0;
    for (u64 j = 0; j < outer; ++j) {
        for (const Tensor* t : inputs) {
            const u64 ci = t->shape_slots()[slot] * inner;
            require((j + 1) * ci <= t->len() && written + ci <= out.len(), "concatenation copy out of range");
            std::memcpy(dst + written, t->data() + j * ci, 4 * ci);
            written += ci;
        }
    }
    return out;
}

// Turns right-aligned slots into leading extents, the form in which the allocators take them: {1,
// 1, 4, 5} with ndim 2 becomes {4, 5, 0, 0}.
std::array<u64, 4> extents_of(const Shape4& slots, u64 ndim)
{
    std::array<u64, 4> e{};
    for (u64 i = 0; i < ndim; ++i) {
        e[i] = slots[4 - ndim + i];
    }
    return e;
}

// Allocates the padded result without filling it; pad_into does that. The last two axes sit in
// slots 2 and 3 at every rank, so [3, 4] with one row on top and two columns on the left becomes
// [4, 6].
Tensor padded_alloc(const Tensor& src, const Padding2d& p, Arena& arena, bool heap)
{
    const u64 n = src.ndim();
    require(n >= 2, "padding needs at least two dimensions");
    Shape4 slots = src.shape_slots();
    slots[2] += p.pad_top + p.pad_bottom;
    slots[3] += p.pad_left + p.pad_right;
    auto e = extents_of(slots, n);
    const std::span<const u64> ext(e.data(), n);
    return heap ? arena.heap.alloc_tensor(ext) : arena.stack.alloc(ext);
}

} // namespace

Tensor Tensor::to_contiguous(Arena& arena) const
{
    Tensor out = arena.stack.alloc(shape());
    out.copy_from(*this);
    return out;
}

void Tensor::copy_from(const Tensor& source)
{
    // Two dense tensors are copied as one run, for which the lengths must agree but the shapes
    // need not. memmove allows the two ranges to overlap.
    if (is_contiguous() && source.is_contiguous()) {
        require(len_ == source.len_, "contiguous copy between tensors of different length");
        if (len_ != 0) {
            std::memmove(data_, source.data_, 4 * len_);
        }
        return;
    }
    if (is_contiguous() && shape_ == source.shape_) {
        // Into a contiguous tensor of the same extents (to_contiguous): row
        // by row along the last axis.
        const Shape4& e = shape_;
        const Shape4& st = source.strides_;
        float* d = data_;
        for (u64 i0 = 0; i0 < e[0]; ++i0) {
            for (u64 i1 = 0; i1 < e[1]; ++i1) {
                for (u64 i2 = 0; i2 < e[2]; ++i2) {
                    const float* s = source.data_ + i0 * st[0] + i1 * st[1] + i2 * st[2];
                    if (st[3] == 1) {
                        std::memmove(d, s, 4 * e[3]);
                    } else {
                        for (u64 i3 = 0; i3 < e[3]; ++i3) {
                            d[i3] = s[i3 * st[3]];
                        }
                    }
                    d += e[3];
                }
            }
        }
        return;
    }
    // In the remaining cases elements are paired in row-major order up to the smaller count, and
    // whatever is left over in a larger destination keeps its value.
    const u64 count = std::min(element_count(), source.element_count());
    Walk d(*this);
    Walk s(source);
    for (u64 i = 0; i < count; ++i) {
        data_[d.offset()] = source.data_[s.offset()];
        d.next();
        s.next();
    }
}

// Axis k of the destination is axis p[k] of this tensor. Extents and strides are put in the new
// order, so the loops write the destination front to back, which is why it must be dense, and jump
// through the source. A dense [2, 3] source with p = {1, 0} is read at offsets 0, 3, 1, 4, 2, 5.
void Tensor::permute_into(Tensor& destination, std::span<const u64> p) const
{
    const u64 n = ndim_;
    require(p.size() == n && destination.ndim() == n, "permutation rank differs from the tensor's");
    require_contiguous(destination, "permutation destination must be contiguous");
    Shape4 ext{1, 1, 1, 1};
    Shape4 st{0, 0, 0, 0};
    u64 seen = 0;
    for (u64 k = 0; k < n; ++k) {
        // Each axis used sets its bit in seen, so a repeated one is refused. The range test comes
        // first because it bounds the shift.
        require(p[k] < n && (seen & (u64{1} << p[k])) == 0, "invalid permutation");
        seen |= u64{1} << p[k];
        ext[4 - n + k] = dim(p[k]);
        st[4 - n + k] = stride(p[k]);
        require(destination.dim(k) == ext[4 - n + k], "permutation destination has the wrong shape");
    }
    float* out = destination.data();
    const float* in = data_;
    for (u64 a = 0; a < ext[0]; ++a) {
        for (u64 b = 0; b < ext[1]; ++b) {
            for (u64 c = 0; c < ext[2]; ++c) {
                const float* row = in + a * st[0] + b * st[1] + c * st[2];
                for (u64 d = 0; d < ext[3]; ++d) {
                    *out++ = row[d * st[3]];
                }
            }
        }
    }
}

Tensor Tensor::permute(const std::array<u64, 4>& p, Arena& arena) const
{
    // The entries are checked here as well because dim(p[i]) sizes the result before permute_into
    // gets to see them.
    require(ndim_ == 4 && p[0] < 4 && p[1] < 4 && p[2] < 4 && p[3] < 4, "permute takes a 4-D tensor");
    Tensor out = arena.stack.alloc({dim(p[0]), dim(p[1]), dim(p[2]), dim(p[3])});
    permute_into(out, p);
    return out;
}

Tensor Tensor::permute_heap(const std::array<u64, 4>& p, Arena& arena) const
{
    require(ndim_ == 4 && p[0] < 4 && p[1] < 4 && p[2] < 4 && p[3] < 4, "permute takes a 4-D tensor");
    Tensor out = arena.heap.alloc_tensor({dim(p[0]), dim(p[1]), dim(p[2]), dim(p[3])});
    permute_into(out, p);
    return out;
}

// Exchanges the first two axes and leaves the others where they are. Either side may be strided;
// only the 2-D case with both sides dense takes the direct index formulas.
void Tensor::transpose_into(Tensor& destination) const
{
    require(ndim_ >= 2 && destination.ndim() == ndim_, "transpose needs two dimensions or more");
    require(destination.dim(0) == dim(1) && destination.dim(1) == dim(0), "transpose destination has the wrong shape");
    for (u64 i = 2; i < ndim_; ++i) {
        require(destination.dim(i) == dim(i), "transpose destination has the wrong shape");
    }
    if (ndim_ == 2 && is_contiguous() && destination.is_contiguous()) {
        const u64 rows = dim(0);
        const u64 cols = dim(1);
        const float* src = data_;
        float* dst = destination.data();
        // Larger matrices are copied in 32 x 32 tiles, so that the rows being read and the rows
        // being written both stay in cache. The last tile of a side is cut short: 70 rows give
        // 0-31, 32-63 and 64-69.
        if (rows > 64 || cols > 64) {
            constexpr u64 kTile = 32;
            for (u64 r0 = 0; r0 < rows; r0 += kTile) {
                const u64 r1 = std::min(rows, r0 + kTile);
                for (u64 c0 = 0; c0 < cols; c0 += kTile) {
                    const u64 c1 = std::min(cols, c0 + kTile);
                    for (u64 r = r0; r < r1; ++r) {
                        for (u64 c = c0; c < c1; ++c) {
                            dst[c * rows + r] = src[r * cols + c];
                        }
                    }
                }
            }
        } else {
            for (u64 r = 0; r < rows; ++r) {
                for (u64 c = 0; c < cols; ++c) {
                    dst[c * rows + r] = src[r * cols + c];
                }
            }
        }
        return;
    }
    // Source walked in its own index order; the destination index has the
    // first two coordinates exchanged.
    const u64 n = ndim_;
    Shape4 ext{1, 1, 1, 1};
    Shape4 dst_stride{0, 0, 0, 0};
    for (u64 i = 0; i < n; ++i) {
        ext[4 - n + i] = dim(i);
        dst_stride[4 - n + i] = destination.stride(i);
    }
    // After this swap the destination strides are indexed by source coordinates. For a [2, 3, 4]
    // source the dense destination strides 8, 4, 1 become 4, 8, 1, so element (1, 2, 0) goes to 4
    // + 16 = 20, which is (2, 1, 0) over there.
    std::swap(dst_stride[4 - n], dst_stride[4 - n + 1]);
    for (u64 a = 0; a < ext[0]; ++a) {
        for (u64 b = 0; b < ext[1]; ++b) {
            for (u64 c = 0; c < ext[2]; ++c) {
                for (u64 d = 0; d < ext[3]; ++d) {
                    const u64 so = a * strides_[0] + b * strides_[1] + c * strides_[2] + d * strides_[3];
                    const u64 dof = a * dst_stride[0] + b * dst_stride[1] + c * dst_stride[2] + d * dst_stride[3];
                    destination.data()[dof] = data_[so];
                }
            }
        }
    }
}

Tensor Tensor::transpose(Arena& arena) const
{
    require(ndim_ >= 2, "transpose needs two dimensions or more");
    auto e = extents_of(shape_, ndim_);
    std::swap(e[0], e[1]);
    Tensor out = arena.stack.alloc(std::span<const u64>(e.data(), ndim_));
    transpose_into(out);
    return out;
}

Tensor Tensor::transpose_heap(Arena& arena) const
{
    require(ndim_ >= 2, "transpose needs two dimensions or more");
    auto e = extents_of(shape_, ndim_);
    std::swap(e[0], e[1]);
    Tensor out = arena.heap.alloc_tensor(std::span<const u64>(e.data(), ndim_));
    transpose_into(out);
    return out;
}

// Gives the tensor a 4-D shape without moving data. One extent may be -1 and is worked out from
// the others: 24 elements with (2, -1, 3, 1) have known = 6, so the wildcard is 4.
void Tensor::reshape(std::int64_t e0, std::int64_t e1, std::int64_t e2, std::int64_t e3)
{
    const std::int64_t e[4] = {e0, e1, e2, e3};
    int wildcards = 0;
    for (auto v : e) {
        require(v >= 0 || v == -1, "Invalid reshape input");
        wildcards += v == -1 ? 1 : 0;
    }
    require(wildcards <= 1, "Cannot have multiple wildcards in reshape");
    Shape4 shape{};
    u64 known = 1;
    for (int i = 0; i < 4; ++i) {
        if (e[i] != -1) {
            known *= static_cast<u64>(e[i]);
        }
    }
    const u64 count = element_count();
    for (int i = 0; i < 4; ++i) {
        if (e[i] == -1) {
            // With another extent of 0 the wildcard has no definite value, and the division would
            // be by zero.
            require(known != 0, "Invalid reshape input");
            shape[i] = count / known;
        } else {
            shape[i] = static_cast<u64>(e[i]);
        }
    }
    // Also catches a wildcard that does not divide evenly: 24 elements with known = 5 give 4, and
    // 20 is not 24.
    require(shape[0] * shape[1] * shape[2] * shape[3] == count, "reshape changes the element count");
    ndim_ = 4;
    shape_ = shape;
    set_row_major();
}

// Inserts an extent of 1 at the given axis, so [5, 7] with axis 1 becomes [5, 1, 7]. The index j
// moves on only for the old extents, and ndim_ is raised before right_align because the span must
// cover the new rank.
void Tensor::unsqueeze(u64 axis)
{
    require(ndim_ >= 1 && ndim_ <= 3 && axis <= 1, "unsqueeze takes axis 0 or 1 of a tensor of at most 3 dimensions");
    auto e = extents_of(shape_, ndim_);
    std::array<u64, 4> out{};
    u64 j = 0;
    for (u64 i = 0; i <= ndim_; ++i) {
        out[i] = i == axis ? 1 : e[j++];
    }
    ndim_ += 1;
    shape_ = right_align(std::span<const u64>(out.data(), ndim_));
    set_row_major();
}

// Merges the last two axes of a 4-D tensor, so [2, 3, 4, 5] becomes [2, 3, 20]; a 3-D tensor keeps
// its shape.
void Tensor::flatten()
{
    require(ndim_ == 3 || ndim_ == 4, "flatten takes a 3-D or 4-D tensor");
    if (ndim_ == 4) {
        shape_ = {1, shape_[0], shape_[1], shape_[2] * shape_[3]};
        ndim_ = 3;
    }
    set_row_major();
}

Tensor Tensor::concat_last(std::span<const Tensor* const> inputs, Arena& arena)
{
    // Has to come before inputs[0] is read. A tensor of rank 0 makes the axis wrap to a huge
    // value, which concat_impl refuses.
    require(!inputs.empty(), "concatenation takes 1 to 8 tensors");
    return concat_impl(inputs, inputs[0]->ndim() - 1, arena, true);
}

Tensor Tensor::concat_last_stack(std::span<const Tensor* const> inputs, Arena& arena)
{
    require(!inputs.empty(), "concatenation takes 1 to 8 tensors");
    return concat_impl(inputs, inputs[0]->ndim() - 1, arena, false);
}

Tensor Tensor::concat_stack(std::span<const Tensor* const> inputs, u64 axis, Arena& arena)
{
    return concat_impl(inputs, axis, arena, false);
}

void Tensor::pad_into(Tensor& destination, const Padding2d& p) const
{
    require_contiguous(*this, "padding source must be contiguous");
    require_contiguous(destination, "padding destination must be contiguous");
    const u64 N = shape_[0], C = shape_[1], H = shape_[2], W = shape_[3];
    const u64 Ho = H + p.pad_top + p.pad_bottom;
    const u64 Wo = W + p.pad_left + p.pad_right;
    const Shape4& d = destination.shape_slots();
    require(d[0] == N && d[1] == C && d[2] == Ho && d[3] == Wo, "padding destination has the wrong shape");
    float* out = destination.data();
    const float* in = data_;
    // Rows above or below are filled by zeroing the whole output first and copying the source rows
    // into it. With padding at the sides only, the loop further down writes each output value
    // once.
    if (p.pad_top != 0 || p.pad_bottom != 0) {
        std::memset(out, 0, 4 * N * C * Ho * Wo);
        // Returns after the memset, not before it, so that padding an empty source still yields
        // zeros.
        if (N == 0 || C == 0 || H == 0 || W == 0) {
            return;
        }
        for (u64 nc = 0; nc < N * C; ++nc) {
            for (u64 h = 0; h < H; ++h) {
                // Skips the top rows and left columns of each plane. With H = 2, W = 3, one row on
                // top and two columns on the left, Ho = 3 and Wo = 5, so the first row of plane 1
                // is read at 6 and written at (3 + 1) * 5 + 2 = 22.
                std::memcpy(out + (nc * Ho + h + p.pad_top) * Wo + p.pad_left, in + (nc * H + h) * W, 4 * W);
            }
        }
        return;
    }
    for (u64 row = 0; row < N * C * H; ++row) {
        float* o = out + row * Wo;
        for (u64 i = 0; i < p.pad_left; ++i) {
            *o++ = 0.0f;
        }
        std::memcpy(o, in + row * W, 4 * W);
        o += W;
        for (u64 i = 0; i < p.pad_right; ++i) {
            *o++ = 0.0f;
        }
    }
}

Tensor Tensor::pad(const Padding2d& padding, Arena& arena) const
{
    Tensor out = padded_alloc(*this, padding, arena, false);
    pad_into(out, padding);
    return out;
}

Tensor Tensor::pad_heap(const Padding2d& padding, Arena& arena) const
{
    Tensor out = padded_alloc(*this, padding, arena, true);
    pad_into(out, padding);
    return out;
}

// Adds element by element with no broadcasting. Dense tensors are paired by position, others in
// row-major order, and values past the shorter operand stay as they are.
void Tensor::add_assign(const Tensor& b)
{
    if (is_contiguous() && b.is_contiguous()) {
        const u64 n = std::min(len_, b.len_);
        for (u64 k = 0; k < n; ++k) {
            data_[k] = b.data_[k] + data_[k];
        }
        return;
    }
    const u64 count = std::min(element_count(), b.element_count());
    Walk wa(*this);
    Walk wb(b);
    for (u64 k = 0; k < count; ++k) {
        data_[wa.offset()] = b.data_[wb.offset()] + data_[wa.offset()];
        wa.next();
        wb.next();
    }
}

void Tensor::relu()
{
    // NaN fails the comparison and so becomes 0.
    apply_in_place(*this, [](float x) { return x > 0.0f ? x : 0.0f; });
}

// Contiguous tensors go through the widest kernel; a strided walk through
// the plain one, value by value.
void Tensor::sigmoid()
{
    if (is_contiguous()) {
        activation_kernels().sigmoid(data(), len());
        return;
    }
    walk_each(*this, [](float& x) { activation_variants().front().sigmoid(&x, 1); });
}

void Tensor::silu()
{
    if (is_contiguous()) {
        activation_kernels().silu(data(), len());
        return;
    }
    walk_each(*this, [](float& x) { activation_variants().front().silu(&x, 1); });
}

void Tensor::tanh()
{
    if (is_contiguous()) {
        activation_kernels().tanh(data(), len());
        return;
    }
    walk_each(*this, [](float& x) { activation_variants().front().tanh(&x, 1); });
}

// Writes a * b into c, each with its own row and column strides, so transposed or strided views
// need no copy. An operand with a zero extent passes the range check because nothing in it is
// addressed.
void Tensor::matmul(const Tensor& a, const Tensor& b, Tensor& c)
{
    require(a.ndim() >= 2 && b.ndim() >= 2 && c.ndim() >= 2, "matrix product operands need two dimensions");
    const u64 M = a.dim(0), K = a.dim(1), N = b.dim(1);
    // The extents that the product addresses must lie inside each operand.
    auto fits = [](const Tensor& t, u64 rows, u64 cols) {
        if (rows == 0 || cols == 0) {
            return true;
        }
        const u64 last = (rows - 1) * t.stride(0) + (cols - 1) * t.stride(1);
        return last < t.len();
    };
    require(fits(a, M, K) && fits(b, K, N) && fits(c, M, N), "matrix product operands do not fit their shapes");
    auto i = [](u64 v) { return static_cast<std::int64_t>(v); };
    const std::int64_t rs_a = i(a.stride(0)), cs_a = i(a.stride(1));
    const std::int64_t rs_b = i(b.stride(0)), cs_b = i(b.stride(1));
    const std::int64_t rs_c = i(c.stride(0)), cs_c = i(c.stride(1));
    // Both calls give the same product. When the rows of c lie further apart, its transpose is
    // computed instead, as b transposed times a transposed, by exchanging operands and strides;
    // the kernel thus gets the smaller stride of c first. A dense 2 x 3 result, with strides 3 and
    // 1, is passed as 3 x 2 with strides 1 and 3.
    if (rs_c >= cs_c) {
        sgemm()(N, M, K, b.data(), cs_b, rs_b, a.data(), cs_a, rs_a, c.data(), cs_c, rs_c);
    } else {
        sgemm()(M, N, K, a.data(), rs_a, cs_a, b.data(), rs_b, cs_b, c.data(), rs_c, cs_c);
    }
}

} // namespace tessel
