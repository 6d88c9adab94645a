#pragma once

#include "hushcaster/controller/ChangeSignal.h"
#include "hushcaster/engine/PipelineEngine.h"
#include "hushcaster/monitors/MonitorServices.h"

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"

#include <functional>
#include <memory>
#include <vector>

namespace hushcaster {

// The live meters of the status popover: 60-point input and output level
// histories (oldest first, linear amplitudes 0…1) and the newest levels in
// dBFS (−120 for silence), sampled from the running engine's two mean-square
// meters 30 times a second, and only while the popover is visible and an
// engine is set; otherwise it costs nothing.
//
// States: idle (no engine, no timer), armed (engine, no timer), sampling
// (engine and timer). The controller sets the engine when a pipeline commits
// and calls stop() whenever it takes that engine out of service; the popover
// calls setPopoverVisible().
//
// Threads: main actor only. The timer's firings hold the monitor weakly.
// Lifetime: held by shared_ptr (make()).
class LevelMonitor : public std::enable_shared_from_this<LevelMonitor> {
public:
    struct Services {
        platform::Executor& main;
        platform::Scheduler& scheduler;
        DiagLog log;
    };

    static constexpr std::size_t kHistoryLength = 60;
    static constexpr float kSilenceDbFs = -120.0f;
    // 1/30 s.
    static constexpr std::chrono::nanoseconds kInterval{33'333'333};

    // Both histories 60 zeros, both dBFS values −120, hidden, no engine, no
    // timer. visibilityDiagnosticsEnabled: visibility changes are logged.
    static std::shared_ptr<LevelMonitor> make(bool visibilityDiagnosticsEnabled, Services services);
    ~LevelMonitor();

    ChangeSignal& objectWillChange() { return objectWillChange_; }

    const std::vector<float>& inputHistory() const { return inputHistory_; }
    const std::vector<float>& outputHistory() const { return outputHistory_; }
    float inputDbFs() const { return inputDbFs_; }
    float outputDbFs() const { return outputDbFs_; }
    bool isPopoverVisible() const { return isPopoverVisible_; }
    bool visibilityDiagnosticsEnabled() const { return visibilityDiagnosticsEnabled_; }
    bool isTimerRunning() const { return timer_.has_value(); }

    // The engine whose meters are read (held weakly: none once it is gone).
    std::shared_ptr<PipelineEngine> engine() const { return engine_.lock(); }
    void setEngine(std::weak_ptr<PipelineEngine> engine) { engine_ = std::move(engine); }

    // One sample of both meters; nothing without an engine.
    void tick();
    // (Re)starts the 30 Hz timer.
    void startTimer();
    // Stops sampling, drops the engine, and shows silence. Safe when stopped.
    void stop();
    // The popover was shown (true) or hidden (false).
    void setPopoverVisible(bool visible);
    // Called after each change of isPopoverVisible(): the controller starts
    // or parks the path the meters read.
    void setVisibilityObserver(std::function<void()> observer) { visibilityObserver_ = std::move(observer); }

    // The level and dBFS value of one mean square.
    static float level(float meanSquare);
    static float dbFs(float meanSquare);

private:
    LevelMonitor(bool visibilityDiagnosticsEnabled, Services services);
    void invalidateTimer();
    void resetLevels();

    ChangeSignal objectWillChange_;
    std::vector<float> inputHistory_;
    std::vector<float> outputHistory_;
    float inputDbFs_ = kSilenceDbFs;
    float outputDbFs_ = kSilenceDbFs;
    bool isPopoverVisible_ = false;
    std::weak_ptr<PipelineEngine> engine_;
    std::optional<platform::Cancellation> timer_;
    std::function<void()> visibilityObserver_;
    const bool visibilityDiagnosticsEnabled_;
    Services services_;
};

} // namespace hushcaster
