/*
 * Feeds a level display from the engine's input and output mean squares. While the popover is
 * visible and an engine exists, a repeating timer on the main executor calls tick(), which appends
 * to two rolling histories and updates two dBFS figures. setPopoverVisible() starts and stops that
 * timer; stop() also lets go of the engine and clears the meters. Each change is announced just
 * before it is made, so an observer that reads at once still sees the old value.
 */
#include "hushcaster/controller/LevelMonitor.h"

#include <algorithm>
#include <cmath>

namespace hushcaster {

std::shared_ptr<LevelMonitor> LevelMonitor::make(bool visibilityDiagnosticsEnabled, Services services)
{
    return std::shared_ptr<LevelMonitor>(new LevelMonitor(visibilityDiagnosticsEnabled, std::move(services)));
}

LevelMonitor::LevelMonitor(bool visibilityDiagnosticsEnabled, Services services)
    : inputHistory_(kHistoryLength, 0.0f)
    , outputHistory_(kHistoryLength, 0.0f)
    , visibilityDiagnosticsEnabled_(visibilityDiagnosticsEnabled)
    , services_(std::move(services))
{
}

LevelMonitor::~LevelMonitor()
{
    invalidateTimer();
}

float LevelMonitor::level(float meanSquare)
{
    // NaN counts as silence too.
    const float m = meanSquare > 0 ? meanSquare : 0.0f;
    // The root turns power into amplitude, capped at full scale: 0.25 gives 0.5, and 4 gives 1.
    return std::min(std::sqrt(m), 1.0f);
}

float LevelMonitor::dbFs(float meanSquare)
{
    // A mean square is a power, hence the factor 10 and not 20: 0.01 gives -20 dB. Anything up to
    // 1e-10, and NaN, gives the silence value, which also keeps zero away from the logarithm.
    return meanSquare > 1e-10f ? 10.0f * std::log10(meanSquare) : kSilenceDbFs;
}

void LevelMonitor::tick()
{
    auto engine = engine_.lock();
    if (!engine)
        return;
    const float input = engine->currentInputMeanSquare();
    const float output = engine->currentOutputMeanSquare();
    objectWillChange_.send();
    // The oldest value drops out at the front and the freed last slot takes the new one, so the
    // length stays kHistoryLength.
    std::shift_left(inputHistory_.begin(), inputHistory_.end(), 1);
    inputHistory_.back() = level(input);
    objectWillChange_.send();
    std::shift_left(outputHistory_.begin(), outputHistory_.end(), 1);
    outputHistory_.back() = level(output);
    objectWillChange_.send();
    inputDbFs_ = dbFs(input);
    objectWillChange_.send();
    outputDbFs_ = dbFs(output);
}

void LevelMonitor::startTimer()
{
    // Cancelling first means that two timers never tick side by side.
    invalidateTimer();
    timer_ = services_.scheduler.every(kInterval, services_.main, [weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->tick();
    });
}

void LevelMonitor::invalidateTimer()
{
    if (timer_) {
        timer_->cancel();
        timer_.reset();
    }
}

void LevelMonitor::resetLevels()
{
    objectWillChange_.send();
    inputHistory_.assign(kHistoryLength, 0.0f);
    objectWillChange_.send();
    outputHistory_.assign(kHistoryLength, 0.0f);
    objectWillChange_.send();
    inputDbFs_ = kSilenceDbFs;
    objectWillChange_.send();
    outputDbFs_ = kSilenceDbFs;
}

void LevelMonitor::stop()
{
    invalidateTimer();
    // With the engine gone, showing the popover starts no timer.
    engine_.reset();
    resetLevels();
}

void LevelMonitor::setPopoverVisible(bool visible)
{
    if (isPopoverVisible_ == visible)
        return;
    objectWillChange_.send();
    isPopoverVisible_ = visible;
    const bool metering = visible && engine_.lock() != nullptr;
    if (metering) {
        // One tick right away fills the meters without waiting for the first kInterval.
        tick();
        startTimer();
    } else {
        invalidateTimer();
    }
    if (visibilityDiagnosticsEnabled_ && services_.log)
        services_.log(DiagLogger::Level::info, "UI",
            std::string("popover ") + (visible ? "visible" : "hidden") + " — level metering "
                + (metering ? "running" : "stopped"),
            false);
    if (visibilityObserver_)
        visibilityObserver_();
}

} // namespace hushcaster
