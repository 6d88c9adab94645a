#pragma once

#include "hushcaster/controller/LevelMonitor.h"
#include "hushcaster/ui/WaveformView.h"

#include <memory>

namespace hushcaster {

// The waveform over the level monitor's histories: 60 bars, 48 points high,
// display gain 4. It redraws when the monitor changes (at most once per
// turn of the event loop), so it moves exactly while the monitor samples:
// 30 times a second while the popover is visible with a pipeline running,
// never otherwise.
class LevelMeterView final : public WaveformView {
    Q_OBJECT
public:
    explicit LevelMeterView(std::shared_ptr<LevelMonitor> monitor, QWidget* parent = nullptr);
    ~LevelMeterView() override;

    // Re-reads the monitor now.
    void refresh();
    int refreshes() const { return refreshes_; }

private:
    std::shared_ptr<LevelMonitor> monitor_;
    ChangeSignal::Token token_ = 0;
    bool refreshQueued_ = false;
    int refreshes_ = 0;
};

} // namespace hushcaster
