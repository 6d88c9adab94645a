/*
 * Paints a set of small controls by hand: chips, a pill, a switch, a level readout, key caps and
 * warning banners. Chips and the pill take a look struct and repaint when it differs from the last
 * one, while the switch pulls its value through a getter. Colours are named by role and resolved
 * against the widget's theme during painting. Taps leave through callbacks, and the owner then
 * supplies the new state. Where a control measures itself, it has to use the same fonts and gaps
 * as its paintEvent.
 */
#include "hushcaster/ui/PopoverControls.h"

#include "WidgetText.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/SymbolCatalog.h"

#include <QFontMetricsF>
#include <QPainter>

#include <cmath>

namespace hushcaster {
namespace {

using Fonts::Weight;

// A symbol drawn at a text size of `points` covers about 1.2 of it.
int symbolPixels(double points) { return int(std::lround(points * 1.2)); }

void drawSymbolAt(QPainter& p, std::string_view name, const QPointF& topLeft, double points, const QColor& color)
{
    const int size = symbolPixels(points);
    p.drawPixmap(topLeft, SymbolCatalog::pixmap(name, size, color, std::nullopt, p.device()->devicePixelRatioF()));
}

} // namespace

// Looks the theme up on each call, so colours computed during a paint follow the widget's current
// theme.
QColor resolve(const QWidget* widget, Tint tint)
{
    const Theme theme = Theme::of(widget);
    QColor c;
    switch (tint.role) {
    case ColorRole::clear:
        return Qt::transparent;
    case ColorRole::textPrimary:
        c = theme.textPrimary();
        break;
    case ColorRole::textSecondary:
        c = theme.textSecondary();
        break;
    case ColorRole::textTertiary:
        c = theme.textTertiary();
        break;
    case ColorRole::accent:
        c = theme.color(BrandColors::accent());
        break;
    case ColorRole::accentDeep:
        c = theme.accentText();
        break;
    case ColorRole::accentFaint:
        c = theme.color(BrandColors::accentFaint());
        break;
    case ColorRole::warning:
        c = theme.color(BrandColors::warning());
        break;
    case ColorRole::warningDeep:
        c = theme.color(BrandColors::warningDeep());
        break;
    case ColorRole::warningFaint:
        c = theme.color(BrandColors::warningFaint());
        break;
    case ColorRole::systemOrange:
        c = theme.systemOrange;
        break;
    case ColorRole::systemRed:
        c = theme.systemRed;
        break;
    case ColorRole::mutedRed:
        // Fixed here instead of coming from the theme, so it is the same in light and dark.
        c = QColor::fromRgbF(0.77f, 0.23f, 0.23f);
        break;
    case ColorRole::primaryLabel:
        c = theme.primaryLabel;
        break;
    case ColorRole::controlBackground:
        c = theme.controlBackground;
        break;
    }
    // The tint's opacity multiplies the alpha the colour brings along: 0.5 on a colour of alpha
    // 0.2 gives 0.1, not 0.5.
    c.setAlphaF(float(c.alphaF() * tint.opacity));
    return c;
}

// ---- ChipButton ---------------------------------------------------------------------------

ChipButton::ChipButton(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setCheckable(true); // look().on, for assistive technologies
    // A click just reports; look_ stays as it is until the owner calls setLook. onTap may be
    // unset.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (!disabled_ && onTap)
            onTap();
    });
}

// Returns false and leaves the widget alone when nothing changed, so repeated calls are cheap. On
// true the owner may have to repaint its own surface too, since paintShadow draws there.
bool ChipButton::setLook(const ChipLook& look, bool disabled)
{
    if (look == look_ && disabled == disabled_)
        return false;
    look_ = look;
    disabled_ = disabled;
    setEnabled(!disabled);
    setToolTip(q(look.tooltip));
    // The lock has no label: its tooltip says what it does.
    setAccessibleName(q(look.label.empty() ? look.tooltip : look.label));
    setChecked(look.on);
    // An empty label marks the square, icon-only form; with a label just the height is fixed here.
    if (look.label.empty())
        setFixedSize(28, 28);
    else
        setFixedHeight(26);
    update();
    return true;
}

