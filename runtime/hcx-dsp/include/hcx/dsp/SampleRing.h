#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace hcx {

// One channel's FIFO of samples with a fixed capacity C >= 1. Read and write
// positions run modulo 2C, so a full ring (C samples held) and an empty one
// are told apart without a flag; position p addresses storage index p mod C.
// Every copy is at most two contiguous runs.
// Threads: one thread at a time, no atomics. RT safe after construction.
class SampleRing {
public:
    // Allocates; throws std::invalid_argument for a capacity of 0.
    explicit SampleRing(std::uint64_t capacity);

    std::uint64_t capacity() const { return capacity_; }
    std::uint64_t len() const { return (write_ + 2 * capacity_ - read_) % (2 * capacity_); }
    std::uint64_t free() const { return capacity_ - len(); }

    // Writes min(n, free()) samples taken from source[0], source[stride], ...
    // (stride 0 repeats source[0]). Returns whether all n fitted.
    bool push(const float* source, std::uint64_t n, std::size_t stride = 1);
    // Moves min(n, len()) samples to destination[0], destination[stride], ...
    // and leaves the remaining destination slots untouched. Returns whether
    // the ring held at least n samples.
    bool pop(float* destination, std::uint64_t n, std::size_t stride = 1);
    // Discards every stored sample.
    void clear() { read_ = write_; }

private:
    std::uint64_t read_ = 0;
    std::uint64_t write_ = 0;
    std::vector<float> data_;
    std::uint64_t capacity_;
};

} // namespace hcx
