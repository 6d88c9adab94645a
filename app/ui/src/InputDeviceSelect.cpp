/*
 * Draws the microphone chooser as a custom-painted button and fills its menu from the application
 * state. The closed button shows a cached label that refresh() replaces when it differs, while the
 * menu is built anew each time it is about to open. Picking an entry goes back to the state
 * through InputDeviceMenu::choose.
 */
#include "hushcaster/ui/InputDeviceSelect.h"

#include "WidgetText.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/PopoverControls.h"
#include "hushcaster/ui/SymbolCatalog.h"

#include <QFontMetricsF>
#include <QMenu>
#include <QPainter>

#include <cmath>

namespace hushcaster {

InputDeviceSelect::InputDeviceSelect(std::shared_ptr<AppState> state, QWidget* parent)
    : QToolButton(parent), state_(std::move(state)), menu_(new QMenu(this))
{
    setObjectName("popover.inputDevice");
    menu_->setObjectName("popover.inputDevice.menu");
    setMenu(menu_);
    setPopupMode(QToolButton::InstantPopup);
    // Tab reaches the button, but a click does not move the focus to it.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::PointingHandCursor);
    setFixedHeight(28);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(menu_, &QMenu::aboutToShow, this, &InputDeviceSelect::rebuildMenu);
    refresh();
}

void InputDeviceSelect::refresh()
{
    auto label = InputDeviceMenu::label(*state_);
    // The popover calls this on every refresh, so an unchanged label must not cause a repaint.
    if (label == label_)
        return;
    label_ = std::move(label);
    setAccessibleName(q(label_.name));
    update();
}

void InputDeviceSelect::rebuildMenu()
{
    // Clearing deletes the menu's own actions and their connections, so earlier openings leave no
    // stale handlers.
    menu_->clear();
    // The menu is a window of its own: it takes the popover's scheme.
    Theme::apply(menu_, Theme::of(this).scheme);
    const QColor text = Theme::of(this).textPrimary();
    for (const auto& item : InputDeviceMenu::items(*state_)) {
        if (item.kind == InputDeviceMenu::Item::Kind::divider) {
            menu_->addSeparator();
            continue;
        }
        QAction* action = menu_->addAction(q(item.text));
        action->setEnabled(item.enabled);
        if (item.checked)
            action->setIcon(SymbolCatalog::icon("checkmark", text));
        // The action outlives this call until the next rebuild; a weak pointer keeps it from
        // extending the state's life.
        std::weak_ptr<AppState> weak = state_;
        connect(action, &QAction::triggered, this, [weak, item] {
            if (auto state = weak.lock())
                InputDeviceMenu::choose(*state, item);
        });
    }
}

void InputDeviceSelect::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    const QPainterPath shape = Painting::continuousRoundedRect(r.adjusted(0.25, 0.25, -0.25, -0.25), 7);
    p.fillPath(shape, resolve(this, ColorRole::controlBackground));
    Painting::stroke(p, shape, resolve(this, Tint{ColorRole::primaryLabel, 0.12}));
    p.setClipPath(shape);

    const double dpr = devicePixelRatioF();
    // The symbols are 1.2 times their nominal size: 13.2 rounds to 13 and 10.8 to 11.
    const int symbol = int(std::lround(11 * 1.2));
    const int small = int(std::lround(9 * 1.2));
    double x = 10;
    p.drawPixmap(QPointF(x, (height() - symbol) / 2.0),
        SymbolCatalog::pixmap(label_.symbol, symbol, resolve(this, label_.symbolColor), std::nullopt, dpr));
    x += symbol + 8;
    const double chevronX = width() - 10 - small;
    // The name gets what the fixed parts leave. At width 200 the chevron starts at 179 and the
    // name ends at 171, or at 152 with a warning; it starts at 31, leaving 140 or 121.
    double nameRight = chevronX - 8;
    if (label_.warning)
        nameRight -= small + 8;
    const QFont font = Fonts::font(12, Fonts::Weight::medium);
    const QFontMetricsF fm(font);
    const QString name = fm.elidedText(q(label_.name), Qt::ElideRight, std::max(0.0, nameRight - x));
    p.setFont(font);
    p.setPen(resolve(this, label_.nameColor));
    p.drawText(QRectF(x, 0, nameRight - x, height()), Qt::AlignVCenter | Qt::AlignLeft, name);
    if (label_.warning) {
        // Measured from the elided name, so the warning sits right after the text instead of at
        // the far edge.
        const double wx = x + fm.horizontalAdvance(name) + 8;
        p.drawPixmap(QPointF(wx, (height() - small) / 2.0),
            SymbolCatalog::pixmap("exclamationmark.triangle.fill", small, resolve(this, ColorRole::warning),
                std::nullopt, dpr));
    }
    p.drawPixmap(QPointF(chevronX, (height() - small) / 2.0),
        SymbolCatalog::pixmap("chevron.up.chevron.down", small, resolve(this, ColorRole::textTertiary), std::nullopt,
            dpr));
    if (Painting::showsFocusRing(this)) {
        // The clip to the rounded shape would otherwise cut into the ring.
        p.setClipping(false);
        Painting::focusRing(p, r, 7, resolve(this, ColorRole::accent));
    }
}

} // namespace hushcaster
