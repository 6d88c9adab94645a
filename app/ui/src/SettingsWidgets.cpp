/*
 * Builds the content of a settings pane from a description and runs its controls. PaneView calls
 * its builder, compares the signature of the result with the last one, and on a difference
 * replaces the widget tree. Controls do not change the model themselves: a user's action calls a
 * callback copied from the description and then queues a refresh, so the display follows what the
 * model says next. A rebuild carries over the embedded views, the keyboard focus and the scroll
 * position. Painted controls read the theme as they paint, whereas labels take their colours when
 * built, so a palette change needs a rebuild.
 */
#include "hushcaster/ui/SettingsWidgets.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/KeyboardFocus.h"
#include "hushcaster/ui/Painting.h"
#include "hushcaster/ui/SymbolCatalog.h"
#include "hushcaster/ui/Theme.h"

#include <QEvent>
#include <algorithm>
#include <cmath>
#include <QGraphicsOpacityEffect>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace hushcaster {

namespace {

// Scales the alpha the colour already has: 0.5 applied to a colour at 0.5 gives 0.25. Callers that
// want an exact value pass the colour through opaque() first.
QColor withAlpha(QColor c, qreal alpha)
{
    c.setAlphaF(float(c.alphaF() * alpha));
    return c;
}

QColor roleColor(const Theme& t, SettingsColor role)
{
    switch (role) {
    case SettingsColor::textPrimary: return t.textPrimary();
    case SettingsColor::textSecondary: return t.textSecondary();
    case SettingsColor::textTertiary: return t.textTertiary();
    case SettingsColor::red: return t.systemRed;
    }
    // Reached only by a value outside the enum; the switch has no default, so compilers can warn
    // when a new role is not handled.
    return t.textPrimary();
}

QColor opaque(QColor c)
{
    c.setAlpha(255);
    return c;
}

QLabel* label(const QString& text, const QFont& font, const QColor& color, QWidget* parent = nullptr)
{
    auto* l = new QLabel(text, parent);
    l->setFont(font);
    QPalette p = l->palette();
    p.setColor(QPalette::WindowText, color);
    l->setPalette(p);
    // Plain text keeps QLabel from guessing the format, so a string that looks like markup is
    // shown literally.
    l->setTextFormat(Qt::PlainText);
    return l;
}

// A label whose text wraps at spaces and, in a word wider than the line
// (a device's name such as "alsa_input.usb-…-00.multichannel-input"),
// anywhere: however long, it never needs more width than the row gives it,
// so the controls beside it stay in view. QLabel breaks only at spaces.
class WrappingLabel final : public QLabel {
public:
    WrappingLabel(const QString& text, const QFont& font, const QColor& color) : QLabel(text)
    {
        setFont(font);
        QPalette p = palette();
        p.setColor(QPalette::WindowText, color);
        setPalette(p);
        setTextFormat(Qt::PlainText);
        setWordWrap(true);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    }
    bool hasHeightForWidth() const override { return true; }
    // Rounded up, since a fraction of a pixel cut off would clip the last line.
    int heightForWidth(int width) const override { return int(std::ceil(laidOut(width).height())); }
    // As QLabel: the text in one line, up to 80 average characters.
    QSize sizeHint() const override
    {
        const QFontMetricsF m(font());
        // The extra pixel keeps a one-line text from wrapping through rounding. An advance of
        // 412.3 asks for 413 + 1 = 414 pixels; with an average character of 7 pixels, anything
        // longer is capped at 560 and wraps.
        const int w = std::min(int(std::ceil(m.horizontalAdvance(text()))) + 1, QFontMetrics(font()).averageCharWidth() * 80);
        return {w, heightForWidth(w)};
    }
    // A few characters wide and one line high: the row decides the width,
    // the text wraps into it (the height follows from heightForWidth).
    QSize minimumSizeHint() const override
    {
        const int w = std::min(sizeHint().width(), QFontMetrics(font()).averageCharWidth() * 8);
        // Laid out at the largest widget width the text does not wrap, which yields the height of
        // a single line.
        return {w, heightForWidth(QWIDGETSIZE_MAX)};
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setPen(palette().color(QPalette::WindowText));
        QTextLayout layout(text(), font());
        // Painting uses the same lay() and the same width as heightForWidth(), so the lines drawn
        // break exactly where the measured height assumed. Measuring one way and drawing another
        // would clip text or leave gaps.
        lay(layout, width());
        layout.draw(&p, QPointF(0, 0));
    }

private:
    // Breaks the text into lines of the given width and stacks them from y = 0, each placed below
    // the height of the one before. Both measuring and painting depend on it.
    void lay(QTextLayout& layout, int width) const
    {
        QTextOption option(alignment());
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        layout.setTextOption(option);
        layout.beginLayout();
        qreal y = 0;
        for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
            // A width of zero or less, possible before the first layout, is raised to 1 so that
            // every line has a positive width.
            line.setLineWidth(std::max(1, width));
            line.setPosition(QPointF(0, y));
            y += line.height();
        }
        layout.endLayout();
    }
    QRectF laidOut(int width) const
    {
        QTextLayout layout(text(), font());
        lay(layout, width);
        return layout.boundingRect();
    }
};

QFont spaced(QFont f, qreal spacing)
{
    f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return f;
}

// The card of a group: control background, hairline border, rounded.
class Card final : public QWidget {
public:
    explicit Card(qreal radius, QWidget* parent = nullptr) : QWidget(parent), radius_(radius) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        const Theme t = Theme::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The quarter-pixel inset holds the outline inside the widget, whose edge clips whatever
        // is painted beyond it.
        const QRectF r = QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25);
        const auto path = Painting::continuousRoundedRect(r, radius_);
        p.fillPath(path, t.controlBackground);
        Painting::stroke(p, path, withAlpha(opaque(t.primaryLabel), 0.12));
    }

