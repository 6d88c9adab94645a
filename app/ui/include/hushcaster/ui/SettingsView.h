#pragma once

#include "hushcaster/ui/SettingsPanes.h"
#include "hushcaster/ui/SettingsWidgets.h"

#include <QAbstractButton>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace hushcaster {

// What the settings window hands to its panes. Every reference must outlive
// the window.
struct SettingsViewServices {
    std::shared_ptr<AppState> appState;
    std::shared_ptr<UpdaterCoordinator> updater;
    NotificationCenter& center;
    const platform::CaptureAuthorization& authorization;
    std::function<void()> openPrivacySettings;
    std::function<void()> restartAudio;      // the audio-system restart
    std::function<AboutServices()> about;    // the About pane's outside services
    // The voice-test panel of the Audio pane; none: the pane shows none.
    std::function<QWidget*()> makeVoiceTestPanel;
};

// A sidebar entry: the section's symbol and title, raised when selected.
class SidebarRow final : public QAbstractButton {
    Q_OBJECT

public:
    SidebarRow(const SettingsSectionInfo& info, QWidget* parent = nullptr);
    void setSelected(bool selected);
    QSize sizeHint() const override { return {200, 28}; }

protected:
    void paintEvent(QPaintEvent*) override;
    void nextCheckState() override {} // checked only through setSelected()

private:
    const SettingsSectionInfo& info_;
    bool selected_ = false;
};

// The settings window's root view: the section list beside a scrolling column of the
// status notes above the selected section's pane. A pane is made afresh
// whenever its section is shown. Threads: GUI thread.
class SettingsView final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsView(SettingsViewServices services, QWidget* parent = nullptr);
    ~SettingsView() override;

    SettingsModel& model() { return model_; }
    PaneView* pane() const { return pane_; }
    SidebarRow* sidebarRow(SettingsSection section) const;
    // The notes shown above the pane, in order.
    QStringList notes() const;
    QScrollArea* detail() const { return scroll_; }

protected:
    void changeEvent(QEvent* event) override;

private:
    void showSection();
    void refreshNotes(bool force = false);
    void scheduleRefresh();

    SettingsViewServices services_;
    SettingsModel model_;
    std::vector<SidebarRow*> rows_;
    QScrollArea* scroll_;
    QVBoxLayout* notesLayout_;
    QVBoxLayout* paneLayout_;
    std::vector<QLabel*> noteLabels_;
    PaneView* pane_ = nullptr;
    // The pane's own model (one of the models above), held while it shows.
    std::shared_ptr<void> paneModel_;
    QTimer permissionsTimer_;
    ChangeSignal::Token stateToken_ = 0;
    ChangeSignal::Token updaterToken_ = 0;
    bool refreshQueued_ = false;
};

} // namespace hushcaster
