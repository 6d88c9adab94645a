/*
 * Carves one aligned buffer into three regions with different lifetimes: bump memory that is
 * handed out zeroed and not returned piece by piece, a stack of slots whose space comes back from
 * the top, and a heap of adjoining blocks that split and merge. Arena::create sizes the buffer and
 * runs each region's init, which must precede any allocation. Stack and heap tensors carry their
 * arena and a slot or block number, the handle that release and free take back. Each allocation
 * pads its start to 64 bytes and counts that padding in its size.
 */
#include "tessel/Arena.h"

#include "tessel/Error.h"

#include <bit>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tessel {

namespace {

// Marks an allocator busy for one operation; finding it busy is re-entrant or
// concurrent use, a programming error.
class BusyGuard {
public:
    explicit BusyGuard(bool& busy) : busy_(busy)
    {
        assert(!busy_ && "arena operation re-entered");
        busy_ = true;
    }
    // Runs during unwinding too, so an arena that threw because it was full can be used again.
    ~BusyGuard() { busy_ = false; }
    BusyGuard(const BusyGuard&) = delete;
    BusyGuard& operator=(const BusyGuard&) = delete;

private:
    bool& busy_;
};

std::uint64_t padding_to_64(std::uintptr_t address)
{
    return align64(address) - address;
}

std::uint64_t element_count_of(std::span<const std::uint64_t> extents)
{
    require(!extents.empty() && extents.size() <= 4, "tensor extents must number 1 to 4");
    std::uint64_t count = 1;
    for (auto e : extents) {
        // Checked at each step, so {2^40, 2^40, 0} is rejected although its product is 0, while
        // {0, 2^40, 2^40} passes with a count of 0.
        require(!__builtin_mul_overflow(count, e, &count), "tensor extents overflow");
    }
    // Keeps 4 * count at or below 2^62, so the callers can add up to 63 bytes of padding without
    // wrapping.
    require(count <= (std::uint64_t{1} << 60), "tensor extents overflow");
    return count;
}

} // namespace

// ---- StackArena ----

void StackArena::init(std::uint8_t* base, std::uint64_t capacity)
{
    *this = StackArena{};
    base_ = base;
    capacity_ = capacity;
}

Tensor StackArena::alloc(std::span<const std::uint64_t> extents)
{
    const std::uint64_t count = element_count_of(extents);
    BusyGuard guard(busy_);
    const std::uint64_t s = top_;
    // A slot freed below top_ is not reused until top_ falls past it, so such gaps count towards
    // this limit.
    if (s >= kMaxStackSlots) {
        throw Error("Stack arena has no free slot: at most 64 tensors are live at once");
    }
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base_) + used_;
    const std::uint64_t pad = padding_to_64(start);
    const std::uint64_t size = pad + 4 * count;
    // used_ never exceeds capacity_, so the subtraction cannot wrap. Nothing has been modified
    // yet, so a throw leaves the arena as it was.
    if (size > capacity_ - used_) {
        throw Error("Stack arena exhausted: " + std::to_string(size) + " bytes requested, " +
                    std::to_string(capacity_ - used_) + " bytes free");
    }
    live_ |= std::uint64_t{1} << s;
    sizes_[s] = size;
    top_ = s + 1;
    used_ += size;
    peak_ = std::max(peak_, used_);
    auto* data = reinterpret_cast<float*>(start + pad);
    return Tensor::from_storage(TensorStorage::Stack, this, static_cast<std::uint8_t>(s), data, extents);
}

Tensor StackArena::alloc(std::initializer_list<std::uint64_t> extents)
{
    return alloc(std::span<const std::uint64_t>(extents.begin(), extents.size()));
}

Tensor StackArena::alloc_2d(std::uint64_t rows, std::uint64_t cols)
{
    return alloc({rows, cols});
}

// Space is reclaimed only down to the highest slot still live, so tensors may be released in any
// order. With slots 0, 1 and 2 live, releasing 1 leaves live_ = 0b101 and new_top = 3, which frees
// nothing; releasing 2 then gives live_ = 0b001 and new_top = 1, which returns the bytes of slots
// 1 and 2 together.
void StackArena::release(std::uint8_t slot) noexcept
{
    BusyGuard guard(busy_);
    if (slot >= kMaxStackSlots) {
        return;
    }
    live_ &= ~(std::uint64_t{1} << slot);
    const std::uint64_t new_top = live_ == 0 ? 0 : 64 - static_cast<std::uint64_t>(std::countl_zero(live_));
    for (std::uint64_t s = new_top; s < top_; ++s) {
        used_ -= sizes_[s];
        sizes_[s] = 0;
    }
    if (new_top < top_) {
        top_ = new_top;
    }
}

