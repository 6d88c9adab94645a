#include "hushcaster/ui/StatusItem.h"

#include "hushcaster/ui/SymbolCatalog.h"

#include <QSystemTrayIcon>
#include <QTimer>

namespace hushcaster {

TrayStatusItem::TrayStatusItem() : icon_(std::make_unique<QSystemTrayIcon>())
{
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

} // namespace hushcaster
