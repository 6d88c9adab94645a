#pragma once

#include <QColor>
#include <QPainterPath>
#include <QPixmap>
#include <QRectF>

class QPainter;
class QWidget;

namespace hushcaster::Painting {

// A rounded rectangle with continuous corners: each corner follows a
// superellipse-like curve that starts earlier and eases into the straight
// edge instead of meeting it with a kink. The radius is limited to half the
// shorter side, so a radius of 99 makes a capsule.
QPainterPath continuousRoundedRect(const QRectF& rect, qreal radius);
inline QPainterPath capsule(const QRectF& rect) { return continuousRoundedRect(rect, 99); }

// Strokes path with a line of `width` logical pixels (0.5 for the hairline
// borders), centred on the path.
void stroke(QPainter& painter, const QPainterPath& path, const QColor& color, qreal width = 0.5);

// A soft shadow of a shape, painted once into a pixmap and reused: the
// shape's silhouette in `color`, blurred by `radius` and offset by (dx, dy).
// Draw it under the shape at origin() each frame; make a new one only when
// the shape's size or the colour changes.
class ShadowCache {
public:
    // The pixmap for a rounded rectangle of `size` (made on first use or
    // when anything changed).
    const QPixmap& shadow(const QSizeF& size, qreal cornerRadius, const QColor& color, qreal radius, qreal dy,
        qreal devicePixelRatio = 1.0);
    // Where to draw it for a shape at rect.
    QPointF origin(const QRectF& rect) const { return rect.topLeft() - QPointF(margin_, margin_ - dy_); }
    int renders() const { return renders_; }

private:
    QPixmap pixmap_;
    QSizeF size_;
    qreal corner_ = -1, radius_ = -1, dy_ = 0, dpr_ = 0, margin_ = 0;
    QColor color_;
    int renders_ = 0;
};

// The keyboard focus ring: a 2-pixel line just inside rect, rounded by
// radius, in color (the accent on a plain control, white on one filled with
// the accent). Controls draw it while showsFocusRing(): they hold focus and
// it came from the keyboard (Tab), not from a window opening or a click.
void focusRing(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color);
bool showsFocusRing(const QWidget* widget);

// The look of a disabled control: drawn at this opacity, still visible.
inline constexpr qreal kDisabledOpacity = 0.55;

} // namespace hushcaster::Painting
