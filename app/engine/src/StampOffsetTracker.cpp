#include "hushcaster/engine/StampOffsetTracker.h"

#include <cmath>

namespace hushcaster {

void StampOffsetTracker::reset() noexcept
{
    window_.reset();
    lastStampNanos_ = 0;
    framesSinceLast_ = 0;
    lastFrames_ = 0;
    outlierRun_ = 0;
}

void StampOffsetTracker::restart(std::int64_t stampNanos, std::int64_t offset, std::int64_t frames) noexcept
{
    window_.reset();
    window_.add(-offset, stampNanos);
    lastStampNanos_ = stampNanos;
    framesSinceLast_ = frames;
    outlierRun_ = 0;
}

std::int64_t StampOffsetTracker::expectedNanos(double rate) const noexcept
{
    return lastStampNanos_ + std::llround(double(framesSinceLast_) * 1e9 / rate);
}

StampOffsetTracker::Observation StampOffsetTracker::observe(
    std::int64_t stampNanos, std::int64_t nowNanos, std::int64_t frames, double rate) noexcept
{
    const std::int64_t offset = nowNanos - stampNanos;
    // A converter between the device and the engine gives one frame more or
    // less from one callback to the next; anything beyond is a new buffer.
    const bool resized = lastFrames_ != 0 && std::llabs(frames - lastFrames_) > 1;
    lastFrames_ = frames;
    if (!known() || resized) {
        restart(stampNanos, offset, frames);
        return {Verdict::restarted, stampNanos, resized};
    }
    // Where the stamps on the timeline say this one belongs: the frames
    // since the last of them, at the nominal rate (a clock a few hundred ppm
    // off moves it by microseconds per block).
    const auto expected = expectedNanos(rate);
    const std::int64_t miss = std::llabs(stampNanos - expected);
    const auto block = std::llround(double(frames) * 1e9 / rate);
    if (miss > block || (miss > kToleranceNanos && ++outlierRun_ >= kOutlierRun)) {
        restart(stampNanos, offset, frames);
        return {Verdict::restarted, stampNanos, false};
    }
    if (miss > kToleranceNanos) {
        framesSinceLast_ += frames;
        return {Verdict::outlier, expected, false};
    }
    outlierRun_ = 0;
    lastStampNanos_ = stampNanos;
    framesSinceLast_ = frames;
    window_.add(-offset, stampNanos);
    return {Verdict::learned, stampNanos, false};
}

} // namespace hushcaster
