#pragma once

#include "hushcaster/ui/PopoverModel.h"
#include "hushcaster/ui/UpdaterCoordinator.h"

#include <QTimer>
#include <QWidget>

#include <memory>
#include <vector>

class QVBoxLayout;

namespace hushcaster {

class AccentToggle;
class BannerView;
class ChipButton;
class DbReadout;
class InputDeviceSelect;
class LevelMeterView;
class RoleLabel;
class VPIOPill;

// The status popover's content, 340 points wide: the status line, title and
// denoise switch over the live meters; the engine, echo and mute chips, the
// microphone menu and the default-input lock; up to three banners; and the
// footer with the settings button, the output the pipeline plays into and
// the mute hot key. It only reads AppState and the update coordinator and
// acts through PopoverActions.
//
// Redraws: every change of AppState or the coordinator (once per turn of
// the event loop), every 0.5 s always, every 0.1 s while the panel is
// visible; the meters and their read-outs at 30 Hz only while visible.
// Threads: GUI thread. The state and the coordinator outlive nothing here:
// the view holds them.
class MenubarPopoverView final : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 340;

    MenubarPopoverView(std::shared_ptr<AppState> state, std::shared_ptr<UpdaterCoordinator> updater,
        WindowRouter& router, NotificationCenter& center, QWidget* parent = nullptr);
    // Reports the panel hidden (the content disappears).
    ~MenubarPopoverView() override;

    // The visibility probe's report.
    void popoverVisibilityChanged(bool visible);
    PopoverActions& actions() { return actions_; }

    // Re-reads everything now.
    void refresh();

protected:
    void paintEvent(QPaintEvent* event) override;
    bool event(QEvent* event) override;

private:
    void scheduleRefresh();
    void refreshMeters();
    void setMuted(bool muted);

    std::shared_ptr<AppState> state_;
    std::shared_ptr<UpdaterCoordinator> updater_;
    PopoverActions actions_;
    ChangeSignal::Token stateToken_ = 0;
    ChangeSignal::Token updaterToken_ = 0;
    bool refreshQueued_ = false;

    // Children named "popover.timer.slow", ".fast" and ".meter".
    QTimer slowTimer_{this};  // 0.5 s, while visible
    QTimer fastTimer_{this};  // 0.1 s, while visible
    QTimer meterTimer_{this}; // 1/30 s, while visible

    RoleLabel* status_;
    AccentToggle* toggle_;
    LevelMeterView* meter_;
    class MutedEffect* mutedEffect_;
    DbReadout* inReadout_;
    DbReadout* outReadout_;
    VPIOPill* pill_;
    ChipButton* neuralChip_;
    ChipButton* offChip_;
    ChipButton* echoChip_;
    ChipButton* muteChip_;
    InputDeviceSelect* inputSelect_;
    ChipButton* lockButton_;
    QVBoxLayout* controls_;
    std::vector<BannerView*> banners_;
    RoleLabel* outputName_;
    bool muted_ = false;
};

} // namespace hushcaster