private:
    qreal radius_;
};

// A pane's header: its title, and its subtitle when it has one.
class PaneHeader final : public QWidget {
public:
    PaneHeader(const HeaderContent& header, const Theme& t)
    {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(3);
        auto* title = label(QString::fromStdString(header.title), spaced(Fonts::font(22, Fonts::Weight::bold), -0.4),
            t.textPrimary());
        title->setObjectName("pane.title");
        v->addWidget(title);
        if (header.subtitle) {
            auto* sub = label(QString::fromStdString(*header.subtitle), Fonts::font(12.5), t.textSecondary());
            sub->setWordWrap(true);
            v->addWidget(sub);
        }
    }
};

// A titled group of rows: the caption ("group.<title>") over the card
// ("card.<title>") that holds the rows.
class SettingGroup final : public QWidget {
public:
    SettingGroup(const std::string& title, const Theme& t)
    {
        auto* v = new QVBoxLayout(this);
        v->setContentsMargins(0, 0, 0, 0);
        v->setSpacing(8);
        auto* caption = label(QString::fromStdString(title), Fonts::caption(11, 0.5), t.textSecondary());
        caption->setObjectName(QString::fromStdString("group." + title));
        v->addWidget(caption);
        auto* card = new Card(10);
        card->setObjectName(QString::fromStdString("card." + title));
        rows_ = new QVBoxLayout(card);
        rows_->setContentsMargins(0, 0, 0, 0);
        // The rows touch each other; the visible separation is the divider that SettingRow paints
        // along its own bottom edge.
        rows_->setSpacing(0);
        v->addWidget(card);
    }
    void addRow(QWidget* row) { rows_->addWidget(row); }

private:
    QVBoxLayout* rows_;
};

// A row: draws its divider under the title column unless it is the last.
class SettingRow final : public QWidget {
public:
    SettingRow(bool last, int dividerInset, QWidget* parent = nullptr)
        : QWidget(parent), last_(last), inset_(dividerInset)
    {
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (last_)
            return;
        // The separator colour, at half opacity.
        QPainter p(this);
        // The painter's opacity multiplies the colour's alpha, so the line ends up at 0.5 * 0.2 =
        // 0.1.
        p.setOpacity(0.5);
        p.fillRect(QRectF(inset_, height() - 1, width() - inset_, 1), withAlpha(opaque(Theme::of(this).primaryLabel), 0.2));
    }

private:
    bool last_;
    int inset_;
};

// The square tile behind a row's symbol.
class IconTile final : public QWidget {
public:
    IconTile(std::string symbol, QWidget* parent = nullptr) : QWidget(parent), symbol_(std::move(symbol))
    {
        setFixedSize(30, 30);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const Theme t = Theme::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 7), withAlpha(opaque(t.primaryLabel), 0.05));
        const int size = 16;
        const QPixmap pm = SymbolCatalog::pixmap(symbol_, size, t.textPrimary(), {}, devicePixelRatioF());
        // Centres the symbol in the tile: (30 - 16) / 2 = 7 on both axes.
        p.drawPixmap(QPointF((width() - size) / 2.0, (height() - size) / 2.0), pm);
    }

private:
    std::string symbol_;
};

// The About pane's identity card.
class IdentityCard final : public QWidget {
public:
    explicit IdentityCard(const IdentityCardContent& desc, QWidget* parent = nullptr) : QWidget(parent)
    {
        const Theme t = Theme::of(parent);
        // The mark's widget carries room for its shadow around the square:
        // the card's padding and the spacing after the mark leave that room
        // out, so the square itself sits 22 pt in and 18 pt before the name.
        auto* row = new QHBoxLayout(this);
        // The left margin is 22 - 16 = 6, and the mark's own room of 16 brings the square to 22.
        // To its right, 16 of room plus 18 of spacing minus 16 leaves the 18 before the name.
        row->setContentsMargins(22 - AppMark::kRoom, 22 - AppMark::kRoom, 22, 22 - AppMark::kRoom);
        row->setSpacing(18);
        auto* mark = new AppMark;
        row->addWidget(mark, 0, Qt::AlignVCenter);
        row->addSpacing(-AppMark::kRoom);
        auto* column = new QVBoxLayout;
        column->setSpacing(2);
        column->addStretch(1);
        column->addWidget(label(QString::fromStdString(desc.name), spaced(Fonts::font(18, Fonts::Weight::bold), -0.2),
            t.textPrimary()));
        // The version line wraps rather than widen the pane past a small window.
        auto* version = label(QString::fromStdString(desc.versionLine), Fonts::font(12.5), t.textSecondary());
        version->setWordWrap(true);
        version->setObjectName("about.version");
        column->addWidget(version);
        column->addStretch(1);
        row->addLayout(column);
        row->addStretch(1);
        auto* quit = new QuitButton(QString::fromStdString(desc.quitTitle));
        quit->setObjectName("about.quit");
        // desc refers to the pane's current description, which the next refresh replaces, so the
        // handler keeps its own copy of the callback.
        auto action = desc.quit;
        QObject::connect(quit, &QAbstractButton::clicked, quit, [action] {
            if (action)
                action();
        });
        row->addWidget(quit, 0, Qt::AlignVCenter);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        const Theme t = Theme::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto path = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 14);
        p.fillPath(path, t.controlBackground);
        Painting::stroke(p, path, withAlpha(opaque(t.primaryLabel), 0.12));
    }