QSize ChipButton::sizeHint() const
{
    if (look_.label.empty())
        return {28, 28};
    const QFontMetricsF fm(Fonts::font(11.5, Weight::semibold));
    // Text, symbol, the gap of 5 and 10 on either side: a 40-wide label gives 40 + 12 + 5 + 20 =
    // 77.
    return {int(std::ceil(fm.horizontalAdvance(q(look_.label)) + symbolPixels(10) + 5 + 20)), 26};
}

void ChipButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (disabled_)
        p.setOpacity(Painting::kDisabledOpacity);
    const bool lock = look_.label.empty();
    const QRectF r = QRectF(rect());
    const QPainterPath shape = Painting::continuousRoundedRect(r.adjusted(0.25, 0.25, -0.25, -0.25), 7);
    const QColor shadow = resolve(this, look_.shadow);
    // Fill over the window's background so the shadow never shows through
    // a faint fill.
    const QColor fill = resolve(this, look_.fill);
    if (shadow.alpha() > 0)
        p.fillPath(shape, Theme::of(this).windowBackground);
    p.fillPath(shape, fill);
    Painting::stroke(p, shape, resolve(this, look_.border));

    const QColor fg = resolve(this, look_.foreground);
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, r, 7, resolve(this, ColorRole::accent));
    if (lock) {
        const int s = symbolPixels(11);
        drawSymbolAt(p, look_.symbol, QPointF((width() - s) / 2.0, (height() - s) / 2.0), 11, fg);
        return;
    }
    const QFont font = Fonts::font(11.5, Weight::semibold);
    const QFontMetricsF fm(font);
    const QString label = q(look_.label);
    const int s = symbolPixels(10);
    // The label gives way first: a chip 80 wide leaves 80 - 12 - 5 - 12 = 51 for it, and a longer
    // text is elided below.
    const double textWidth = std::min(fm.horizontalAdvance(label), r.width() - s - 5 - 12);
    // Centres symbol, gap and text as one group; at the hinted width of 77 with a 40-wide label it
    // starts at 10.
    const double x = (r.width() - (s + 5 + textWidth)) / 2;
    drawSymbolAt(p, look_.symbol, QPointF(x, (r.height() - s) / 2.0), 10, fg);
    p.setFont(font);
    p.setPen(fg);
    p.drawText(QRectF(x + s + 5, 0, textWidth + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft,
        fm.elidedText(label, Qt::ElideRight, textWidth + 1));
}

// Meant for the parent's painter: the rectangle is geometry(), in the parent's coordinates,
// because a widget cannot paint outside its own bounds.
void ChipButton::paintShadow(QPainter& painter)
{
    const QColor shadow = resolve(this, look_.shadow);
    if (shadow.alpha() == 0 || !isVisible())
        return;
    const QRectF r(geometry());
    const bool lock = look_.label.empty();
    painter.save();
    // Dimmed like the chip itself, or a disabled chip would keep a full shadow.
    if (disabled_)
        painter.setOpacity(Painting::kDisabledOpacity);
    painter.drawPixmap(shadow_.origin(r), shadow_.shadow(r.size(), 7, shadow, lock ? 5 : 6, 2, devicePixelRatioF()));
    painter.restore();
}

// ---- VPIOPill -----------------------------------------------------------------------------

VPIOPill::VPIOPill(QWidget* parent) : QWidget(parent) { setObjectName("popover.echoPill"); }

void VPIOPill::setLook(const PillLook& look)
{
    if (look == look_)
        return;
    look_ = look;
    setToolTip(q(look.tooltip));
    // The dot's text can change in width, so the layout has to ask sizeHint again.
    updateGeometry();
    update();
}

QSize VPIOPill::sizeHint() const
{
    const QFontMetricsF label(Fonts::font(9.5, Weight::semibold)), dot(Fonts::font(11));
    const double w = 7 + label.horizontalAdvance("ECHO") + 4 + dot.horizontalAdvance(q(look_.dot)) + 7;
    return {int(std::ceil(w)), int(std::ceil(std::max(label.height(), dot.height()) + 4))};
}

