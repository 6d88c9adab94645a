/*
 * Checks the stack, heap and bump allocators that share one arena buffer, along with tensor views,
 * by comparing addresses, byte counts and errors with exact expected values. Sizes given to
 * Arena::create are bytes, in the order bump, stack, heap, while allocations are sized in 4-byte
 * floats. Tensors are declared after their arena, so they are destroyed before it and can still
 * hand back their slots.
 */
#include "tessel/Arena.h"
#include "tessel/Error.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace tessel {
namespace {

bool aligned64(const float* p) { return reinterpret_cast<std::uintptr_t>(p) % 64 == 0; }

TEST(ArenaTest, RegionsSitAtAlignedOffsetsOfOneZeroedBuffer)
{
    auto arena = Arena::create(100, 10, 256);
    // 100 and 10 bytes round up to 128 and 64, so the regions start at offsets 0, 128 and 192.
    EXPECT_EQ(arena->buffer_size(), 128u + 64u + 256u);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(arena->buffer()) % 64, 0u);
    float* bump = arena->bump.alloc_zeroed(4);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(bump), arena->buffer());
    Tensor s = arena->stack.alloc({2});
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(s.data()), arena->buffer() + 128);
    Tensor h = arena->heap.alloc_tensor({3});
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(h.data()), arena->buffer() + 192);
    EXPECT_EQ(Arena::create(0, 0, 0)->buffer_size(), 1u);
}

TEST(StackArenaTest, ReleaseBelowTopOnlyClearsItsBitUntilEverythingAboveGoes)
{
    auto arena = Arena::create(0, 4096, 0);
    StackArena& st = arena->stack;
    Tensor a = st.alloc({3});
    Tensor b = st.alloc({5});
    Tensor c = st.alloc({7});
    EXPECT_TRUE(aligned64(a.data()) && aligned64(b.data()) && aligned64(c.data()));
    // b starts on the first boundary after a's last element; its size includes the padding.
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(b.data()) - reinterpret_cast<std::uint8_t*>(a.data()), 64);
    EXPECT_EQ(st.slot_size(0), 12u);
    EXPECT_EQ(st.slot_size(1), 52u + 20u);
    // a ends at 12, b occupies 64 to 84 and c 128 to 156, so used3 is 156.
    const std::uint64_t used3 = st.used();
    // b lies below the top, so its bytes stay counted until c goes; then both slots are popped and
    // usage falls to a's 12 bytes.
    b.drop();
    EXPECT_EQ(st.top(), 3u);
    EXPECT_EQ(st.used(), used3);
    c.drop();
    EXPECT_EQ(st.top(), 1u);
    EXPECT_EQ(st.used(), 12u);
    a.drop();
    EXPECT_EQ(st.top(), 0u);
    EXPECT_EQ(st.used(), 0u);
    EXPECT_EQ(st.peak(), used3);
    st.release(0); // a second release changes nothing
    EXPECT_EQ(st.top(), 0u);
    EXPECT_EQ(st.used(), 0u);
}

TEST(StackArenaTest, RefusesToPassItsRegionOrSixtyFourSlotsAndStaysUsable)
{
    auto arena = Arena::create(0, 320, 64);
    StackArena& st = arena->stack;
    Tensor a = st.alloc({40});
    // The second slot would start at the next boundary, 192, and end at 352, beyond the 320-byte
    // region. The failed call must leave top and used unchanged, so the 32-byte b still fits at
    // 192.
    EXPECT_THROW(st.alloc({40}), Error); // 96 padding + 160 > 160 free
    EXPECT_EQ(st.top(), 1u);
    EXPECT_EQ(st.used(), 160u);
    Tensor b = st.alloc({8});
    EXPECT_EQ(st.top(), 2u);
    a.drop();
    b.drop();

    // One-float slots start 64 bytes apart, so the 64th begins at 4032 and still fits.
    auto big = Arena::create(0, 64 * 64, 0);
    std::vector<Tensor> held;
    for (int i = 0; i < 64; ++i) {
        held.push_back(big->stack.alloc({1}));
    }
    EXPECT_THROW(big->stack.alloc({1}), Error);
    // The order in which the vector destroys its tensors does not matter, because a slot released
    // early is reclaimed once everything above it has gone.
    held.clear();
    EXPECT_EQ(big->stack.used(), 0u);
}

TEST(HeapArenaTest, BestFitTakesTheSmallestFittingBlockAndSplitsTheRest)
{
    auto arena = Arena::create(0, 0, 64 * 10);
    HeapArena& heap = arena->heap;
    Tensor big = heap.alloc_tensor({64});     // 256 bytes at 0
    Tensor sep1 = heap.alloc_tensor({16});    // 64 at 256
    Tensor small = heap.alloc_tensor({32});   // 128 at 320
    Tensor sep2 = heap.alloc_tensor({16});    // 64 at 448
    EXPECT_EQ(heap.block(0).size, 256u);
    // The separators stay allocated, so the two freed blocks cannot merge with their neighbours.
    big.drop();
    small.drop();
    EXPECT_EQ(heap.used(), 128u);
    // Free blocks are now 256 bytes at 0, 128 at 320 and 128 at 512; the two smallest tie and the
    // lower offset wins.
    Tensor t = heap.alloc_tensor({25}); // 100 bytes: the 128-byte block, 28 split off
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(t.data()) - arena->buffer(), 320);
    const HeapBlock& chosen = heap.block(2);
    EXPECT_EQ(chosen.size, 100u);
    ASSERT_TRUE(chosen.has_next);
    EXPECT_EQ(heap.block(chosen.next).size, 28u);
    EXPECT_TRUE(heap.block(chosen.next).is_free);
    t.drop();
    sep1.drop();
    sep2.drop();
    // Everything free again: one block 0 of the whole region, peak kept.
    EXPECT_EQ(heap.used(), 0u);
    EXPECT_EQ(heap.block(heap.head()).size, 640u);
    EXPECT_FALSE(heap.block(heap.head()).has_next);
    EXPECT_EQ(heap.spare_count(), 63u);
    // The peak is 256 + 64 + 128 + 64, reached before the first drop.
    EXPECT_EQ(heap.peak(), 512u);
}