// ---- HeapArena ----

void HeapArena::init(std::uint8_t* base, std::uint64_t capacity)
{
    *this = HeapArena{};
    base_ = base;
    capacity_ = capacity;
    blocks_[0] = HeapBlock{capacity, 0, false, 0, false, 0, true};
    // Filled in descending order so that records are popped from 1 upwards. Record 0 sits at the
    // far end, outside spare_count_, because it already describes the whole region.
    for (std::uint64_t i = 0; i < kMaxHeapBlocks; ++i) {
        spare_[i] = static_cast<std::uint8_t>(kMaxHeapBlocks - 1 - i);
    }
    spare_count_ = kMaxHeapBlocks - 1;
    head_ = 0;
}

// Best fit: takes the smallest free block that holds the padding plus the data, the first in
// address order on a tie. The chain covers the region without gaps, so block sizes add up to the
// capacity.
HeapAllocation HeapArena::alloc(std::uint64_t count)
{
    require(count <= (std::uint64_t{1} << 60), "tensor extents overflow");
    const std::uint64_t bytes = 4 * count;
    BusyGuard guard(busy_);
    bool found = false;
    std::uint8_t best = 0;
    std::uint64_t best_size = 0;
    std::uint64_t best_need = 0;
    std::uint8_t i = head_;
    for (std::uint64_t walked = 0; walked < kMaxHeapBlocks; ++walked) {
        const HeapBlock& b = blocks_[i];
        if (b.is_free) {
            const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base_) + b.offset;
            const std::uint64_t need = padding_to_64(start) + bytes;
            if (b.size >= need && (!found || b.size < best_size)) {
                found = true;
                best = i;
                best_size = b.size;
                best_need = need;
            }
        }
        if (!b.has_next) {
            break;
        }
        i = b.next;
    }
    if (!found) {
        throw Error("Failed to allocate " + std::to_string(bytes) + " bytes: memory is too fragmented (" +
                    std::to_string(capacity_ - used_) + " bytes free)");
    }
    HeapBlock& chosen = blocks_[best];
    if (chosen.size > best_need) {
        // Checked before the list is touched, so a throw leaves every block intact.
        if (spare_count_ == 0) {
            throw Error("Heap arena has no free block record: at most 64 blocks exist at once");
        }
        const std::uint8_t r = spare_[--spare_count_];
        // The remainder starts right after the data and is not rounded. In an aligned region, 10
        // floats take 40 bytes and leave a block at offset 40; an allocation there needs 24 bytes
        // of padding first.
        blocks_[r] = HeapBlock{chosen.size - best_need, chosen.offset + best_need, chosen.has_next, chosen.next,
                               true, best, true};
        if (chosen.has_next) {
            blocks_[chosen.next].prev = r;
        }
        chosen.size = best_need;
        chosen.has_next = true;
        chosen.next = r;
    }
    chosen.is_free = false;
    used_ += chosen.size;
    // Measures the furthest end offset rather than the bytes in use, so holes below count: this is
    // the capacity the same sequence of calls would have needed.
    peak_ = std::max(peak_, chosen.offset + chosen.size);
    // Repeats the rounding that best_need allowed for, so the data ends inside the block.
    auto* data = reinterpret_cast<float*>(align64(reinterpret_cast<std::uintptr_t>(base_) + chosen.offset));
    return HeapAllocation{data, count, best};
}

Tensor HeapArena::alloc_tensor(std::span<const std::uint64_t> extents)
{
    const std::uint64_t count = element_count_of(extents);
    const HeapAllocation a = alloc(count);
    return Tensor::from_storage(TensorStorage::Heap, this, a.block, a.data, extents);
}

Tensor HeapArena::alloc_tensor(std::initializer_list<std::uint64_t> extents)
{
    return alloc_tensor(std::span<const std::uint64_t>(extents.begin(), extents.size()));
}

