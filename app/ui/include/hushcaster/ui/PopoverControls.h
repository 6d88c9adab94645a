#pragma once

// The controller's headers come before Qt's (Qt defines "emit" as a macro).
#include "hushcaster/ui/PopoverModel.h"

#include "hushcaster/ui/Painting.h"
#include "hushcaster/ui/SpringAnimator.h"
#include "hushcaster/ui/Theme.h"

#include <QAbstractButton>
#include <QStaticText>
#include <QWidget>

#include <functional>

namespace hushcaster {

// A colour role at its opacity in the widget's theme.
QColor resolve(const QWidget* widget, Tint tint);
inline QColor resolve(const QWidget* widget, ColorRole role) { return resolve(widget, Tint{role, 1}); }

// The popover's small controls. Each is rebuilt from plain values at every
// redraw of the popover and keeps no state of its own; the interactive ones
// run the action they were handed, once per click or Space, never while
// disabled (a disabled control stays visible at 0.55 opacity). Tab reaches
// the interactive ones, which then draw the focus ring; switches and chips
// are checkable buttons whose checked state is what they show.
// Threads: GUI thread.

// The engine, echo and mute chips (a full-width symbol and label, 26 points
// high) and, with an empty label, the 28 × 28 lock button.
class ChipButton final : public QAbstractButton {
    Q_OBJECT
public:
    explicit ChipButton(QWidget* parent = nullptr);

    // Repaints only when something changed; true then.
    bool setLook(const ChipLook& look, bool disabled = false);
    const ChipLook& look() const { return look_; }
    bool isDisabled() const { return disabled_; }
    std::function<void()> onTap;

    QSize sizeHint() const override;
    // The chip's soft shadow reaches past its own rectangle: the widget
    // that holds the chips paints it, under them, at the chip's geometry.
    void paintShadow(QPainter& painter);

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {} // checked only by its look

private:
    ChipLook look_;
    bool disabled_ = false;
    Painting::ShadowCache shadow_;
};

// The echo pill between the read-outs: "ECHO" and a dot, not interactive.
class VPIOPill final : public QWidget {
    Q_OBJECT
public:
    explicit VPIOPill(QWidget* parent = nullptr);
    void setLook(const PillLook& look);
    const PillLook& look() const { return look_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    PillLook look_{};
};

// The switch. It shows what its binding reads, never the click itself: a
// click writes the negated value through the binding and then reads the
// value back, sliding the thumb (spring 0.25 s, damping 0.75) to wherever
// the model now is.
class AccentToggle final : public QAbstractButton {
    Q_OBJECT
public:
    AccentToggle(std::function<bool()> get, std::function<void(bool)> set, double trackWidth = 38,
        double trackHeight = 22, double thumbInset = 2, QWidget* parent = nullptr);

    void setDisabled(bool disabled);
    // Re-reads the binding (after every change of the model).
    void refresh();
    bool isOn() const { return on_; }
    // The thumb's position: 0 leading, 1 trailing.
    double thumbPosition() const { return animator_.value(); }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void nextCheckState() override {} // checked only by the binding (refresh)

private:
    std::function<bool()> get_;
    std::function<void(bool)> set_;
    double trackWidth_, trackHeight_, thumbInset_;
    bool on_ = false;
    bool disabled_ = false;
    SpringAnimator animator_;
};

// "in -42 dB": prefix, value (never below -80) and unit.
class DbReadout final : public QWidget {
    Q_OBJECT
public:
    DbReadout(QString prefix, Qt::Alignment alignment, QWidget* parent = nullptr);
    void setDb(float db);
    QString text() const;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString prefix_;
    QString value_;
    Qt::Alignment alignment_;
    // Laid out once per text: the value changes up to 30 times a second.
    QStaticText prefixText_, valueText_, unitText_;
};

// A key cap of the hot-key hint.
class Kbd final : public QWidget {
    Q_OBJECT
public:
    explicit Kbd(QString glyph, QWidget* parent = nullptr);
    const QString& glyph() const { return glyph_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString glyph_;
};

// One of the three one-line notices under the controls (26 points high,
// warning colours). Only a clickable banner (the update) reacts to clicks.
class BannerView final : public QAbstractButton {
    Q_OBJECT
public:
    explicit BannerView(const BannerLook& look, QWidget* parent = nullptr);
    const BannerLook& look() const { return look_; }
    // The text and the trailing version as drawn in the current width, each
    // in its own box (either ends in "…" when cut).
    struct TextLayout {
        QString text;
        QRectF textRect;
        QString trailing;
        QRectF trailingRect;
    };
    TextLayout textLayout() const;
    QString shownText() const { return textLayout().text; }
    std::function<void()> onTap;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    BannerLook look_;
};

} // namespace hushcaster