private:
    class AppMark final : public QWidget {
    public:
        static constexpr int kRoom = 16;
        // The square takes 56, and the room on both sides makes the widget 56 + 32 = 88 in each
        // direction. The shadow needs this space because a widget cannot paint outside its own
        // rectangle.
        AppMark() { setFixedSize(56 + 2 * kRoom, 56 + 2 * kRoom); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            const Theme t = Theme::of(this);
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QRectF box(kRoom, kRoom, 56, 56);
            const QColor accent = t.color(BrandColors::accent());
            const QPixmap& shadow = shadow_.shadow(box.size(), 14, withAlpha(accent, 0.35), 10, 6, devicePixelRatioF());
            p.drawPixmap(shadow_.origin(box), shadow);
            QLinearGradient g(box.topLeft(), box.bottomRight());
            g.setColorAt(0, accent);
            g.setColorAt(1, t.color(BrandColors::accentDeep()));
            p.fillPath(Painting::continuousRoundedRect(box, 14), g);
            const QPixmap pm = SymbolCatalog::pixmap("waveform", 28, Qt::white, {}, devicePixelRatioF());
            // Half of the 28-pixel symbol is subtracted from the centre of the square on each
            // axis.
            p.drawPixmap(QPointF(box.center().x() - 14, box.center().y() - 14), pm);
        }

    private:
        Painting::ShadowCache shadow_;
    };

    class QuitButton final : public QAbstractButton {
    public:
        explicit QuitButton(const QString& title)
        {
            setText(title);
            setFont(Fonts::font(12.5, Fonts::Weight::semibold));
            setCursor(Qt::PointingHandCursor);
            setFocusPolicy(Qt::TabFocus);
        }
        // Leaves 14 pixels on either side of the title.
        QSize sizeHint() const override { return {fontMetrics().horizontalAdvance(text()) + 28, 30}; }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            const Theme t = Theme::of(this);
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 8), t.color(BrandColors::accent()));
            p.setPen(Qt::white);
            p.setFont(font());
            p.drawText(rect(), Qt::AlignCenter, text());
            if (Painting::showsFocusRing(this))
                Painting::focusRing(p, QRectF(rect()), 8, Qt::white);
        }
    };
};

} // namespace

// ---- SwitchToggle -----------------------------------------------------------------------

SwitchToggle::SwitchToggle(QWidget* parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setCheckable(true); // the on state, for assistive technologies
    setFixedSize(sizeHint());
    // A click passes the opposite of on_ to onChange but leaves on_ as it is, so the knob moves
    // only when setOn() is called. In a pane, that happens on the new switch which the rebuild
    // creates from the model's state.
    connect(this, &QAbstractButton::clicked, this, [this] {
        if (onChange)
            onChange(!on_);
    });
}

void SwitchToggle::setOn(bool on)
{
    on_ = on;
    setChecked(on);
    update();
}

void SwitchToggle::paintEvent(QPaintEvent*)
{
    const Theme t = Theme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(Painting::kDisabledOpacity);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.fillPath(Painting::capsule(track),
        on_ ? t.color(BrandColors::accent()) : withAlpha(opaque(t.primaryLabel), t.scheme == ColorScheme::dark ? 0.25 : 0.12));
    // The knob keeps 2 pixels of track around it. In a widget of 40 by 24, say, the track runs
    // from x 1 to 39 with height 22, so the knob is 18 across and starts at x 3 when off and at 39
    // - 2 - 18 = 19 when on.
    const qreal d = track.height() - 4;
    const QRectF knob(on_ ? track.right() - 2 - d : track.left() + 2, track.top() + 2, d, d);
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.setBrush(Qt::white);
    p.drawEllipse(knob);
    // An accent ring would not show on the accent track of a switch that is on, so the ring turns
    // white there.
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, QRectF(rect()), 99, on_ ? QColor(Qt::white) : t.color(BrandColors::accent()));
}

// ---- SegmentedControl -----------------------------------------------------------------

