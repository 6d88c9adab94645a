/*
 * Feeds the waveform with the monitor's input and output histories, folding a burst of change
 * signals into one read on the next event-loop turn.
 */
#include "hushcaster/ui/LevelMeterView.h"

#include <QPointer>
#include <QTimer>

namespace hushcaster {

LevelMeterView::LevelMeterView(std::shared_ptr<LevelMonitor> monitor, QWidget* parent)
    : WaveformView(parent), monitor_(std::move(monitor))
{
    // The monitor signals before it stores: read on the next turn.
    token_ = monitor_->objectWillChange().connect([this] {
        if (refreshQueued_)
            return;
        refreshQueued_ = true;
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    refresh();
}

LevelMeterView::~LevelMeterView() { monitor_->objectWillChange().disconnect(token_); }

void LevelMeterView::refresh()
{
    refreshQueued_ = false;
    ++refreshes_;
    // Starts from the current values so that active and time, which the popover sets on its own
    // timer, survive.
    Values v = values();
    v.inputSamples = monitor_->inputHistory();
    v.outputSamples = monitor_->outputHistory();
    v.bars = int(LevelMonitor::kHistoryLength);
    v.height = 48;
    v.displayGain = 4;
    setValues(std::move(v));
}

} // namespace hushcaster
