#pragma once

#include "tessel/Tensor.h"

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

namespace tessel {

// Weight matrices that share their column count N, copied once at load into
// the order a one-row product reads them, so that each step streams the
// packed bytes once, front to back.
//
// Layout: the N columns are cut into panels of kPanel (the last one padded
// with zeros to a multiple of 16); panel by panel, block b's K_b rows of
// kPanel values follow one another, block after block. Each panel's partial
// rows therefore lie next to each other, and a panel's accumulators stay in
// registers for the whole of K.
//
// The packing holds the weights in the fewest bytes that give them back
// exactly:
// - bytes, when every column of every block is whole multiples, -127 to
//   127, of one step, its largest magnitude being exactly 127 steps (the
//   step is found again from it): a quarter of the floats' bytes, plus one
//   float step per column;
// - else halves (IEEE binary16), when every weight is exactly one: half the
//   bytes;
// - else floats.
// A half widens to exactly the float it came from, and every kernel sums in
// the same order over any storage, so the halves' products are the floats'
// bit for bit. The bytes' products sum the multiples and scale each column
// by its step once, at the end: the floats' sums within rounding, not bit
// for bit.
//
// Built on a loading thread (allocates); multiply is real-time safe (no
// allocation, no lock) and may run on any thread, concurrently with others.
class PackedRows {
public:
    static constexpr std::uint64_t kPanel = 128;
    static constexpr std::uint64_t kMaxBlocks = 2;

    // A kernel computes, for every block b, y_b[j] = sum_p x_b[p] * w_b[p][j]
    // over the packed layout: x_b holds K_b values, y_b N values (written,
    // never read).
    using Kernel = void (*)(const PackedRows& packed, std::span<const float* const> x, std::span<float* const> y);
    struct Variant {
        const char* name;
        Kernel kernel;
    };

    // Each block is a 2-D [K_b, N] weight read through its strides. Throws
    // Error when there are no blocks, too many, or their column counts differ.
    // Chooses the storage from the values.
    static std::shared_ptr<const PackedRows> pack(std::span<const Tensor* const> blocks);

    // One row through every block with the kernel chosen at start-up.
    void multiply(std::span<const float* const> x, std::span<float* const> y) const;

    // Every kernel this processor can run: the plain one first (sums in
    // increasing p, the order of sgemm_reference), the widest last.
    static std::span<const Variant> variants();

    std::uint64_t columns() const { return n_; }
    std::uint64_t blocks() const { return blocks_; }
    std::uint64_t rows(std::uint64_t block) const { return rows_[block]; }
    std::uint64_t panels() const { return (n_ + kPanel - 1) / kPanel; }
    // Width of panel i (a multiple of 16 for the padded last one).
    std::uint64_t panel_width(std::uint64_t panel) const;
    enum class Storage : std::uint8_t { floats, halves, bytes };
    Storage storage() const { return storage_; }
    // True when the weights are held as halves.
    bool half() const { return storage_ == Storage::halves; }
    // Start of block b inside panel i, in the storage's own type: floats,
    // the halves' bit patterns, or the multiples of the steps.
    const float* panel_block(std::uint64_t panel, std::uint64_t block) const;
    const std::uint16_t* half_panel_block(std::uint64_t panel, std::uint64_t block) const;
    const std::int8_t* byte_panel_block(std::uint64_t panel, std::uint64_t block) const;
    // With bytes: the steps of block b's columns in panel i, one per column
    // of the panel's width (0 in the padding).
    const float* panel_steps(std::uint64_t panel, std::uint64_t block) const;
    // What one product streams: the weights, and the steps with bytes.
    std::uint64_t packed_bytes() const;

    struct Free {
        void operator()(void* p) const;
    };

private:
    // Values before block b of panel i.
    std::uint64_t offset(std::uint64_t panel, std::uint64_t block) const;
    // The panels' widths summed.
    std::uint64_t padded_columns() const;

    std::uint64_t n_ = 0;
    std::uint64_t blocks_ = 0;
    std::uint64_t rows_[kMaxBlocks] = {};
    std::uint64_t total_rows_ = 0;
    std::uint64_t values_ = 0;
    Storage storage_ = Storage::floats;
    std::unique_ptr<void, Free> data_;
    // With bytes: block by block, a step per column of the padded width
    // (the panels' widths summed).
    std::unique_ptr<void, Free> steps_;
};

// The packed weights of a parameter record's layers (a recurrent stack's
// layers, a grouped linear layer's groups), made once for the record and
// shared by every network built from it (all the processors of one model):
// immutable once made, freed with the record. Safe to use from several
// loading threads at once.
class PackedLayers {
public:
    static constexpr std::uint64_t kLayers = 8;

    // The packing of `blocks` for layer `layer` (below kLayers): made by the
    // first call, the same object for every later one. The blocks of a layer
    // must be the same on every call.
    std::shared_ptr<const PackedRows> get(std::uint64_t layer, std::span<const Tensor* const> blocks);

private:
    std::mutex mutex_;
    std::array<std::shared_ptr<const PackedRows>, kLayers> layers_;
};

} // namespace tessel
