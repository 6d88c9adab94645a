/*
 * Keeps the status item's symbol and tint in step with the application state, gathering several
 * changes into one update. The item is held by reference and must outlive this view.
 */
#include "hushcaster/ui/MenuBarLabelView.h"

#include <QTimer>

namespace hushcaster {

MenuBarLabelView::MenuBarLabelView(std::shared_ptr<AppState> state, StatusItem& item, ColorScheme scheme)
    : state_(std::move(state)), item_(item), scheme_(scheme)
{
    token_ = state_->objectWillChange().connect([this] {
        if (queued_)
            return;
        queued_ = true;
        QTimer::singleShot(0, this, [this] { refresh(); });
    });
    refresh();
}

MenuBarLabelView::~MenuBarLabelView() { state_->objectWillChange().disconnect(token_); }

void MenuBarLabelView::setScheme(ColorScheme scheme)
{
    scheme_ = scheme;
    refresh();
}

void MenuBarLabelView::refresh()
{
    queued_ = false;
    const Theme theme = Theme::forScheme(scheme_);
    const auto name = MenuBarLabel::symbolName(*state_);
    const QColor tint = MenuBarLabel::tintedRed(*state_) ? theme.systemRed : theme.primaryLabel;
    // The symbol is compared with what the item itself holds, the tint with the last one sent, so
    // unchanged states leave the tray alone.
    if (name == item_.symbolName() && tint == tint_)
        return;
    tint_ = tint;
    item_.setSymbol(name, tint);
}

} // namespace hushcaster