namespace {

// One segment as keyboards and assistive technologies reach it: named by its
// label, checked when selected, pressed with Space. The control paints the
// segments and takes the mouse; a segment paints only its focus ring.
class Segment final : public QAbstractButton {
public:
    Segment(const QString& label, bool selected, QWidget* parent) : QAbstractButton(parent)
    {
        setText(label);
        setAccessibleName(label);
        setFocusPolicy(Qt::TabFocus);
        setCheckable(true);
        setChecked(selected);
        // Mouse events pass through to the control beneath, which finds the segment by position in
        // mouseReleaseEvent(). The segment's clicked signal is therefore left to the keyboard and
        // assistive technologies.
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void nextCheckState() override {} // shows the selection it is given
    void keyPressEvent(QKeyEvent* event) override
    {
        // An ignored key event goes on to the parent widget, which is how the arrows reach
        // SegmentedControl::keyPressEvent().
        if (event->key() == Qt::Key_Left || event->key() == Qt::Key_Right)
            event->ignore(); // the control moves the selection
        else
            QAbstractButton::keyPressEvent(event);
    }
    void paintEvent(QPaintEvent*) override
    {
        if (!Painting::showsFocusRing(this))
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        Painting::focusRing(p, QRectF(rect()), 5, Theme::of(this).color(BrandColors::accent()));
    }
};

} // namespace

SegmentedControl::SegmentedControl(std::vector<PickerOption> options, std::optional<std::string> selected, int width,
    QWidget* parent)
    : QWidget(parent), options_(std::move(options)), selected_(std::move(selected)), width_(width)
{
    // Size and font have to be set before the loop, because segmentRect() computes from width()
    // and fontMetrics().
    setFixedSize(width_, 24);
    setFont(Fonts::font(12, Fonts::Weight::medium));
    setCursor(Qt::PointingHandCursor);
    const int sel = selectedIndex();
    for (int i = 0; i < int(options_.size()); ++i) {
        auto* segment = new Segment(QString::fromStdString(options_[std::size_t(i)].label), i == sel, this);
        segment->setGeometry(segmentRect(i));
        // Only reports the choice. selected_ is fixed at construction, so the highlight moves when
        // the owner creates a new control with the new value.
        connect(segment, &QAbstractButton::clicked, this, [this, i] {
            if (isEnabled() && onSelect)
                onSelect(options_[std::size_t(i)].value);
        });
        segments_.push_back(segment);
    }
}

QAbstractButton* SegmentedControl::segment(int index) const
{
    // An index outside the segments gives a null pointer, not an error.
    return index >= 0 && index < int(segments_.size()) ? segments_[std::size_t(index)] : nullptr;
}

void SegmentedControl::keyPressEvent(QKeyEvent* event)
{
    // Left and Right move the selection from the focused segment.
    const int step = event->key() == Qt::Key_Left ? -1 : event->key() == Qt::Key_Right ? 1 : 0;
    int focused = -1;
    for (int i = 0; i < int(segments_.size()); ++i)
        if (segments_[std::size_t(i)]->hasFocus())
            focused = i;
    // Other keys, a disabled control and a press with no segment focused go to the default
    // handling.
    if (step == 0 || focused < 0 || !isEnabled()) {
        QWidget::keyPressEvent(event);
        return;
    }
    // The selection stops at both ends and does not wrap: Left on the first segment gives max(0,
    // -1) = 0, so focus stays and onSelect is not called.
    const int next = std::clamp(focused + step, 0, int(segments_.size()) - 1);
    // Focus moves before onSelect runs, so the pane's rebuild that follows finds the new segment
    // focused and restores focus to its replacement.
    segments_[std::size_t(next)]->setFocus(Qt::TabFocusReason);
    if (next != focused && onSelect)
        onSelect(options_[std::size_t(next)].value);
}

int SegmentedControl::selectedIndex() const
{
    for (std::size_t i = 0; i < options_.size(); ++i)
        if (selected_ && options_[i].value == *selected_)
            return int(i);
    // No selection, or a selected value that is not among the options, gives -1, and then no
    // segment is highlighted or checked.
    return -1;
}

QRect SegmentedControl::segmentRect(int index) const
{
    // Equal segments when every label fits; otherwise each label gets its
    // width and the rest is shared equally.
    const int n = std::max<int>(1, int(options_.size()));
    // Two pixels are kept free at each end. In a control 200 wide, inner is 196; labels needing
    // 40, 50 and 100 do not all fit the equal share of 65.3, so each gets its own width plus (196
    // - 190) / 3 = 2, making 42, 52 and 102.
    const qreal inner = width() - 4;
    std::vector<qreal> natural;
    qreal total = 0;
    for (const auto& o : options_) {
        natural.push_back(fontMetrics().horizontalAdvance(QString::fromStdString(o.label)) + 14.0);
        total += natural.back();
    }
    const qreal equal = inner / n;
    const bool fits = std::all_of(natural.begin(), natural.end(), [&](qreal w) { return w <= equal; });
    qreal x = 2;
    for (int i = 0; i < n && i < int(natural.size()); ++i) {
        // When the labels together need more than inner, the shared remainder is negative and
        // every segment shrinks by the same amount; paintEvent() then elides the text.
        const qreal w = fits ? equal : natural[std::size_t(i)] + (inner - total) / n;
        if (i == index)
            return QRectF(x, 2, w, height() - 4).toRect();
        x += w;
    }
    return QRectF(x, 2, equal, height() - 4).toRect();
}

void SegmentedControl::paintEvent(QPaintEvent*)
{
    const Theme t = Theme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(Painting::kDisabledOpacity);
    const bool dark = t.scheme == ColorScheme::dark;
    p.fillPath(Painting::continuousRoundedRect(QRectF(rect()), 7), withAlpha(opaque(t.primaryLabel), dark ? 0.10 : 0.07));
    const int sel = selectedIndex();
    if (sel >= 0) {
        const QRectF r = QRectF(segmentRect(sel));
        const auto path = Painting::continuousRoundedRect(r, 5);
        p.fillPath(path, dark ? QColor(0x5A, 0x5A, 0x5E) : QColor(Qt::white));
        Painting::stroke(p, path, QColor(0, 0, 0, dark ? 60 : 30));
    }
    p.setFont(font());
    for (int i = 0; i < int(options_.size()); ++i) {
        p.setPen(i == sel ? t.textPrimary() : t.textSecondary());
        const QRect r = segmentRect(i);
        // The text is shortened to leave about 3 pixels free on either side of the segment.
        p.drawText(r, Qt::AlignCenter, fontMetrics().elidedText(QString::fromStdString(options_[std::size_t(i)].label),
                                           Qt::ElideRight, r.width() - 6));
        // A separator is drawn at the left edge of a segment unless the segment or its left
        // neighbour is selected, since the highlight already marks that boundary. With four
        // options and the second one selected, only the line before the fourth appears.
        if (i > 0 && i != sel && i - 1 != sel) {
            p.setPen(QPen(withAlpha(opaque(t.primaryLabel), 0.15), 1));
            p.drawLine(QPointF(r.left(), 7), QPointF(r.left(), height() - 7));
        }
    }
}

void SegmentedControl::mouseReleaseEvent(QMouseEvent* event)
{
    if (!isEnabled() || event->button() != Qt::LeftButton)
        return;
    // The position at release decides, wherever the button went down. Unlike the arrow keys, a
    // click on the segment already selected calls onSelect again. A release outside the segments
    // does nothing.
    for (int i = 0; i < int(options_.size()); ++i)
        if (segmentRect(i).contains(event->position().toPoint())) {
            if (onSelect)
                onSelect(options_[std::size_t(i)].value);
            return;
        }
}

// ---- PopUpPicker ----------------------------------------------------------------------

PopUpPicker::PopUpPicker(const PickerControl& picker, QWidget* parent) : QComboBox(parent)
{
    setFocusPolicy(Qt::StrongFocus);
    setFixedWidth(picker.width);
    setFont(Fonts::font(12.5));
    // Stays at -1 when nothing is selected or the value is not offered, which leaves the box
    // showing no item.
    int current = -1;
    for (const auto& o : picker.options) {
        // count() is read before addItem(), so it is the index this option is about to get. If two
        // options share the selected value, the later one wins.
        if (picker.selected && o.value == *picker.selected)
            current = count();
        addItem(QString::fromStdString(o.label), QString::fromStdString(o.value));
    }
    setCurrentIndex(current);
    setEnabled(picker.enabled);
    // activated fires for a choice made by the user and not for setCurrentIndex(), so filling the
    // box above is never reported as a selection. The value travels as item data, separate from
    // the label shown.
    connect(this, &QComboBox::activated, this, [this](int index) {
        if (onSelect && index >= 0)
            onSelect(itemData(index).toString().toStdString());
    });
}

void PopUpPicker::wheelEvent(QWheelEvent* event)
{
    // A closed combo box would otherwise change its choice when the wheel turns over it while the
    // user scrolls the pane.
    event->ignore(); // to the scroll area
}

void PopUpPicker::keyPressEvent(QKeyEvent* event)
{
    // The arrows open the list instead of stepping through the values in place, where every step
    // would call onSelect and take effect at once.
    if (event->key() == Qt::Key_Up || event->key() == Qt::Key_Down) {
        showPopup();
        event->accept();
        return;
    }
    QComboBox::keyPressEvent(event);
}

// ---- LinkButton -----------------------------------------------------------------------

LinkButton::LinkButton(const QString& title, bool primary, QWidget* parent) : QAbstractButton(parent), primary_(primary)
{
    setText(title);
    setFocusPolicy(Qt::TabFocus);
    setFont(Fonts::font(11.5, Fonts::Weight::semibold));
    setCursor(Qt::PointingHandCursor);
    // Comes after setText() and setFont(), because sizeHint() measures the text in the current
    // font.
    setFixedSize(sizeHint());
}

QSize LinkButton::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(text()) + 20, 24};
}

