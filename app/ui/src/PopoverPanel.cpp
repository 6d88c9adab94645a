/*
 * Shows a single content widget either in a frameless popup or, when asWindow_ is set, in an
 * ordinary window. toggle() drives it: a panel on screen is hidden, otherwise it is sized to its
 * content, placed next to the anchor by placement(), shown and activated. The mode picks the
 * window flags and decides whether the panel positions itself and whether a user's close minimises
 * it. The visibility callback is handed to a child probe.
 */
#include "hushcaster/ui/PopoverPanel.h"

#include "hushcaster/ui/Theme.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace hushcaster {

namespace {
Qt::WindowFlags flagsFor(bool asWindow)
{
    return asWindow ? Qt::Window : Qt::Popup | Qt::FramelessWindowHint;
}
} // namespace

PopoverPanel::PopoverPanel(bool asWindow, std::function<void(bool visible)> onVisibilityChange)
    : QWidget(nullptr, flagsFor(asWindow)), asWindow_(asWindow)
{
    setObjectName("popover.panel");
    setWindowTitle("Hushcaster");
    setFixedWidth(kWidth);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    probe_ = new VisibilityProbe(std::move(onVisibilityChange), this);
    probe_->lower();
}

void PopoverPanel::setContent(QWidget* content)
{
    if (content_)
        content_->deleteLater();
    content_ = content;
    layout()->addWidget(content);
    adjustSize();
}

void PopoverPanel::setAsWindow(bool asWindow)
{
    if (asWindow == asWindow_)
        return;
    // Changing window flags recreates the native window and leaves the widget hidden, so after a
    // switch of mode the panel stays out of view until the next toggle().
    hide();
    asWindow_ = asWindow;
    setWindowFlags(flagsFor(asWindow));
}

void PopoverPanel::closeEvent(QCloseEvent* event)
{
    // Only the user's close (from the window's title bar) minimises; quitting
    // closes every window and must not be refused.
    if (!asWindow_ || !event->spontaneous())
        return;
    event->ignore();
    showMinimized();
}

void PopoverPanel::toggle(const QRect& anchor)
{
    // Qt counts a minimised window as visible, so without the second test a toggle would hide it
    // instead of bringing it back.
    if (isVisible() && !isMinimized()) {
        hide();
        return;
    }
    adjustSize();
    const QScreen* screen = anchor.isEmpty() ? QGuiApplication::screenAt(QCursor::pos())
                                             : QGuiApplication::screenAt(anchor.center());
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    // Only the popup is moved; a window stays where the user or the window manager put it.
    if (!asWindow_ && screen)
        move(placement(anchor, size(), screen->availableGeometry(), QCursor::pos()));
    if (isMinimized())
        showNormal();
    show();
    raise();
    activateWindow();
}

QPoint PopoverPanel::placement(const QRect& anchor, const QSize& panel, const QRect& available, const QPoint& cursor)
{
    const QRect a = anchor.isEmpty() ? QRect(cursor, QSize(1, 1)) : anchor;
    int x = a.center().x() - panel.width() / 2;
    // Below the item when it fits, above it otherwise (a bottom panel).
    int y = a.bottom() + 1 + panel.height() <= available.bottom() ? a.bottom() + 1 : a.top() - panel.height();
    // With a panel 300 wide, an anchor at x 1800 to 1823 and a screen 1920 wide, centring gives
    // 1811 - 150 = 1661, and the clamp pulls it back to 1620. The inner max keeps the upper bound
    // from falling below the lower one, which std::clamp requires, so a panel larger than the
    // screen is aligned to its left and top edges.
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - panel.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - panel.height()));
    return {x, y};
}

void PopoverPanel::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), Theme::of(this).windowBackground);
}

} // namespace hushcaster
