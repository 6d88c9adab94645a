#pragma once

// Times one audio callback on its real-time thread. A callback that takes
// half its block's period or more holds up the graph's cycle (on PipeWire
// every node of a cycle must be done within it): whether it was the
// thread's own work or the machine giving the processor to another thread
// meanwhile is told by the thread's own processor time, counted beside the
// slow callbacks.
//
// Threads: made and ended on the callback's thread, around the callback's
// work (a local of the callback). Real-time safe: reads the wall and the
// thread's processor clocks on each side and adds to two counters, nothing
// that allocates, locks or blocks. The counters outlive the timer and have
// this thread as their one writer.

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
        : slow_(slow), onProcessor_(onProcessor), halfPeriodNanos_(double(frames) * 1e9 / sampleRate / 2)
    {
    }
    SlowCallbackTimer(const SlowCallbackTimer&) = delete;
    SlowCallbackTimer& operator=(const SlowCallbackTimer&) = delete;
    ~SlowCallbackTimer()
    {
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
    std::uint64_t wall_ = monotonicRawNanos();
    std::uint64_t processor_ = threadProcessorNanos();
};

} // namespace platform