void LinkButton::paintEvent(QPaintEvent*)
{
    const Theme t = Theme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled())
        p.setOpacity(Painting::kDisabledOpacity);
    const auto path = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6);
    if (primary_) {
        p.fillPath(path, t.color(BrandColors::accent()));
        p.setPen(Qt::white);
    } else {
        p.fillPath(path, t.controlBackground);
        Painting::stroke(p, path, withAlpha(opaque(t.primaryLabel), 0.18));
        p.setPen(t.textPrimary());
    }
    // The pressed shade goes over the background but under the title, which keeps its full
    // contrast.
    if (isDown())
        p.fillPath(path, QColor(0, 0, 0, 25));
    p.setFont(font());
    p.drawText(rect(), Qt::AlignCenter, text());
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, QRectF(rect()), 6, primary_ ? QColor(Qt::white) : t.color(BrandColors::accent()));
}

// ---- IconButton -----------------------------------------------------------------------

IconButton::IconButton(const IconButtonControl& control, QWidget* parent)
    : QAbstractButton(parent), symbol_(control.symbol), tint_(control.tint)
{
    setFixedSize(24, 24);
    setEnabled(!control.disabled);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
    setObjectName(QString::fromStdString(control.symbol));
    // The button has no text, so a screen reader depends on this name. As it is set here,
    // makeRow() does not replace it with the row's title.
    setAccessibleName(control.symbol == "chevron.up" ? "Move up"
            : control.symbol == "chevron.down"       ? "Move down"
            : control.symbol == "xmark"              ? "Remove"
                                                     : QString::fromStdString(control.symbol));
}

void IconButton::paintEvent(QPaintEvent*)
{
    const Theme t = Theme::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const auto path = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 6);
    p.fillPath(path, t.controlBackground);
    Painting::stroke(p, path, withAlpha(opaque(t.primaryLabel), 0.18));
    // A disabled button shows a fainter symbol whatever its tint, while its background and outline
    // stay the same.
    const QColor tint = isEnabled() ? roleColor(t, tint_) : t.textTertiary();
    const QPixmap pm = SymbolCatalog::pixmap(symbol_, 12, tint, {}, devicePixelRatioF());
    p.drawPixmap(QPointF(6, 6), pm);
    if (Painting::showsFocusRing(this))
        Painting::focusRing(p, QRectF(rect()), 6, t.color(BrandColors::accent()));
}

// ---- StatusPill -----------------------------------------------------------------------

StatusPill::StatusPill(PermissionStatus status, QWidget* parent) : QWidget(parent), status_(status)
{
    setFont(Fonts::font(11, Fonts::Weight::semibold));
    setFixedSize(sizeHint());
    setObjectName("pill");
}