// Expects a block currently handed out, once, since its record may be merged away and reissued by
// a later split. Merging with both neighbours at once means that no two free blocks stay adjacent.
void HeapArena::free(std::uint8_t index) noexcept
{
    BusyGuard guard(busy_);
    if (index >= kMaxHeapBlocks) {
        return;
    }
    HeapBlock& b = blocks_[index];
    b.is_free = true;
    used_ -= b.size;
    if (b.has_next && blocks_[b.next].is_free) {
        const std::uint8_t n = b.next;
        HeapBlock& absorbed = blocks_[n];
        b.size += absorbed.size;
        b.has_next = absorbed.has_next;
        b.next = absorbed.next;
        if (b.has_next) {
            blocks_[b.next].prev = index;
        }
        absorbed = HeapBlock{};
        spare_[spare_count_++] = n;
    }
    // Comes after the merge with the next block, so p takes in both: three 64-byte blocks end as
    // one of 192. Record 0 has no predecessor and is never absorbed, which is why head_ needs no
    // update.
    if (b.has_prev && blocks_[b.prev].is_free) {
        HeapBlock& p = blocks_[b.prev];
        p.size += b.size;
        p.has_next = b.has_next;
        p.next = b.next;
        if (p.has_next) {
            blocks_[p.next].prev = b.prev;
        }
        // Cleared last, because the lines above still read the links and b.prev.
        b = HeapBlock{};
        spare_[spare_count_++] = index;
    }
}

// ---- BumpArena ----

void BumpArena::init(std::uint8_t* base, std::uint64_t capacity)
{
    *this = BumpArena{};
    base_ = base;
    capacity_ = capacity;
}

// There is no matching release; the space comes back only when init runs again.
float* BumpArena::alloc_zeroed(std::uint64_t count)
{
    require(count <= (std::uint64_t{1} << 60), "tensor extents overflow");
    BusyGuard guard(busy_);
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(base_) + used_;
    const std::uint64_t pad = padding_to_64(start);
    const std::uint64_t size = pad + 4 * count;
    if (size > capacity_ - used_) {
        throw Error("Bump arena exhausted: " + std::to_string(size) + " bytes requested, " +
                    std::to_string(capacity_ - used_) + " bytes free");
    }
    used_ += size;
    auto* p = reinterpret_cast<float*>(start + pad);
    std::memset(p, 0, 4 * count);
    return p;
}

// ---- Arena ----

std::unique_ptr<Arena> Arena::create(std::uint64_t bump_size, std::uint64_t stack_size, std::uint64_t heap_size)
{
    // With each size at most 2^48, the rounded offsets and their sum cannot overflow.
    constexpr std::uint64_t kLimit = std::uint64_t{1} << 48;
    require(bump_size <= kLimit && stack_size <= kLimit && heap_size <= kLimit,
            "arena sizes exceed the address space");
    const std::uint64_t stack_offset = align64(bump_size);
    const std::uint64_t heap_offset = stack_offset + align64(stack_size);
    std::uint64_t total = heap_offset + heap_size;
    // A zero-byte request may return null, which would look like a failed allocation below.
    if (total == 0) {
        total = 1;
    }
    std::unique_ptr<Arena> arena(new Arena());
    arena->buffer_size_ = total;
    // The size is rounded up because aligned_alloc expects a multiple of the alignment. Sizes 100,
    // 10 and 50 put the stack at 128 and the heap at 192, for a total of 242 and 256 bytes
    // allocated.
    arena->buffer_ = static_cast<std::uint8_t*>(std::aligned_alloc(kArenaAlignment, align64(total)));
    if (arena->buffer_ == nullptr) {
        throw std::bad_alloc();
    }
    // Stack and heap memory is zero only on first use; their alloc methods do not clear what
    // earlier tensors left.
    std::memset(arena->buffer_, 0, align64(total));
    arena->bump.init(arena->buffer_, bump_size);
    arena->stack.init(arena->buffer_ + stack_offset, stack_size);
    arena->heap.init(arena->buffer_ + heap_offset, heap_size);
    return arena;
}

// Tensors point into this buffer and at its arenas, so they must not outlive it.
Arena::~Arena()
{
    std::free(buffer_);
}

} // namespace tessel
