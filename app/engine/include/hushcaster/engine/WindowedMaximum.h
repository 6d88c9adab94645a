#pragma once

#include <algorithm>
#include <climits>
#include <cstdint>

namespace hushcaster {

// The greatest value seen over a sliding span of some axis (host time,
// frames): the values of the last `span` to 2 × `span` count, older ones are
// forgotten. Two buckets, no allocation: real-time safe; one writer.
class WindowedMaximum {
public:
    static constexpr std::int64_t kEmpty = INT64_MIN;

    explicit WindowedMaximum(std::int64_t span) noexcept : span_(span) { }

    void reset() noexcept
    {
        previous_ = kEmpty;
        current_ = kEmpty;
        started_ = false;
    }

    // `at` never goes back along the axis (a value that does starts a new
    // bucket).
    void add(std::int64_t value, std::int64_t at) noexcept
    {
        if (!started_ || at < bucketStart_ || at - bucketStart_ >= span_) {
            // A bucket older than a span is forgotten whole when the gap
            // exceeds two spans.
            previous_ = started_ && at >= bucketStart_ && at - bucketStart_ < 2 * span_ ? current_ : kEmpty;
            current_ = kEmpty;
            bucketStart_ = at;
            started_ = true;
        }
        current_ = std::max(current_, value);
    }

    // kEmpty before the first value.
    std::int64_t value() const noexcept { return std::max(previous_, current_); }

private:
    std::int64_t span_;
    std::int64_t previous_ = kEmpty;
    std::int64_t current_ = kEmpty;
    std::int64_t bucketStart_ = 0;
    bool started_ = false;
};

} // namespace hushcaster