QSize StatusPill::sizeHint() const
{
    // 10 pixels of padding at each end, a dot of 6 and a gap of 6, then the label: a label 50 wide
    // makes a pill of 82. paintEvent() repeats these numbers, with the dot at x 10 and the text at
    // 10 + 6 + 6 = 22, so both places must change together.
    return {20 + 6 + 6 + fontMetrics().horizontalAdvance(QString::fromUtf8(pillLabel(status_).data(),
                                 qsizetype(pillLabel(status_).size()))),
        22};
}

void StatusPill::paintEvent(QPaintEvent*)
{
    const Theme t = Theme::of(this);
    QColor dot, text, fill;
    switch (status_) {
    case PermissionStatus::granted:
        dot = t.color(BrandColors::accent());
        text = t.accentText();
        fill = t.color(BrandColors::accentFaint());
        break;
    case PermissionStatus::denied:
        dot = t.systemRed;
        text = withAlpha(t.systemRed, 0.85);
        fill = withAlpha(t.systemRed, 0.14);
        break;
    // Pending and unknown share the neutral colours; only the label can tell them apart.
    case PermissionStatus::pending:
    case PermissionStatus::unknown:
        dot = t.textTertiary();
        text = t.textSecondary();
        fill = withAlpha(opaque(t.primaryLabel), 0.06);
        break;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.fillPath(Painting::capsule(QRectF(rect())), fill);
    p.setPen(Qt::NoPen);
    p.setBrush(dot);
    p.drawEllipse(QRectF(10, height() / 2.0 - 3, 6, 6));
    p.setPen(text);
    p.setFont(font());
    p.drawText(QRect(22, 0, width() - 22, height()), Qt::AlignVCenter | Qt::AlignLeft,
        QString::fromUtf8(pillLabel(status_).data(), qsizetype(pillLabel(status_).size())));
}

// ---- PaneView -------------------------------------------------------------------------

PaneView::PaneView(Builder builder, EmbeddedFactory embedded, QWidget* parent)
    : QWidget(parent), builder_(std::move(builder)), embeddedFactory_(std::move(embedded)), layout_(new QVBoxLayout(this))
{
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSpacing(0);
    // The builder runs inside the constructor, so whatever it captures must be ready beforehand.
    // The refresh is forced because signature_ is still empty, and an equally empty first
    // signature would otherwise leave the pane unbuilt.
    refresh(true);
}

void PaneView::scheduleRefresh()
{
    // Requests made before the timer fires collapse into one. Waiting for the event loop also lets
    // a control finish its own signal handler before a rebuild retires it.
    if (refreshQueued_)
        return;
    refreshQueued_ = true;
    QTimer::singleShot(0, this, [this] {
        refreshQueued_ = false;
        refresh();
    });
}

void PaneView::refresh(bool force)
{
    // The builder runs on every refresh, but the widgets are replaced only when the signature
    // differs. A change that signature() does not cover therefore stays invisible, and the
    // existing controls keep the callbacks they copied earlier.
    desc_ = builder_();
    std::string signature = desc_.signature();
    if (!force && signature == signature_)
        return;
    signature_ = std::move(signature);
    rebuild();
}

void PaneView::changeEvent(QEvent* event)
{
    QWidget::changeEvent(event);
    // Clearing the stored signature makes the queued refresh see a difference and rebuild,
    // although the description is the same. The refresh runs only later, so the order of the two
    // expressions does not matter.
    if (event->type() == QEvent::PaletteChange)
        scheduleRefresh(), signature_.clear();
}

QWidget* PaneView::makeControl(const Control& control)
{
    // Chooses the widget at compile time from the type held by the variant; the last branch takes
    // what the others leave, the icon buttons. Callbacks are copied into the handlers because
    // desc_ is replaced by later refreshes while the widgets may remain.
    return std::visit(
        [this](const auto& c) -> QWidget* {
            using C = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<C, SwitchControl>) {
                auto* w = new SwitchToggle;
                w->setOn(c.on);
                w->setEnabled(c.enabled);
                // The callback runs first and the refresh is queued after it, so the next
                // description already includes its effect. The handlers for pickers and buttons
                // follow the same order.
                w->onChange = [this, fn = c.onChange](bool on) {
                    if (fn)
                        fn(on);
                    scheduleRefresh();
                };
                return w;
            } else if constexpr (std::is_same_v<C, PickerControl>) {
                auto act = [this, fn = c.onSelect](const std::string& v) {
                    if (fn)
                        fn(v);
                    scheduleRefresh();
                };
                if (c.style == PickerControl::Style::segmented) {
                    auto* w = new SegmentedControl(c.options, c.selected, c.width);
                    w->setEnabled(c.enabled);
                    w->onSelect = act;
                    return w;
                }
                auto* w = new PopUpPicker(c);
                w->onSelect = act;
                return w;
            } else if constexpr (std::is_same_v<C, ButtonControl>) {
                auto* w = new LinkButton(QString::fromStdString(c.title), c.primary);
                w->setEnabled(c.enabled);
                QObject::connect(w, &QAbstractButton::clicked, this, [this, fn = c.action] {
                    if (fn)
                        fn();
                    scheduleRefresh();
                });
                return w;
            } else if constexpr (std::is_same_v<C, PillControl>) {
                return new StatusPill(c.status);
            } else {
                auto* w = new IconButton(c);
                QObject::connect(w, &QAbstractButton::clicked, this, [this, fn = c.action] {
                    if (fn)
                        fn();
                    scheduleRefresh();
                });
                return w;
            }
        },
        control);
}