void VPIOPill::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r(rect());
    if (look_.background)
        p.fillPath(Painting::capsule(r), resolve(this, Tint{ColorRole::primaryLabel, 0.07}));
    const QFont labelFont = Fonts::font(9.5, Weight::semibold), dotFont = Fonts::font(11);
    const double labelWidth = QFontMetricsF(labelFont).horizontalAdvance("ECHO");
    p.setFont(labelFont);
    p.setPen(resolve(this, ColorRole::textSecondary));
    p.drawText(QRectF(7, 0, labelWidth + 1, r.height()), Qt::AlignVCenter | Qt::AlignLeft, "ECHO");
    p.setFont(dotFont);
    p.setPen(resolve(this, look_.dotColor));
    p.drawText(QRectF(7 + labelWidth + 4, 0, r.width() - labelWidth - 11, r.height()),
        Qt::AlignVCenter | Qt::AlignLeft, q(look_.dot));
}

// ---- AccentToggle -------------------------------------------------------------------------

AccentToggle::AccentToggle(std::function<bool()> get, std::function<void(bool)> set, double trackWidth,
    double trackHeight, double thumbInset, QWidget* parent)
    : QAbstractButton(parent), get_(std::move(get)), set_(std::move(set)), trackWidth_(trackWidth),
      trackHeight_(trackHeight), thumbInset_(thumbInset), on_(get_ ? get_() : false),
      animator_(Spring{0.25, 0.75}, on_ ? 1 : 0)
{
    // The getter has been read while the members were set up and the animator started at that end,
    // so a switch that is on appears on without moving.
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setCheckable(true); // on, for assistive technologies
    setChecked(on_);
    setFixedSize(int(std::ceil(trackWidth)), int(std::ceil(trackHeight)));
    connect(&animator_, &SpringAnimator::valueChanged, this, qOverload<>(&QWidget::update));
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (disabled_)
            return;
        // Passes the opposite of on_, not the new checked state, then reads the value back through
        // the getter: if the setter refuses, the thumb stays where it is.
        if (set_)
            set_(!on_);
        refresh();
    });
}

void AccentToggle::setDisabled(bool disabled)
{
    disabled_ = disabled;
    setEnabled(!disabled);
    update();
}

// The switch pulls its value, so the owner calls this when it may have changed elsewhere. Without
// a getter it counts as off.
void AccentToggle::refresh()
{
    const bool on = get_ ? get_() : false;
    if (on == on_)
        return;
    on_ = on;
    setChecked(on_);
    animator_.setTarget(on_ ? 1 : 0);
    update();
}

QSize AccentToggle::sizeHint() const { return {int(std::ceil(trackWidth_)), int(std::ceil(trackHeight_))}; }

void AccentToggle::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (disabled_)
        p.setOpacity(Painting::kDisabledOpacity);
    const double t = animator_.value();
    const QColor offColor = resolve(this, Tint{ColorRole::primaryLabel, 0.18});
    const QColor onColor = resolve(this, ColorRole::accent);
    // The spring can overshoot 0 and 1. The colour mix is clamped, since QColor takes components
    // from 0 to 1, while the thumb uses the raw t and swings slightly past its end.
    const double k = std::clamp(t, 0.0, 1.0);
    const QColor track = QColor::fromRgbF(float(offColor.redF() + (onColor.redF() - offColor.redF()) * k),
        float(offColor.greenF() + (onColor.greenF() - offColor.greenF()) * k),
        float(offColor.blueF() + (onColor.blueF() - offColor.blueF()) * k),
        float(offColor.alphaF() + (onColor.alphaF() - offColor.alphaF()) * k));
    const QRectF r(0, 0, trackWidth_, trackHeight_);
    p.fillPath(Painting::capsule(r), track);
    const double d = trackHeight_ - 2 * thumbInset_;
    // With a 32 by 18 track and an inset of 2 the thumb is 14 wide and x runs from 2 to 2 + 14 =
    // 16.
    const double x = thumbInset_ + t * (trackWidth_ - 2 * thumbInset_ - d);
    const QRectF thumb(x, thumbInset_, d, d);
    // The thumb's shadow: black at 0.18, radius 1.5, one point down.
    p.setPen(Qt::NoPen);
    // Three discs that grow by 1.5, 1 and 0.5 overlap into a soft edge; where all three lie on top
    // of each other the black adds up to about 0.17.
    for (int i = 3; i >= 1; --i) {
        p.setBrush(QColor::fromRgbF(0, 0, 0, 0.06f));
        p.drawEllipse(thumb.translated(0, 1).adjusted(-0.5 * i, -0.5 * i, 0.5 * i, 0.5 * i));
    }
    p.setBrush(Qt::white);
    p.drawEllipse(thumb);
    // The oversized radius is cut to fit the track. The ring is white when the switch is on, as an
    // accent one would not show on the accent track.
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, r, 99, on_ ? QColor(Qt::white) : resolve(this, ColorRole::accent));
}

