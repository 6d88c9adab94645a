/*
 * Puts engine measurements into words for the log. One function formats a window of stream
 * counters, one splits the path latency into its stages, and one tells whether a snapshot counts
 * as critical. They keep no state, and text too long for its fixed buffer is cut, not overrun.
 */
#include "hushcaster/controller/MetricsFlush.h"

#include <algorithm>
#include <cstdio>

namespace hushcaster {
namespace {

double percent(std::int64_t part, std::int64_t whole)
{
    // An empty window has no frames, so a zero whole gives 0 instead of a division by zero. 48 of
    // 4800 frames gives 1.00.
    return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole) * 100.0;
}

unsigned long long count(std::int64_t value)
{
    // The %llu conversions need exactly this type in a variable argument list.
    return static_cast<unsigned long long>(value);
}

} // namespace

std::string metricsFlushLine(const PipelineEngine::MetricsSnapshot& s, std::string_view window)
{
    char line[512];
    // Underruns and cushion skips are shares of the output frames, overruns of the input frames.
    // The window name need not end in a null, so its length is passed along, at most 32 bytes.
    // Times are divided from nanoseconds to microseconds: 2500 prints as 2.5.
    const int n = std::snprintf(line, sizeof line,
        "%.*s in=%llu out=%llu underrun=%llu(%.2f%%) overrun=%llu(%.2f%%) cushion=%llu(%.2f%%) drift_drop=%llu "
        "drift_repeat=%llu warmup_discard=%llu concealed=%llu let_go=%llu peak=%.4f rawPeak=%.4f outPeak=%.4f sdk_calls=%llu sdk_avg=%.1f\u00b5s sdk_max=%.1f\u00b5s "
        "slow_in=%llu(own %llu) slow_out=%llu(own %llu)",
        int(std::min<std::size_t>(window.size(), 32)), window.data(), count(s.inputFrames), count(s.outputFrames),
        count(s.ringUnderrunFrames),
        percent(s.ringUnderrunFrames, s.outputFrames), count(s.ringOverrunFrames),
        percent(s.ringOverrunFrames, s.inputFrames), count(s.cushionSkipFrames),
        percent(s.cushionSkipFrames, s.outputFrames), count(s.driftDropFrames), count(s.driftRepeatFrames),
        count(s.warmUpDiscardFrames), count(s.concealedFrames), count(s.letGoFrames),
        static_cast<double>(s.inputPeak), static_cast<double>(s.rawInputPeak), static_cast<double>(s.outputPeak),
        count(s.processCallCount), static_cast<double>(s.avgProcessNanos) / 1000.0,
        static_cast<double>(s.maxProcessNanos) / 1000.0, count(s.slowInputCallbacks),
        count(s.slowInputCallbacksOnProcessor), count(s.slowOutputCallbacks), count(s.slowOutputCallbacksOnProcessor));
    // snprintf returns the length the whole text would have had, so it is capped at the 511
    // characters that fit; an error gives an empty string.
    return std::string(line, n > 0 ? std::min<std::size_t>(n, sizeof line - 1) : 0);
}

bool metricsFlushIsCritical(const PipelineEngine::MetricsSnapshot& s, bool stuck)
{
    // A single lost frame is enough, while the processing time has to exceed its limit, not just
    // reach it.
    return s.ringUnderrunFrames > 0 || s.ringOverrunFrames > 0
        || s.maxProcessNanos > MetricsFlushConstants::kCriticalProcessNanos || stuck;
}

std::string pathLatencyLine(const AudioEngine::PathLatency& latency)
{
    char line[256];
    // Frames over rate give seconds: 480 samples at 48000 Hz print as 10.00 ms. A rate of zero
    // prints 0.00.
    const int n = std::snprintf(line, sizeof line,
        "path latency %.2f ms (%lld samples at %.0f Hz): microphone %lld + engine %lld + suppressor %lld + output buffer "
        "%lld + output device %lld",
        latency.sampleRate > 0 ? double(latency.total()) / latency.sampleRate * 1000 : 0.0,
        static_cast<long long>(latency.total()), latency.sampleRate,
        static_cast<long long>(latency.inputDeviceFrames), static_cast<long long>(latency.heldFrames),
        static_cast<long long>(latency.suppressorFrames), static_cast<long long>(latency.outputBufferFrames),
        static_cast<long long>(latency.outputDeviceFrames));
    return std::string(line, std::size_t(std::clamp(n, 0, int(sizeof line) - 1)));
}

} // namespace hushcaster
