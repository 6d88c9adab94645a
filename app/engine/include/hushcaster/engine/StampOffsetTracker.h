#pragma once

#include "hushcaster/engine/WindowedMaximum.h"

#include <cstdint>

namespace hushcaster {

// Learns how far one side's callbacks run from their time stamps when they
// run on time: the least (now − stamp) of the last seconds. An input stamp
// (a buffer's capture time) lies before its callback, an output stamp (its
// play time) after it; how far depends on the server (its buffer, its
// safety offset, the quantum) and changes with it, so what is learned is
// forgotten:
//  - over a sliding window (kWindowNanos to twice that), so that what a
//    server did long ago counts no more;
//  - at once when the callbacks' frames change by more than a converter's
//    rounding (the buffer or the graph's quantum changed) or a stamp lies
//    more than a block from where the previous stamps say it should (the
//    server's timeline jumped: a lost cycle, a paused device, a restart);
//  - when kOutlierRun stamps in a row miss that place by more than
//    kToleranceNanos (the timeline moved by less than a block).
// A single stamp that misses its place by more than kToleranceNanos (but
// less than a block) is an outlier: it teaches nothing, and the place the
// others give stands in for it.
//
// One thread (the side's real-time thread) calls observe(); no allocation,
// no lock.
class StampOffsetTracker {
public:
    // Long against a busy stretch: while every callback of a window runs
    // late, the offset learned would take that lateness for the server's
    // own and the latency reported would miss it. A server that changes
    // its timeline shows it by a jump or a new buffer, and learning starts
    // again at once.
    static constexpr std::int64_t kWindowNanos = 30'000'000'000;
    static constexpr std::int64_t kToleranceNanos = 1'000'000;
    static constexpr int kOutlierRun = 4;

    enum class Verdict {
        learned, // on the timeline; the offset takes it in
        outlier, // off the timeline; stampNanos is where it should have been
        restarted, // learning started again from this stamp
    };
    struct Observation {
        Verdict verdict;
        // The stamp to go by: the callback's own, or for an outlier the
        // place the timeline gives.
        std::int64_t stampNanos;
        // The callbacks' frames changed (the buffer or the quantum).
        bool resized;
    };

    // Forget everything (the engine's reset boundary).
    void reset() noexcept;

    // One callback of `frames` frames at `rate` Hz, stamped `stampNanos`,
    // running at `nowNanos` (both host nanoseconds).
    Observation observe(std::int64_t stampNanos, std::int64_t nowNanos, std::int64_t frames, double rate) noexcept;

    // The learned offset (ns, now − stamp of a callback on time); valid once
    // anything was observed.
    std::int64_t offsetNanos() const noexcept { return -window_.value(); }
    bool known() const noexcept { return window_.value() != WindowedMaximum::kEmpty; }
    // Where the next callback's stamp belongs on the timeline (host ns), the
    // frames since the last stamp on it at `rate` Hz; valid once known().
    std::int64_t expectedNanos(double rate) const noexcept;
    // The side let `frames` frames go by without a callback (a cycle it
    // missed): the next stamp lies that much further on (negative: that much
    // back, after a stamp that read the next cycle's clock).
    void skip(std::int64_t frames) noexcept { framesSinceLast_ += frames; }

private:
    void restart(std::int64_t stampNanos, std::int64_t offset, std::int64_t frames) noexcept;

    WindowedMaximum window_{kWindowNanos}; // of −(now − stamp), along stamp time
    std::int64_t lastStampNanos_ = 0; // of the last stamp on the timeline
    std::int64_t framesSinceLast_ = 0; // frames from its first frame to the next callback's
    std::int64_t lastFrames_ = 0;
    int outlierRun_ = 0;
};

} // namespace hushcaster
