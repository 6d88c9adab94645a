#pragma once

// The 30-second metrics line and its level, as pure functions of one
// since-flush snapshot of the engine.

#include "hushcaster/engine/PipelineEngine.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace hushcaster {

struct MetricsFlushConstants {
    static constexpr std::int64_t kStuckSilenceMinInputFrames = 24000; // 0.5 s at 48 kHz
    static constexpr float kStuckSilencePeak = 0.00025f; // about -72 dBFS
    static constexpr int kStuckFlushesBeforeFallback = 2;
    static constexpr double kSecondsBetweenRecoveries = 300;
    static constexpr std::uint64_t kCriticalProcessNanos = 5'000'000; // 5 ms per suppressor call
};

// What a metrics line's window was, its first word. The periodic flush
// every 30 s; the voice-processing probe, whose flush empties a 3-s window
// the next periodic line no longer holds; the seconds since the previous
// line when the engine parks (parking clears its counters); and an
// engine's last seconds, flushed when it retires (since its previous
// line). Together the lines account for everything an engine counted.
inline constexpr std::string_view kPeriodicMetrics = "audio-30s";
inline constexpr std::string_view kProbeMetrics = "audio-probe";
inline constexpr std::string_view kParkedMetrics = "audio-parked";
inline constexpr std::string_view kFinalMetrics = "audio-final";

// "audio-30s in=… out=… underrun=…(…%) … sdk_max=…µs", `window` first.
std::string metricsFlushLine(const PipelineEngine::MetricsSnapshot& s, std::string_view window);

// Critical when the ring under- or overran, a suppressor call took more than
// 5 ms, or the window looked like stuck silence.
bool metricsFlushIsCritical(const PipelineEngine::MetricsSnapshot& s, bool stuck);

// The whole path's latency and its parts, in samples at the engine's rate:
// "path latency 70.00 ms (3360 samples at 48000 Hz): microphone 0 + engine
// 1440 + suppressor 1440 + output buffer 480 + output device 0"
std::string pathLatencyLine(const AudioEngine::PathLatency& latency);

} // namespace hushcaster
