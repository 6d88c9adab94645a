/*
 * Implements a float tensor of up to four dimensions that either borrows its memory or gives it
 * back on drop to the C heap, a stack arena or a heap arena. Extents sit right-aligned in four
 * slots with unused leading ones set to 1, and strides count floats, not bytes. Owning factories
 * start from a borrowed tensor and then set the storage kind. Views and borrow share the data
 * without owning it, so the source storage must outlive them.
 */
#include "tessel/Tensor.h"

#include "tessel/Arena.h"
#include "tessel/Error.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace tessel {

// Shape {1, 1, 3, 4} gives strides {12, 12, 4, 1}.
Shape4 row_major_strides(const Shape4& shape)
{
    return {shape[1] * shape[2] * shape[3], shape[2] * shape[3], shape[3], 1};
}

Shape4 right_align(std::span<const std::uint64_t> extents)
{
    require(!extents.empty() && extents.size() <= 4, "tensor extents must number 1 to 4");
    Shape4 shape{1, 1, 1, 1};
    // Extents {3, 4} get offset 2 and become {1, 1, 3, 4}, so the product of all four slots is
    // still the element count.
    const std::size_t offset = 4 - extents.size();
    for (std::size_t i = 0; i < extents.size(); ++i) {
        shape[offset + i] = extents[i];
    }
    return shape;
}

Tensor::Tensor(Tensor&& other) noexcept
    : storage_(other.storage_), allocator_(other.allocator_), index_(other.index_), data_(other.data_),
      len_(other.len_), ndim_(other.ndim_), shape_(other.shape_), strides_(other.strides_)
{
    // The source becomes an empty borrowed tensor, so dropping it later cannot release the storage
    // a second time.
    other.storage_ = TensorStorage::Borrowed;
    other.allocator_ = nullptr;
    other.data_ = nullptr;
    other.len_ = 0;
    other.ndim_ = 0;
}

Tensor& Tensor::operator=(Tensor&& other) noexcept
{
    if (this != &other) {
        // The old storage must be released before the constructor overwrites the fields that
        // identify it; the self check keeps a tensor from dropping its own data.
        drop();
        new (this) Tensor(std::move(other));
    }
    return *this;
}

Tensor Tensor::borrowed(float* data, std::uint64_t len, std::uint64_t ndim, const Shape4& shape,
                        const Shape4& strides)
{
    Tensor t;
    t.storage_ = TensorStorage::Borrowed;
    t.data_ = data;
    t.len_ = len;
    t.ndim_ = ndim;
    t.shape_ = shape;
    t.strides_ = strides;
    return t;
}

Tensor Tensor::borrowed(float* data, std::span<const std::uint64_t> extents)
{
    const Shape4 shape = right_align(extents);
    return borrowed(data, shape[0] * shape[1] * shape[2] * shape[3], extents.size(), shape,
                    row_major_strides(shape));
}

Tensor Tensor::borrowed(float* data, std::initializer_list<std::uint64_t> extents)
{
    return borrowed(data, std::span<const std::uint64_t>(extents.begin(), extents.size()));
}

Tensor Tensor::owned(std::span<const std::uint64_t> extents)
{
    const Shape4 shape = right_align(extents);
    const std::uint64_t count = shape[0] * shape[1] * shape[2] * shape[3];
    float* data = nullptr;
    if (count != 0) {
        data = static_cast<float*>(std::aligned_alloc(kArenaAlignment, align64(4 * count)));
        if (data == nullptr) {
            throw std::bad_alloc();
        }
        std::memset(data, 0, 4 * count);
    }
    Tensor t = borrowed(data, extents);
    t.storage_ = TensorStorage::Owned;
    t.allocator_ = data;
    return t;
}

Tensor Tensor::owned(std::initializer_list<std::uint64_t> extents)
{
    return owned(std::span<const std::uint64_t>(extents.begin(), extents.size()));
}

Tensor Tensor::from_storage(TensorStorage kind, void* allocator, std::uint8_t index, float* data,
                            std::span<const std::uint64_t> extents)
{
    Tensor t = borrowed(data, extents);
    t.storage_ = kind;
    t.allocator_ = allocator;
    t.index_ = index;
    return t;
}

