/*
 * Gives the program one status entry to click, whether or not a system tray exists. makeStatusItem
 * picks a tray icon or an item without an icon that activates itself when shown.
 * FollowingStatusItem wraps one of them and, while it is not in the tray, polls until a tray turns
 * up and then swaps items. It remembers the symbol, tool tip and shown state so that the
 * replacement can receive them. An activation passes from the inner item to the outer onActivated.
 */
#include "hushcaster/ui/StatusItem.h"

#include "hushcaster/ui/SymbolCatalog.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace hushcaster {

TrayStatusItem::TrayStatusItem() : icon_(std::make_unique<QSystemTrayIcon>())
{
    // Other reasons, such as a request for the context menu, are ignored. onActivated is read at
    // click time, so it may be set after construction or left empty.
    QObject::connect(icon_.get(), &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason reason) {
        if ((reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick) && onActivated)
            onActivated();
    });
}

TrayStatusItem::~TrayStatusItem() = default;

void TrayStatusItem::setSymbol(std::string_view name, const QColor& tint, std::optional<QColor> secondary)
{
    symbol_ = std::string(name);
    icon_->setIcon(SymbolCatalog::icon(name, tint, secondary));
}

void TrayStatusItem::setToolTip(const QString& text) { icon_->setToolTip(text); }

QRect TrayStatusItem::anchorGeometry() const { return icon_->geometry(); }

void TrayStatusItem::show() { icon_->show(); }

void WindowStatusItem::setSymbol(std::string_view name, const QColor&, std::optional<QColor>)
{
    symbol_ = std::string(name);
}

void WindowStatusItem::show()
{
    // The zero timer delivers the activation from the event loop, after show() has returned, not
    // from inside the call.
    QTimer::singleShot(0, [this] {
        if (onActivated)
            onActivated();
    });
}

std::unique_ptr<StatusItem> makeStatusItem(bool trayAvailable)
{
    if (trayAvailable)
        return std::make_unique<TrayStatusItem>();
    return std::make_unique<WindowStatusItem>();
}

FollowingStatusItem::FollowingStatusItem(std::function<bool()> trayAvailable, std::chrono::milliseconds interval)
    : trayAvailable_(std::move(trayAvailable)), watch_(std::make_unique<QTimer>())
{
    adopt(makeStatusItem(trayAvailable_()));
    if (!item_->isInTray()) {
        QObject::connect(watch_.get(), &QTimer::timeout, [this] { look(); });
        watch_->start(interval);
    }
}

FollowingStatusItem::~FollowingStatusItem() = default;

void FollowingStatusItem::adopt(std::unique_ptr<StatusItem> item)
{
    item_ = std::move(item);
    // Reads the outer callback at each activation, so one assigned after construction still takes
    // effect.
    item_->onActivated = [this] {
        if (onActivated)
            onActivated();
    };
    if (!symbol_.empty())
        item_->setSymbol(symbol_, tint_, secondary_);
    item_->setToolTip(toolTip_);
}

void FollowingStatusItem::look()
{
    if (!trayAvailable_())
        return;
    // Nothing restarts the timer, so the tray item stays even if the tray later goes away.
    watch_->stop();
    adopt(makeStatusItem(true));
    if (shown_)
        item_->show();
    if (onTrayAppeared)
        onTrayAppeared();
}

void FollowingStatusItem::setSymbol(std::string_view name, const QColor& tint, std::optional<QColor> secondary)
{
    symbol_ = std::string(name);
    tint_ = tint;
    secondary_ = secondary;
    item_->setSymbol(name, tint, secondary);
}

void FollowingStatusItem::setToolTip(const QString& text)
{
    toolTip_ = text;
    item_->setToolTip(text);
}

void FollowingStatusItem::show()
{
    shown_ = true;
    item_->show();
}

} // namespace hushcaster
