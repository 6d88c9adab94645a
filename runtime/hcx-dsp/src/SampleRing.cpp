/*
 * Keeps up to capacity_ floats in a circular buffer, with a stride so that one channel of
 * interleaved audio can be moved directly. push() and pop() first clamp the request to what fits
 * or is held, then copy in at most two pieces, split where the storage wraps.
 */
#include "hcx/dsp/SampleRing.h"

#include <algorithm>
#include <stdexcept>

namespace hcx {
namespace {

void copy_in(float* to, const float* from, std::uint64_t count, std::size_t stride)
{
    if (stride == 1) {
        std::copy_n(from, count, to);
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i)
        to[i] = from[i * stride];
}

void copy_out(float* to, const float* from, std::uint64_t count, std::size_t stride)
{
    if (stride == 1) {
        std::copy_n(from, count, to);
        return;
    }
    for (std::uint64_t i = 0; i < count; ++i)
        to[i * stride] = from[i];
}

} // namespace

SampleRing::SampleRing(std::uint64_t capacity)
    : capacity_(capacity)
{
    if (capacity == 0)
        throw std::invalid_argument("ring capacity must be at least 1");
    data_.assign(capacity, 0.0f);
}

bool SampleRing::push(const float* source, std::uint64_t n, std::size_t stride)
{
    const std::uint64_t count = std::min(n, free());
    const std::uint64_t start = write_ % capacity_;
    const std::uint64_t first = std::min(count, capacity_ - start);
    copy_in(data_.data() + start, source, first, stride);
    copy_in(data_.data(), source + first * stride, count - first, stride);
    // Positions wrap at twice the capacity so that full and empty differ: with capacity 4, write_
    // 4 and read_ 0 share slot 0 yet lie 4 apart.
    write_ = (write_ + count) % (2 * capacity_);
    return count == n;
}

bool SampleRing::pop(float* destination, std::uint64_t n, std::size_t stride)
{
    const std::uint64_t held = len();
    const std::uint64_t count = std::min(n, held);
    const std::uint64_t start = read_ % capacity_;
    const std::uint64_t first = std::min(count, capacity_ - start);
    copy_out(destination, data_.data() + start, first, stride);
    copy_out(destination + first * stride, data_.data(), count - first, stride);
    read_ = (read_ + count) % (2 * capacity_);
    // On a short ring the held samples are still delivered, and the rest of destination is left
    // untouched.
    return held >= n;
}

} // namespace hcx