void Tensor::drop() noexcept
{
    switch (storage_) {
    case TensorStorage::Owned:
        // An owned tensor with no elements never allocated anything.
        if (len_ != 0) {
            std::free(allocator_);
        }
        break;
    case TensorStorage::Stack:
        static_cast<StackArena*>(allocator_)->release(index_);
        break;
    case TensorStorage::Heap:
        static_cast<HeapArena*>(allocator_)->free(index_);
        break;
    case TensorStorage::Borrowed:
        break;
    }
    // Ending as an empty borrowed tensor makes a repeated drop do nothing.
    storage_ = TensorStorage::Borrowed;
    allocator_ = nullptr;
    data_ = nullptr;
    len_ = 0;
    ndim_ = 0;
    shape_ = {1, 1, 1, 1};
    strides_ = {0, 0, 0, 0};
}

Tensor Tensor::borrow() const
{
    return borrowed(data_, len_, ndim_, shape_, strides_);
}

std::uint64_t Tensor::element_count() const
{
    // A dropped tensor has rank 0 but a shape of all ones, which would otherwise multiply to 1.
    if (ndim_ == 0) {
        return 0;
    }
    return shape_[0] * shape_[1] * shape_[2] * shape_[3];
}

bool Tensor::is_contiguous() const
{
    const Shape4 rm = row_major_strides(shape_);
    // Only the last ndim_ slots are compared, so strides of unused leading slots do not matter.
    for (std::uint64_t i = 4 - ndim_; i < 4; ++i) {
        if (strides_[i] != rm[i]) {
            return false;
        }
    }
    return true;
}

void Tensor::set_row_major()
{
    strides_ = row_major_strides(shape_);
}

void Tensor::set_shape(std::span<const std::uint64_t> extents)
{
    const Shape4 shape = right_align(extents);
    // {3, 4} may become {2, 6} or {12}; the strides are then rewritten as row major.
    require(shape[0] * shape[1] * shape[2] * shape[3] == element_count(), "new shape changes the element count");
    ndim_ = extents.size();
    shape_ = shape;
    set_row_major();
}

void Tensor::set_shape(std::initializer_list<std::uint64_t> extents)
{
    set_shape(std::span<const std::uint64_t>(extents.begin(), extents.size()));
}

float& Tensor::at(std::initializer_list<std::uint64_t> index) const
{
    require(index.size() == ndim_, "index rank differs from the tensor's");
    std::uint64_t offset = 0;
    std::uint64_t i = 0;
    for (auto v : index) {
        require(v < dim(i), "index outside the tensor");
        offset += v * stride(i);
        ++i;
    }
    // The length is checked as well because the borrowed overload takes shape, strides and length
    // independently.
    require(offset < len_, "index outside the tensor");
    return data_[offset];
}

Tensor Tensor::view(std::span<const Range> ranges) const
{
    require(ranges.size() == ndim_, "view needs one range per dimension");
    Shape4 shape{1, 1, 1, 1};
    std::uint64_t first = 0;
    std::uint64_t span = 0;
    bool empty = false;
    for (std::uint64_t i = 0; i < ndim_; ++i) {
        const auto extent = static_cast<std::int64_t>(dim(i));
        // kEnd stands for the extent and negative bounds count back from it, so -1 on extent 3
        // becomes 2.
        auto normalise = [extent](std::int64_t v) {
            if (v == kEnd) {
                return extent;
            }
            return v < 0 ? v + extent : v;
        };
        const std::int64_t start = normalise(ranges[i].start);
        const std::int64_t end = normalise(ranges[i].end);
        require(0 <= start && start <= end && end <= extent, "view range outside the tensor");
        const auto length = static_cast<std::uint64_t>(end - start);
        shape[4 - ndim_ + i] = length;
        first += stride(i) * static_cast<std::uint64_t>(start);
        if (length == 0) {
            empty = true;
        } else {
            // The last element along this dimension lies length - 1 strides past the first.
            span += stride(i) * (length - 1);
        }
    }
    // On a 3x4 row-major tensor, ranges {-1, kEnd} and {0, kEnd} give first 8 and span 3, so last
    // is 12 and the length 4. A row of three elements with stride 4 covers 9 floats, so len_ can
    // exceed the element count. An empty view gets length 0.
    const std::uint64_t last = empty ? first : first + 1 + span;
    require(last <= len_, "view range outside the tensor");
    return borrowed(data_ + first, last - first, ndim_, shape, strides_);
}

Tensor Tensor::view(std::initializer_list<Range> ranges) const
{
    return view(std::span<const Range>(ranges.begin(), ranges.size()));
}

} // namespace tessel
