/*
 * Draws the shapes the widgets share: rounded rectangles, outlines, the keyboard focus ring and
 * blurred drop shadows. The rounded path feeds both the ring and the shadow's mask. ShadowCache
 * keeps one finished shadow and renders again when a parameter differs, so a widget that repaints
 * with the same look pays for the blur once.
 */
#include "hushcaster/ui/Painting.h"

#include <QImage>
#include <QPainter>
#include <QWidget>

#include <algorithm>
#include <cmath>
#include <vector>

namespace hushcaster::Painting {

// The radius is cut to half the shorter side, so an oversized one rounds the short ends fully;
// zero or less gives a plain rectangle.
QPainterPath continuousRoundedRect(const QRectF& r, qreal radius)
{
    QPainterPath path;
    const qreal rad = std::clamp(radius, 0.0, std::min(r.width(), r.height()) / 2);
    if (rad <= 0) {
        path.addRect(r);
        return path;
    }
    // The curve starts 1.28 × radius from the corner (as far as the edge
    // allows) and bends along two cubic segments.
    const qreal ext = std::min(rad * 1.28, std::min(r.width(), r.height()) / 2);
    // How far the control points reach from the curve's start towards the corner. Radius 10 in a
    // 100 by 36 rectangle gives ext 12.8 and k 5.5, so they stop 7.3 short of it.
    const qreal k = rad * 0.55;
    const qreal l = r.left(), t = r.top(), rt = r.right(), b = r.bottom();
    path.moveTo(l + ext, t);
    path.lineTo(rt - ext, t);
    path.cubicTo(rt - ext + k, t, rt, t + ext - k, rt, t + ext);
    path.lineTo(rt, b - ext);
    path.cubicTo(rt, b - ext + k, rt - ext + k, b, rt - ext, b);
    path.lineTo(l + ext, b);
    path.cubicTo(l + ext - k, b, l, b - ext + k, l, b - ext);
    path.lineTo(l, t + ext);
    path.cubicTo(l, t + ext - k, l + ext - k, t, l + ext, t);
    path.closeSubpath();
    return path;
}

void focusRing(QPainter& painter, const QRectF& rect, qreal radius, const QColor& color)
{
    painter.save();
    // A dimmed painter must not fade the ring.
    painter.setOpacity(1);
    // The pen is centred on the path, so a 2-wide line inset by 1 stays inside rect; the path's
    // radius shrinks by the same 1.
    stroke(painter, continuousRoundedRect(rect.adjusted(1, 1, -1, -1), std::max<qreal>(0, radius - 1)), color, 2);
    painter.restore();
}

// Qt sets this window attribute when focus was moved with the keyboard, so a widget focused by a
// click gets no ring.
bool showsFocusRing(const QWidget* widget)
{
    return widget->hasFocus() && widget->window()->testAttribute(Qt::WA_KeyboardFocusChange);
}

void stroke(QPainter& painter, const QPainterPath& path, const QColor& color, qreal width)
{
    painter.save();
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(color, width));
    painter.drawPath(path);
    painter.restore();
}

namespace {

// Three box blurs approximate a Gaussian of the given radius, on the alpha
// channel of a premultiplied image.
void blurAlpha(QImage& image, int radius)
{
    if (radius < 1)
        return;
    const int w = image.width(), h = image.height();
    std::vector<int> line(static_cast<std::size_t>(std::max(w, h)));
    // Half the window: radius 16 gives 8, so 17 pixels are averaged per pass.
    const int box = std::max(1, radius / 2);
    for (int pass = 0; pass < 3; ++pass) {
        for (int horizontal = 0; horizontal < 2; ++horizontal) {
            const int outer = horizontal ? h : w, inner = horizontal ? w : h;
            for (int o = 0; o < outer; ++o) {
                auto px = [&](int i) -> QRgb& {
                    return horizontal ? reinterpret_cast<QRgb*>(image.scanLine(o))[i]
                                      : reinterpret_cast<QRgb*>(image.scanLine(i))[o];
                };
                // Copied first, because the loop below overwrites pixels it would still have to
                // read.
                for (int i = 0; i < inner; ++i)
                    line[static_cast<std::size_t>(i)] = qAlpha(px(i));
                int sum = 0;
                for (int i = -box; i <= box; ++i)
                    sum += line[static_cast<std::size_t>(std::clamp(i, 0, inner - 1))];
                for (int i = 0; i < inner; ++i) {
                    const int a = sum / (2 * box + 1);
                    px(i) = qRgba(0, 0, 0, a);
                    // The sum slides along: the pixel entering is added and the one leaving
                    // dropped, with the edge pixel repeated past either end.
                    sum += line[static_cast<std::size_t>(std::min(i + box + 1, inner - 1))]
                        - line[static_cast<std::size_t>(std::max(i - box, 0))];
                }
            }
        }
    }
}

} // namespace

const QPixmap& ShadowCache::shadow(const QSizeF& size, qreal cornerRadius, const QColor& color, qreal radius,
    qreal dy, qreal devicePixelRatio)
{
    if (size == size_ && cornerRadius == corner_ && color == color_ && radius == radius_ && dy == dy_
        && devicePixelRatio == dpr_ && !pixmap_.isNull())
        return pixmap_;
    size_ = size;
    corner_ = cornerRadius;
    color_ = color;
    radius_ = radius;
    dy_ = dy;
    dpr_ = devicePixelRatio;
    // Three passes of radius / 2 spread 1.5 times the radius, which fits in this margin of twice
    // the radius.
    margin_ = std::ceil(radius * 2);
    const QSizeF full(size.width() + 2 * margin_, size.height() + 2 * margin_);
    QImage mask((full * devicePixelRatio).toSize(), QImage::Format_ARGB32_Premultiplied);
    mask.fill(Qt::transparent);
    {
        QPainter p(&mask);
        p.setRenderHint(QPainter::Antialiasing);
        p.scale(devicePixelRatio, devicePixelRatio);
        p.fillPath(continuousRoundedRect(QRectF(QPointF(margin_, margin_), size), cornerRadius), Qt::black);
    }
    blurAlpha(mask, int(std::lround(radius * devicePixelRatio)));
    QImage tinted(mask.size(), QImage::Format_ARGB32_Premultiplied);
    tinted.fill(color);
    {
        QPainter p(&tinted);
        // Keeps the fill colour and multiplies its alpha by the mask's.
        p.setCompositionMode(QPainter::CompositionMode_DestinationIn);
        p.drawImage(0, 0, mask);
    }
    pixmap_ = QPixmap::fromImage(tinted);
    pixmap_.setDevicePixelRatio(devicePixelRatio);
    ++renders_;
    return pixmap_;
}

} // namespace hushcaster::Painting