// ---- DbReadout ----------------------------------------------------------------------------

namespace {
QFont readoutSmallFont() { return Fonts::font(10.5, Weight::regular, true); }
QFont readoutValueFont() { return Fonts::font(11, Weight::bold, true); }
} // namespace

DbReadout::DbReadout(QString prefix, Qt::Alignment alignment, QWidget* parent)
    : QWidget(parent), prefix_(std::move(prefix)), value_("-80"), alignment_(alignment), prefixText_(prefix_),
      valueText_(value_), unitText_("dB")
{
    setFixedSize(84, 16);
    for (auto [text, font] : {std::pair{&prefixText_, readoutSmallFont()}, {&valueText_, readoutValueFont()},
             {&unitText_, readoutSmallFont()}}) {
        text->setTextFormat(Qt::PlainText);
        // Lays the text out ahead of painting. The font has to be the one paintEvent sets, or Qt
        // lays the text out again.
        text->prepare(QTransform(), font);
    }
}

void DbReadout::setDb(float db)
{
    // Compares the formatted text, not the number, so level changes that read the same cost no
    // layout and no repaint.
    const QString value = q(dbReadoutValue(db));
    if (value == value_)
        return;
    value_ = value;
    valueText_.setText(value_);
    valueText_.prepare(QTransform(), readoutValueFont());
    update();
}

QString DbReadout::text() const { return prefix_ + " " + value_ + " dB"; }

void DbReadout::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::TextAntialiasing);
    const QFont small = readoutSmallFont(), bold = readoutValueFont();
    const double w = prefixText_.size().width() + 5 + valueText_.size().width() + 5 + unitText_.size().width();
    // Right-aligned text starts at what is left of the width: a total of 60 in the 84-pixel widget
    // starts at 24.
    double x = alignment_ & Qt::AlignRight ? width() - w : 0;
    const auto draw = [&](const QStaticText& text, const QFont& font, const QColor& color) {
        p.setFont(font);
        p.setPen(color);
        // Centred on the line as the font's own height would place it.
        p.drawStaticText(QPointF(x, (height() - QFontMetricsF(font).height()) / 2), text);
        // Moves on by the same gap of 5 that w counts, so the order of the three calls below is
        // the order on screen.
        x += text.size().width() + 5;
    };
    draw(prefixText_, small, resolve(this, ColorRole::textSecondary));
    draw(valueText_, bold, resolve(this, ColorRole::textPrimary));
    draw(unitText_, small, resolve(this, ColorRole::textSecondary));
}

// ---- Kbd ----------------------------------------------------------------------------------

Kbd::Kbd(QString glyph, QWidget* parent) : QWidget(parent), glyph_(std::move(glyph))
{
    setFixedSize(sizeHint());
}

QSize Kbd::sizeHint() const
{
    const QFontMetricsF fm(Fonts::font(10, Weight::semibold, true));
    // A glyph 7.2 wide would need 8 + 6 = 14 and gets the minimum of 16; one 14.3 wide gets 21.
    return {int(std::max(16.0, std::ceil(fm.horizontalAdvance(glyph_)) + 6)), 16};
}

void Kbd::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 3);
    p.fillPath(shape, resolve(this, ColorRole::controlBackground));
    Painting::stroke(p, shape, resolve(this, Tint{ColorRole::primaryLabel, 0.18}));
    p.setFont(Fonts::font(10, Weight::semibold, true));
    p.setPen(resolve(this, ColorRole::textSecondary));
    p.drawText(rect(), Qt::AlignCenter, glyph_);
}

