#pragma once

#include "hushcaster/ui/VoiceTestPanel.h"

#include <QWidget>

class QHBoxLayout;
class QLabel;
class QProgressBar;
class QPushButton;

namespace hushcaster {

class ThemedText;

// The voice-test panel: record, then play before and after at the same
// position. Shown in the Audio pane and as an onboarding step; destroying
// it (leaving the pane or the step, closing the window) stops playback and
// discards the test. Threads: GUI thread.
class VoiceTestView final : public QWidget {
public:
    VoiceTestView(std::shared_ptr<AppState> state, platform::AudioPlayerFactory makePlayer, QWidget* parent = nullptr);
    ~VoiceTestView() override;

    VoiceTestPanelModel& model() { return model_; }
    // Redraws from the model now (a change of AppState schedules this).
    void refresh();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    class Mark;
    std::shared_ptr<AppState> state_;
    VoiceTestPanelModel model_;
    ChangeSignal::Token token_ = 0;
    bool queued_ = false;

    ThemedText* micLabel_;
    ThemedText* driverLabel_;
    Mark* micIcon_;
    Mark* driverIcon_;
    ThemedText* demand_;
    QProgressBar* progress_;
    ThemedText* counter_;
    QPushButton* stop_;
    QPushButton* record_;
    QPushButton* playBefore_;
    QPushButton* playAfter_;
    QPushButton* stopPlayback_;
    ThemedText* message_;
    ThemedText* denoisingOff_;
};

} // namespace hushcaster
