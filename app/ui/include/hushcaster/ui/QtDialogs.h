#pragma once

#include "hushcaster/ui/AudioSystemRestart.h"

#include "platform/foundation/SavePanel.h"

#include <QPointer>
#include <QWidget>

namespace hushcaster {

// The save panel as a Qt file dialog: modeless, ZIP files only, the
// proposed name and the message shown; the completion runs on the GUI
// thread when the user answers. Threads: GUI thread.
class QtSavePanel final : public platform::SavePanel {
public:
    explicit QtSavePanel(QWidget* parent = nullptr) : parent_(parent) {}
    void begin(const platform::SavePanelOptions& options, Completion completion) override;

    // The name filter of a content type ("ZIP archive (*.zip)").
    static QString nameFilter(const std::string& contentType);

private:
    QPointer<QWidget> parent_;
};

// Alerts as Qt message boxes, modal over the active window.
class QtAlertPresenter final : public AlertPresenter {
public:
    int runModal(const Alert& alert) override;
};

} // namespace hushcaster