// ---- BannerView ---------------------------------------------------------------------------

BannerView::BannerView(const BannerLook& look, QWidget* parent) : QAbstractButton(parent), look_(look)
{
    setFocusPolicy(look.clickable ? Qt::TabFocus : Qt::NoFocus);
    setFixedHeight(26);
    setToolTip(q(look.tooltip));
    setAccessibleName(q(look.text));
    if (look.clickable)
        setCursor(Qt::PointingHandCursor);
    // A banner that is not clickable still emits clicked when pressed, hence the check on the look
    // as well as on onTap.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (look_.clickable && onTap)
            onTap();
    });
}

QSize BannerView::sizeHint() const { return {200, 26}; }
// Far below the hint, so a long text is elided instead of forcing the layout wider.
QSize BannerView::minimumSizeHint() const { return {40, 26}; }

namespace {
QFont bannerFont(bool clickable)
{
    // Used for measuring and for painting; if the two differed, the elided text might not fit its
    // rectangle.
    return clickable ? Fonts::font(11.5, Weight::semibold) : Fonts::font(11, Weight::medium);
}
QFont trailingFont() { return Fonts::font(10.5, Weight::regular, true); }
} // namespace

BannerView::TextLayout BannerView::textLayout() const
{
    // Between the symbol and the right edge: the text, then the trailing
    // version. The version takes what the text leaves, and at least half
    // the room when both do not fit; a longer one is cut (the tooltip
    // names it whole).
    constexpr double gap = 6;
    const double left = 10 + symbolPixels(11) + 6;
    const double right = width() - 10;
    const double room = std::max(0.0, right - left);
    const QFontMetricsF textMetrics(bannerFont(look_.clickable));
    TextLayout laid;
    double textRoom = room;
    if (!look_.trailing.empty()) {
        const QFontMetricsF trailingMetrics(trailingFont());
        const QString trailing = q(look_.trailing);
        const double wanted = trailingMetrics.horizontalAdvance(trailing);
        const double textWanted = textMetrics.horizontalAdvance(q(look_.text));
        // In a banner 300 wide, room is 261. A text of 150 and a version of 60 both fit: the
        // version gets 60, the text 195. With 220 and 160, the version is held to (261 - 6) / 2 =
        // 127.5.
        const double trailingRoom = std::max(0.0, std::min(wanted, std::max(room - gap - textWanted, (room - gap) / 2)));
        laid.trailing = trailingMetrics.elidedText(trailing, Qt::ElideRight, trailingRoom);
        // Eliding cuts at whole characters, so the result can be narrower than its room; the text
        // gets the difference.
        const double shown = std::min(trailingRoom, trailingMetrics.horizontalAdvance(laid.trailing));
        laid.trailingRect = QRectF(right - shown, 0, shown, height());
        textRoom = std::max(0.0, room - gap - shown);
    }
    laid.text = textMetrics.elidedText(q(look_.text), Qt::ElideRight, textRoom);
    laid.textRect = QRectF(left, 0, textRoom, height());
    return laid;
}

void BannerView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPainterPath shape = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 7);
    p.fillPath(shape, resolve(this, ColorRole::warningFaint));
    Painting::stroke(p, shape, resolve(this, Tint{ColorRole::warning, 0.55}));
    const QColor fg = resolve(this, ColorRole::warningDeep);
    const int s = symbolPixels(11);
    drawSymbolAt(p, look_.symbol, QPointF(10, (height() - s) / 2.0), 11, fg);
    // Worked out anew for each paint, so it follows a resize.
    const TextLayout laid = textLayout();
    p.setFont(bannerFont(look_.clickable));
    p.setPen(fg);
    p.drawText(laid.textRect, Qt::AlignVCenter | Qt::AlignLeft, laid.text);
    if (!laid.trailing.isEmpty()) {
        p.setFont(trailingFont());
        p.setPen(resolve(this, Tint{ColorRole::warningDeep, 0.85}));
        p.drawText(laid.trailingRect, Qt::AlignVCenter | Qt::AlignRight, laid.trailing);
    }
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, QRectF(rect()), 7, resolve(this, ColorRole::warningDeep));
}

} // namespace hushcaster
