#pragma once

#include "hushcaster/ui/InputDeviceMenu.h"

#include <QToolButton>

#include <memory>

class QMenu;

namespace hushcaster {

// The microphone chooser: a label that names the capture microphone and a
// pull-down menu (tier-list mode, one item per real input device, refresh),
// both rebuilt from AppState whenever it is shown or the popover redraws.
// Threads: GUI thread.
class InputDeviceSelect final : public QToolButton {
    Q_OBJECT
public:
    explicit InputDeviceSelect(std::shared_ptr<AppState> state, QWidget* parent = nullptr);

    // Re-reads the label (the menu is rebuilt each time it opens).
    void refresh();
    // Builds the menu's items from AppState now.
    void rebuildMenu();
    const InputDeviceMenu::Label& labelLook() const { return label_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::shared_ptr<AppState> state_;
    InputDeviceMenu::Label label_{};
    QMenu* menu_;
};

} // namespace hushcaster