TEST(HeapArenaTest, EqualSizesGoToTheLowerOffsetAndExactFitsTakeNoSpare)
{
    auto arena = Arena::create(0, 0, 64 * 4);
    HeapArena& heap = arena->heap;
    Tensor a = heap.alloc_tensor({16});
    Tensor b = heap.alloc_tensor({16});
    Tensor c = heap.alloc_tensor({16});
    Tensor d = heap.alloc_tensor({16}); // exact fit of the remaining 64 bytes
    // The first three allocations each split off a remainder, leaving four of the 64 block records
    // in use.
    const std::uint8_t spares = heap.spare_count();
    EXPECT_EQ(spares, 60u);
    a.drop();
    c.drop();
    Tensor e = heap.alloc_tensor({16});
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(e.data()), arena->buffer());
    EXPECT_EQ(heap.spare_count(), spares);
    e.drop();
    // a, b and c merge into 192 bytes, while d still holds the last 64.
    b.drop(); // neighbours on both sides free: one block, two records back
    EXPECT_EQ(heap.spare_count(), spares + 2);
    EXPECT_EQ(heap.block(heap.head()).size, 192u);
    d.drop();
}

TEST(HeapArenaTest, FragmentationFailureNamesRequestedAndFreeBytes)
{
    auto arena = Arena::create(0, 0, 64 * 4);
    HeapArena& heap = arena->heap;
    Tensor a = heap.alloc_tensor({16});
    Tensor b = heap.alloc_tensor({16});
    Tensor c = heap.alloc_tensor({16});
    Tensor d = heap.alloc_tensor({16});
    a.drop();
    c.drop();
    try {
        // 20 floats need 80 bytes, but the 128 free bytes are two 64-byte blocks with b between
        // them.
        heap.alloc(20);
        FAIL() << "expected a fragmentation failure";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Failed to allocate 80 bytes: memory is too fragmented (128 bytes free)");
    }
    EXPECT_THROW(heap.alloc(1000), Error);
}

TEST(BumpArenaTest, ZeroedAlignedAndBoundedByItsRegion)
{
    auto arena = Arena::create(128, 0, 0);
    float* p = arena->bump.alloc_zeroed(3);
    p[0] = 5.0f;
    float* q = arena->bump.alloc_zeroed(16);
    EXPECT_EQ(reinterpret_cast<std::uint8_t*>(q) - reinterpret_cast<std::uint8_t*>(p), 64);
    EXPECT_EQ(q[0], 0.0f);
    EXPECT_EQ(arena->bump.used(), 128u);
    // p takes 12 bytes, then q starts at 64 and fills the region up to 128.
    EXPECT_THROW(arena->bump.alloc_zeroed(1), Error);
}

TEST(TensorTest, ViewsKeepSourceStridesAndDropOfBorrowedTouchesNoArena)
{
    float data[12];
    for (int i = 0; i < 12; ++i) {
        data[i] = static_cast<float>(i);
    }
    Tensor m = Tensor::borrowed(data, {3, 4});
    Tensor whole = m.view({{0, kEnd}, {0, kEnd}});
    EXPECT_EQ(whole.len(), 12u);
    EXPECT_TRUE(whole.is_contiguous());
    // -1 selects row 2, so column 2 is element 2 * 4 + 2 = 10.
    Tensor last = m.view({{-1, kEnd}, {0, kEnd}});
    EXPECT_EQ(last.at({0, 2}), 10.0f);
    EXPECT_EQ(last.len(), 4u);
    // A transposed view: one of its rows is not contiguous.
    Tensor t = Tensor::borrowed(data, 12, 2, {1, 1, 4, 3}, {12, 12, 1, 4});
    // Row 1 starts at element 1 and steps by 4, reading 1, 5 and 9.
    Tensor row = t.view({{1, 2}, {0, kEnd}});
    EXPECT_FALSE(row.is_contiguous());
    EXPECT_EQ(row.at({0, 2}), 9.0f);
    EXPECT_THROW(m.view({{0, 4}, {0, kEnd}}), Error);

    auto arena = Arena::create(0, 256, 0);
    Tensor s = arena->stack.alloc({4});
    Tensor alias = s.borrow();
    // s still owns the slot, so the stack top must stay at 1.
    alias.drop();
    EXPECT_EQ(arena->stack.top(), 1u);
    Tensor empty_owned = Tensor::owned({0});
    empty_owned.drop();
}

} // namespace
} // namespace tessel
