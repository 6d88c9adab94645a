#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <span>
#include <utility>

namespace tessel {

class Arena;
class StackArena;
class HeapArena;

// Who owns a tensor's memory and how it is given back. The tag values are
// part of the record layout shared by every layer parameter and state.
enum class TensorStorage : std::uint8_t {
    Owned = 0,    // a block from the general-purpose allocator, freed on drop
    Stack = 1,    // a slot of a StackArena, released on drop
    Heap = 2,     // a block of a HeapArena, freed on drop
    Borrowed = 3, // model bytes, bump memory or a view: drop releases nothing
};

// Zero padding of the last axis (left/right) and the second-to-last axis
// (top/bottom).
struct Padding2d {
    std::uint64_t pad_left = 0;
    std::uint64_t pad_right = 0;
    std::uint64_t pad_top = 0;
    std::uint64_t pad_bottom = 0;
};

using Shape4 = std::array<std::uint64_t, 4>;

// Marker for "to the end of the dimension" in Tensor::view ranges.
inline constexpr std::int64_t kEnd = std::numeric_limits<std::int64_t>::max();

struct Range {
    std::int64_t start = 0;
    std::int64_t end = kEnd;
};

// Up to four dimensions of f32. Shape and strides are right-aligned in four
// slots: a tensor of ndim n keeps its extents in the last n slots and the
// leading slots hold 1 (strides there hold the row-major products).
//
// Move-only: a tensor that owns arena storage releases it exactly once, in
// drop() or the destructor. A tensor passed by value to an operation or layer
// is consumed (dropped before the call returns); one passed by reference is
// only read. borrow() gives a Borrowed alias whose drop releases nothing.
// Not thread-safe: a tensor and its arena belong to one processing thread.
class Tensor {
public:
    Tensor() = default;
    Tensor(Tensor&& other) noexcept;
    Tensor& operator=(Tensor&& other) noexcept;
    Tensor(const Tensor&) = delete;
    Tensor& operator=(const Tensor&) = delete;
    ~Tensor() { drop(); }

    // A Borrowed tensor over memory someone else owns, with the given
    // right-aligned slots. Used for model weights and bump-arena states.
    static Tensor borrowed(float* data, std::uint64_t len, std::uint64_t ndim,
                           const Shape4& shape, const Shape4& strides);
    // A Borrowed row-major tensor of the given 1 to 4 extents over data.
    static Tensor borrowed(float* data, std::initializer_list<std::uint64_t> extents);
    static Tensor borrowed(float* data, std::span<const std::uint64_t> extents);
    // A zero-filled Owned tensor from the general-purpose allocator
    // (64-byte aligned). Never used on the audio thread.
    static Tensor owned(std::span<const std::uint64_t> extents);
    static Tensor owned(std::initializer_list<std::uint64_t> extents);
    // Wraps arena storage: used by the arenas themselves.
    static Tensor from_storage(TensorStorage kind, void* allocator, std::uint8_t index,
                               float* data, std::span<const std::uint64_t> extents);

    // Releases the storage by kind and leaves the tensor empty (ndim 0).
    void drop() noexcept;
    // A Borrowed alias with the same data, length, shape and strides.
    Tensor borrow() const;

    TensorStorage storage() const { return storage_; }
    float* data() const { return data_; }
    std::uint64_t len() const { return len_; }
    std::uint64_t ndim() const { return ndim_; }
    const Shape4& shape_slots() const { return shape_; }
    const Shape4& stride_slots() const { return strides_; }
    // Logical extent and stride of dimension i (0 <= i < ndim).
    std::uint64_t dim(std::uint64_t i) const { return shape_[4 - ndim_ + i]; }
    std::uint64_t stride(std::uint64_t i) const { return strides_[4 - ndim_ + i]; }
    // The last ndim extents.
    std::span<const std::uint64_t> shape() const
    {
        return {shape_.data() + (4 - ndim_), static_cast<std::size_t>(ndim_)};
    }
    // Product of the logical extents.
    std::uint64_t element_count() const;
    bool empty() const { return ndim_ == 0; }
    bool is_contiguous() const;

    // Element at a logical index (tests and slow paths).
    float& at(std::initializer_list<std::uint64_t> index) const;

    // A Borrowed view: one (start, end) pair per logical dimension; negative
    // bounds count from the end, kEnd means the end of the dimension.
    // Strides are the source's. Throws Error when the view leaves the tensor.
    Tensor view(std::span<const Range> ranges) const;
    Tensor view(std::initializer_list<Range> ranges) const;

    // ---- operations (they consume nothing) ----
    Tensor to_contiguous(Arena& arena) const;
    Tensor permute(const std::array<std::uint64_t, 4>& p, Arena& arena) const;
    Tensor permute_heap(const std::array<std::uint64_t, 4>& p, Arena& arena) const;
    void permute_into(Tensor& destination, std::span<const std::uint64_t> p) const;
    void transpose_into(Tensor& destination) const;
    Tensor transpose(Arena& arena) const;
    Tensor transpose_heap(Arena& arena) const;
    void copy_from(const Tensor& source);
    void reshape(std::int64_t e0, std::int64_t e1, std::int64_t e2, std::int64_t e3);
    void unsqueeze(std::uint64_t axis);
    void flatten();
    static Tensor concat_last(std::span<const Tensor* const> inputs, Arena& arena);
    static Tensor concat_last_stack(std::span<const Tensor* const> inputs, Arena& arena);
    static Tensor concat_stack(std::span<const Tensor* const> inputs, std::uint64_t axis, Arena& arena);
    void pad_into(Tensor& destination, const Padding2d& padding) const;
    Tensor pad(const Padding2d& padding, Arena& arena) const;
    Tensor pad_heap(const Padding2d& padding, Arena& arena) const;
    void add_assign(const Tensor& b);
    void relu();
    void sigmoid();
    void silu();
    void tanh();
    // c = a * b through the process-wide matrix multiply.
    static void matmul(const Tensor& a, const Tensor& b, Tensor& c);

    // Sets row-major strides for the current shape slots.
    void set_row_major();
    // Gives a contiguous tensor new extents (1 to 4) with the same element
    // count and row-major strides: metadata only.
    void set_shape(std::span<const std::uint64_t> extents);
    void set_shape(std::initializer_list<std::uint64_t> extents);

private:
    TensorStorage storage_ = TensorStorage::Borrowed;
    void* allocator_ = nullptr; // StackArena*, HeapArena* or the Owned block
    std::uint8_t index_ = 0;
    float* data_ = nullptr;
    std::uint64_t len_ = 0;
    std::uint64_t ndim_ = 0;
    Shape4 shape_{1, 1, 1, 1};
    Shape4 strides_{0, 0, 0, 0};
};

// Row-major strides of four right-aligned slots.
Shape4 row_major_strides(const Shape4& shape);
// Right-aligns 1 to 4 extents into four slots with leading 1s.
Shape4 right_align(std::span<const std::uint64_t> extents);

} // namespace tessel