QWidget* PaneView::makeRow(const RowContent& desc)
{
    const Theme t = Theme::of(this);
    // The divider starts where the title does: 14 of margin, 30 of icon tile and 12 of spacing
    // make 56; without an icon only the margin of 14 remains.
    auto* row = new SettingRow(desc.last, desc.icon ? 56 : 14);
    row->setObjectName(QString::fromStdString("row." + desc.title));
    auto* h = new QHBoxLayout(row);
    h->setContentsMargins(14, 10, 14, 10);
    h->setSpacing(12);
    if (desc.icon)
        h->addWidget(new IconTile(*desc.icon), 0, Qt::AlignVCenter);
    auto* text = new QVBoxLayout;
    text->setSpacing(2);
    // A long title or subtitle (a device's name, with or without spaces)
    // wraps, and never pushes the controls out of the row.
    auto* title =
        new WrappingLabel(QString::fromStdString(desc.title), Fonts::font(13, Fonts::Weight::semibold), t.textPrimary());
    title->setObjectName("title");
    text->addWidget(title);
    if (desc.subtitle) {
        auto* sub = new WrappingLabel(QString::fromStdString(*desc.subtitle), Fonts::font(11.5), t.textSecondary());
        sub->setObjectName("subtitle");
        // An explicit minimum replaces the smaller one from minimumSizeHint(), so a narrow row
        // does not squeeze the subtitle into a column a few characters wide.
        sub->setMinimumWidth(120);
        text->addWidget(sub);
    }
    // The stretch gives the text all the width that the controls leave free.
    h->addLayout(text, 1);
    h->addSpacing(12 - h->spacing() > 0 ? 12 - h->spacing() : 0);
    if (!desc.right.empty()) {
        auto* rightBox = new QWidget;
        rightBox->setObjectName("right");
        auto* r = new QHBoxLayout(rightBox);
        r->setContentsMargins(0, 0, 0, 0);
        r->setSpacing(desc.rightSpacing);
        const QString rowTitle = QString::fromStdString(desc.title);
        for (const auto& c : desc.right) {
            // A switch has no text and takes the row's title as its name, and so do the pickers
            // and the pill, which are not buttons. A LinkButton keeps its own title, and an
            // IconButton already has a name.
            QWidget* control = makeControl(c);
            // A control is named by its row (a button by its own title);
            // the row's title describes the rest.
            if (control->accessibleName().isEmpty() && !qobject_cast<QAbstractButton*>(control))
                control->setAccessibleName(rowTitle);
            else if (auto* button = qobject_cast<QAbstractButton*>(control); button && button->accessibleName().isEmpty()
                     && button->text().isEmpty())
                button->setAccessibleName(rowTitle);
            control->setAccessibleDescription(rowTitle);
            r->addWidget(control, 0, Qt::AlignVCenter);
        }
        if (desc.rightOpacity < 1.0) {
            // The dimmed look of a disconnected entry's buttons.
            auto* effect = new QGraphicsOpacityEffect(rightBox);
            // The effect changes only the appearance of the box as a whole; whether a control
            // responds is still decided by its own enabled state.
            effect->setOpacity(desc.rightOpacity);
            rightBox->setGraphicsEffect(effect);
        }
        h->addWidget(rightBox, 0, Qt::AlignVCenter);
    }
    return row;
}

namespace {

// Where keyboard focus is within a pane, in terms that survive a redraw:
// the row and the index among its focusable controls, and the place in the
// pane's order (an embedded view comes back at its place).
struct FocusPlace {
    QString holder;
    int index = -1;
    int order = -1;
};

QList<QWidget*> focusables(QWidget* holder)
{
    QList<QWidget*> out;
    // findChildren() searches the whole subtree in a fixed order, so a tree rebuilt from the same
    // description gives matching indices. Disabled and hidden widgets are included, and a picker
    // counts too, because StrongFocus contains the TabFocus bit.
    for (auto* w : holder->findChildren<QWidget*>())
        if (w->focusPolicy() & Qt::TabFocus)
            out.push_back(w);
    return out;
}

std::optional<FocusPlace> focusPlace(QWidget* content)
{
    // The window remembers its focus widget even while it is inactive, so the place is also
    // recorded when another application is in front. There is nothing to record before the first
    // build.
    QWidget* focused = content ? content->window()->focusWidget() : nullptr;
    if (!focused || !content->isAncestorOf(focused))
        return std::nullopt;
    FocusPlace place;
    place.order = int(focusables(content).indexOf(focused));
    // Climbs from the focused widget to the row that contains it. Outside a row, as with the quit
    // button or an embedded view, holder stays empty and only order is used.
    for (QWidget* w = focused->parentWidget(); w && w != content; w = w->parentWidget())
        if (w->objectName().startsWith("row.")) {
            place.holder = w->objectName();
            place.index = int(focusables(w).indexOf(focused));
            break;
        }
    return place;
}

// Puts focus back on the same control of the new content; when that control
// cannot take it now (disabled, hidden, or its row gone), on the nearest
// control in the pane's order that can.
void restoreFocus(QWidget* content, const FocusPlace& place)
{
    const auto all = focusables(content);
    // The fallback place is limited to what the new content has: position 7 becomes 4 when just
    // five controls are left, and -1 when there are none.
    qsizetype at = std::min(qsizetype(place.order), all.size() - 1);
    if (auto* holder = place.holder.isEmpty() ? nullptr : content->findChild<QWidget*>(place.holder)) {
        // The place within the row takes precedence, since rows added or removed above it shift
        // the overall order but not the index inside the row.
        const auto inRow = focusables(holder);
        if (place.index >= 0 && place.index < inRow.size())
            at = all.indexOf(inRow[place.index]);
    }
    focusNearest(all, at, content);
}

QScrollArea* enclosingScrollArea(QWidget* w)
{
    for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* area = qobject_cast<QScrollArea*>(p))
            return area;
    return nullptr;
}

} // namespace

