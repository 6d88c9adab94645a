#pragma once

// Times one audio callback on its real-time thread. A callback that takes
// half its block's period or more holds up the graph's cycle (on PipeWire
// every node of a cycle must be done within it): whether it was the
// thread's own work or the machine giving the processor to another thread
// meanwhile is told by the thread's own processor time, counted beside the
// slow callbacks.
//
// The thread's processor clock is a system call (no fast path like the wall
// clock's: about 1.5 us on a virtual machine, more than the rest of a
// cycle's bookkeeping), so a timer made inside another on the same thread
// (the engine's callback inside the PipeWire stream's cycle) takes the
// outer timer's reading for its start: what it counts as its own then
// includes the few microseconds of the outer's work before it. The end is
// read only for a slow callback.
//
// Threads: made and ended on the callback's thread, around the callback's
// work (a local of the callback), inner timers ended before outer ones.
// Real-time safe: reads the wall clock on each side and the thread's
// processor clock at most once on each, keeps the innermost timer of the
// thread in a thread-local pointer and adds to two counters, nothing that
// allocates, locks or blocks. The counters outlive the timer and have this
// thread as their one writer.

#include "platform/audio/RTCounter.h"

#include <cstdint>
#include <ctime>

namespace platform {

// Nanoseconds of the monotonic clock no time adjustment slews.
inline std::uint64_t monotonicRawNanos() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC_RAW, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

// Nanoseconds the calling thread has run on a processor.
inline std::uint64_t threadProcessorNanos() noexcept
{
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::uint64_t(ts.tv_sec) * 1'000'000'000ull + std::uint64_t(ts.tv_nsec);
}

class SlowCallbackTimer {
public:
    // frames at sampleRate: the callback's block; a block of no time
    // (either 0) counts nothing.
    SlowCallbackTimer(RTCounter<std::int64_t>& slow, RTCounter<std::int64_t>& onProcessor, std::uint32_t frames,
        double sampleRate) noexcept
        : slow_(slow)
        , onProcessor_(onProcessor)
        , halfPeriodNanos_(double(frames) * 1e9 / sampleRate / 2)
        , outer_(innermost_)
        , processor_(outer_ != nullptr ? outer_->processor_ : threadProcessorNanos())
    {
        innermost_ = this;
    }
    SlowCallbackTimer(const SlowCallbackTimer&) = delete;
    SlowCallbackTimer& operator=(const SlowCallbackTimer&) = delete;
    ~SlowCallbackTimer()
    {
        innermost_ = outer_;
        if (!(halfPeriodNanos_ > 0) || double(monotonicRawNanos() - wall_) < halfPeriodNanos_)
            return;
        slow_.add(1);
        if (double(threadProcessorNanos() - processor_) >= halfPeriodNanos_)
            onProcessor_.add(1);
    }

private:
    RTCounter<std::int64_t>& slow_;
    RTCounter<std::int64_t>& onProcessor_;
    double halfPeriodNanos_;
    const SlowCallbackTimer* outer_; // the timer this one runs inside, if any
    std::uint64_t processor_;
    std::uint64_t wall_ = monotonicRawNanos();

    static inline thread_local const SlowCallbackTimer* innermost_ = nullptr;
};

} // namespace platform
