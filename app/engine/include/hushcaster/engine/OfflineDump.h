#pragma once

#include "platform/foundation/Environment.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace hushcaster {

// A developer's recording of channel 0 just before ("pre") and just after
// ("post") the suppressor, kept in memory and written to files when the
// engine is torn down. Switched on by the environment:
//   "HUSHCASTER_DIAGNOSTIC_DUMP"          directory (non-empty enables)
//   "HUSHCASTER_DIAGNOSTIC_DUMP_SECONDS"  length, default 120, at least 1,
//                                         at most kMaximumSeconds
// Files: "pre.f32", "post.f32" (raw little-endian float32, mono) and
// "meta.txt".
//
// Threads: the taps run on the input render thread only and are real-time
// safe; both buffers are allocated in full at creation. flush() runs only
// once the input side is quiesced.
class OfflineDump {
public:
    static constexpr double kDefaultSeconds = 120;
    // A longer recording would cost memory without bound (two float buffers
    // of seconds × rate samples); ten minutes is 230 MB at 48 kHz.
    static constexpr double kMaximumSeconds = 600;

    OfflineDump(std::filesystem::path dir, double sampleRate, std::int64_t capacity);

    // A new dump when the environment asks for one, else null. Also null
    // when the buffers cannot be allocated.
    static std::unique_ptr<OfflineDump> fromEnvironment(double sampleRate, const platform::Environment& env);
    // The recording length the environment asks for, in seconds.
    static double secondsFromEnvironment(const platform::Environment& env);

    const std::filesystem::path& dir() const { return dir_; }
    double sampleRate() const { return sampleRate_; }
    std::int64_t capacity() const { return capacity_; }
    std::int64_t idx() const { return idx_; }
    const float* pre() const { return pre_.get(); }
    const float* post() const { return post_.get(); }

    // Real-time taps for one suppressor call of n frames; a call that does
    // not fit entirely is not recorded.
    void tapPre(const float* plane0, std::int64_t n) noexcept;
    void tapPost(const float* plane0, std::int64_t n) noexcept;

    // Writes the three files into dir (created as needed). Empty when all
    // three were written, else what failed; a failure may leave files
    // missing or stale.
    std::string flush() const;

private:
    std::filesystem::path dir_;
    double sampleRate_;
    std::int64_t capacity_;
    std::unique_ptr<float[]> pre_;
    std::unique_ptr<float[]> post_;
    std::int64_t idx_ = 0;
};

} // namespace hushcaster