void PaneView::rebuild()
{
    // What the user was looking at and working with stays put across the
    // redraw: the scroll position and the focused control.
    QScrollArea* area = enclosingScrollArea(this);
    // Scroll position and focus are read before anything is dismantled: hiding the old content and
    // detaching the embedded views would both lose the focus.
    const int scrolled = area ? area->verticalScrollBar()->value() : 0;
    // A position of 0 never counts as the end, so a pane that fits without scrolling does not jump
    // down when it grows.
    const bool atEnd = area && scrolled > 0 && scrolled == area->verticalScrollBar()->maximum();
    const auto focus = focusPlace(content_);
    const Theme t = Theme::of(this);
    // Keep the embedded views: take them out of the old content first.
    for (auto& [id, w] : embedded_)
        if (w)
            w->setParent(nullptr);
    // The old tree survives until the event loop deletes it. It is therefore removed from the
    // layout and hidden now, so that it neither takes up space nor shows behind its replacement.
    if (content_) {
        layout_->removeWidget(content_);
        content_->hide();
        content_->deleteLater();
    }
    auto* content = new QWidget(this);
    auto* v = new QVBoxLayout(content);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    // Blocks are added from top to bottom in the order of the description, each followed by its
    // own spacing, as the layout itself has none.
    for (const auto& block : desc_.blocks) {
        if (const auto* header = std::get_if<HeaderContent>(&block)) {
            v->addWidget(new PaneHeader(*header, t));
            v->addSpacing(16);
        } else if (const auto* group = std::get_if<GroupContent>(&block)) {
            auto* settingGroup = new SettingGroup(group->title, t);
            for (const auto& r : group->rows)
                settingGroup->addRow(makeRow(r));
            v->addWidget(settingGroup);
            v->addSpacing(20);
        } else if (const auto* text = std::get_if<TextContent>(&block)) {
            // Text blocks bring their spacing with them, above as well as below, while headers,
            // groups and cards use fixed gaps.
            v->addSpacing(text->spaceAbove);
            const QColor color = roleColor(t, text->color);
            if (text->style == TextContent::Style::privacy) {
                auto* row = new QWidget;
                auto* h = new QHBoxLayout(row);
                h->setContentsMargins(0, 0, 0, 0);
                h->setSpacing(8);
                auto* icon = new QLabel;
                icon->setPixmap(SymbolCatalog::pixmap("lock.shield", 12, color, {}, devicePixelRatioF()));
                h->addWidget(icon, 0, Qt::AlignTop);
                auto* l = label(QString::fromStdString(text->text), Fonts::font(11.5), color);
                l->setWordWrap(true);
                h->addWidget(l, 1);
                v->addWidget(row);
            } else {
                const double size = text->style == TextContent::Style::callout ? 12
                    : text->style == TextContent::Style::caption            ? 10
                                                                         : 11;
                auto* l = label(QString::fromStdString(text->text), Fonts::font(size), color);
                l->setWordWrap(true);
                l->setObjectName("text");
                if (text->style == TextContent::Style::small)
                    l->setAlignment(Qt::AlignHCenter);
                l->setContentsMargins(text->inset, 0, text->inset, 0);
                v->addWidget(l);
            }
            v->addSpacing(text->spaceBelow);
        } else if (const auto* card = std::get_if<IdentityCardContent>(&block)) {
            v->addWidget(new IdentityCard(*card, this));
            v->addSpacing(18);
        } else if (const auto* embedded = std::get_if<EmbeddedContent>(&block)) {
            // The view is created the first time its id appears and reused by later rebuilds,
            // which preserves its state. If there is no factory, or it returned null, the entry
            // stays empty, the block is skipped and the next rebuild tries again.
            auto& w = embedded_[embedded->id];
            if (!w && embeddedFactory_)
                w = embeddedFactory_(embedded->id);
            if (w) {
                v->addWidget(w);
                // Detaching the view from the old content hid it, so it must be shown again. This
                // comes after addWidget() has given it a parent; shown without one, it would open
                // as a separate window.
                w->show();
                v->addSpacing(embedded->spaceBelow);
            }
        }
    }
    layout_->addWidget(content);
    content_ = content;
    // Focus is restored once the whole tree stands, because the lookup goes by row names and
    // positions within the new content.
    if (focus)
        restoreFocus(content, *focus);
    // If the view was at 300 of 300 and the new content allows 360, it moves to 360; a view at 200
    // of 300 goes back to 200. A pane at the top needs no correction.
    if (area && scrolled > 0) {
        // Once the scroll area has taken the new content's height (the
        // layouts' pending passes run first): at the end it stays at the
        // end, where new status lines appear.
        QTimer::singleShot(0, area, [area, scrolled, atEnd] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            area->verticalScrollBar()->setValue(atEnd ? area->verticalScrollBar()->maximum() : scrolled);
        });
        // Set at once as well, to limit the visible jump before the timer fires. The scroll bar
        // clamps the value to the range it has at this moment, which may still be out of date, so
        // this call alone is not enough.
        area->verticalScrollBar()->setValue(scrolled);
    }
}

} // namespace hushcaster
