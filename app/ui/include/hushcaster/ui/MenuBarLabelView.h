#pragma once

#include "hushcaster/ui/MenuBarLabel.h"

#include "hushcaster/ui/StatusItem.h"
#include "hushcaster/ui/Theme.h"

#include <QObject>

#include <memory>

namespace hushcaster {

// Keeps the menu-bar item's symbol and tint in step with AppState: red
// while muted, the primary label colour of the desktop's scheme otherwise.
// Redraws once per turn of the event loop after any change.
// Threads: GUI thread. The item must outlive this object.
class MenuBarLabelView final : public QObject {
    Q_OBJECT
public:
    MenuBarLabelView(std::shared_ptr<AppState> state, StatusItem& item, ColorScheme scheme);
    ~MenuBarLabelView() override;

    void refresh();
    void setScheme(ColorScheme scheme);

private:
    std::shared_ptr<AppState> state_;
    StatusItem& item_;
    ColorScheme scheme_;
    ChangeSignal::Token token_ = 0;
    bool queued_ = false;
    QColor tint_;
};

} // namespace hushcaster
