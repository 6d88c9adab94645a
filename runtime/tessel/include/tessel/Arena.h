#pragma once

#include "tessel/Tensor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace tessel {

inline constexpr std::uint64_t kArenaAlignment = 64;
inline constexpr std::uint64_t kMaxStackSlots = 64;
inline constexpr std::uint64_t kMaxHeapBlocks = 64;

constexpr std::uint64_t align64(std::uint64_t x) { return (x + 63) & ~std::uint64_t{63}; }

// Last-in-first-out allocator over one region. Releasing a slot below the top
// only clears its live bit; its bytes come back once every slot above it has
// been released too. Every allocation starts on a 64-byte boundary.
class StackArena {
public:
    void init(std::uint8_t* base, std::uint64_t capacity);

    // A contiguous Stack tensor of 1 to 4 extents. Throws Error, before
    // touching memory, when the region or the 64 slots would be exceeded.
    Tensor alloc(std::span<const std::uint64_t> extents);
    Tensor alloc(std::initializer_list<std::uint64_t> extents);
    Tensor alloc_2d(std::uint64_t rows, std::uint64_t cols);
    // Gives a slot back (called by Tensor::drop).
    void release(std::uint8_t slot) noexcept;

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t top() const { return top_; }
    std::uint64_t used() const { return used_; }
    std::uint64_t live() const { return live_; }
    std::uint64_t peak() const { return peak_; }
    std::uint64_t slot_size(std::uint64_t s) const { return sizes_[s]; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    bool busy_ = false;
    std::array<std::uint64_t, kMaxStackSlots> sizes_{};
    std::uint64_t top_ = 0;
    std::uint64_t used_ = 0;
    std::uint64_t live_ = 0;
    std::uint64_t peak_ = 0;
};

struct HeapBlock {
    std::uint64_t size = 0;
    std::uint64_t offset = 0;
    bool has_next = false;
    std::uint8_t next = 0;
    bool has_prev = false;
    std::uint8_t prev = 0;
    bool is_free = false;
};

struct HeapAllocation {
    float* data;
    std::uint64_t count;
    std::uint8_t block;
};

// Best-fit allocator with split and merge over one region; at most 64 blocks.
class HeapArena {
public:
    void init(std::uint8_t* base, std::uint64_t capacity);

    // count f32 elements, 64-byte aligned. Throws Error with "Failed to
    // allocate {} bytes: memory is too fragmented ({} bytes free)" when no
    // free block fits, or when a split would need a 65th block record.
    HeapAllocation alloc(std::uint64_t count);
    // A contiguous Heap tensor of 1 to 4 extents.
    Tensor alloc_tensor(std::span<const std::uint64_t> extents);
    Tensor alloc_tensor(std::initializer_list<std::uint64_t> extents);
    // Gives a block back (called by Tensor::drop).
    void free(std::uint8_t block) noexcept;

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t used() const { return used_; }
    std::uint64_t peak() const { return peak_; }
    std::uint8_t head() const { return head_; }
    std::uint8_t spare_count() const { return spare_count_; }
    const HeapBlock& block(std::uint8_t i) const { return blocks_[i]; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    bool busy_ = false;
    std::array<HeapBlock, kMaxHeapBlocks> blocks_{};
    std::uint64_t used_ = 0;
    std::uint64_t peak_ = 0;
    std::array<std::uint8_t, kMaxHeapBlocks> spare_{};
    std::uint8_t spare_count_ = 0;
    std::uint8_t head_ = 0;
};

// Zero-filled allocations that live as long as the arena (recurrent states).
class BumpArena {
public:
    void init(std::uint8_t* base, std::uint64_t capacity);
    // count zeroed f32, 64-byte aligned. Throws Error when the region is full.
    float* alloc_zeroed(std::uint64_t count);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t used() const { return used_; }

private:
    std::uint8_t* base_ = nullptr;
    std::uint64_t capacity_ = 0;
    bool busy_ = false;
    std::uint64_t used_ = 0;
};

// The three allocators over one 64-byte-aligned zeroed buffer of
// align64(S1) + align64(S2) + S3 bytes (at least 1): bump at offset 0, stack at
// align64(S1), heap at align64(S1) + align64(S2). Owns the buffer. Built once
// per model runner, before audio flows; every tensor taken from it must be
// dropped before it is destroyed. Not movable: tensors point at it.
class Arena {
public:
    // Throws Error when the sizes overflow the address space.
    static std::unique_ptr<Arena> create(std::uint64_t bump_size, std::uint64_t stack_size,
                                         std::uint64_t heap_size);
    ~Arena();
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;

    BumpArena bump;
    StackArena stack;
    HeapArena heap;

    std::uint8_t* buffer() const { return buffer_; }
    std::uint64_t buffer_size() const { return buffer_size_; }

private:
    Arena() = default;
    std::uint8_t* buffer_ = nullptr;
    std::uint64_t buffer_size_ = 0;
};

} // namespace tessel
