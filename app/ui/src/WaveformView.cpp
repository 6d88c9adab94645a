/*
 * Draws an input and an output waveform as two layers of rounded bars. setValues() replaces the
 * data and asks for a repaint; paintEvent() passes the data and the window's theme to paint(),
 * which works on the painter, size and values it is given and so needs no widget. waveformBars()
 * supplies the bars for each layer and barOutline() turns each into a polygon.
 */
#include "hushcaster/ui/WaveformView.h"

#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WaveformGeometry.h"

#include <QImage>
#include <QPainter>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace hushcaster {

WaveformView::WaveformView(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(int(values_.height));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void WaveformView::setValues(Values values)
{
    // Compared before values_ is overwritten. The fixed height is set again only on a real change,
    // since that makes the surrounding layout recompute.
    const bool heightChanged = values.height != values_.height;
    values_ = std::move(values);
    if (heightChanged)
        setFixedHeight(int(values_.height));
    update();
}

void WaveformView::paintEvent(QPaintEvent*)
{
    ++paints_;
    QPainter p(this);
    paint(p, size(), values_, Theme::of(this));
}

QPolygonF WaveformView::barOutline(const WaveformBar& bar)
{
    constexpr int kSteps = 4;
    // Sines and cosines are worked out once and shared by all bars: five points at 0, 22.5, 45,
    // 67.5 and 90 degrees.
    static const auto quarter = [] {
        std::array<QPointF, kSteps + 1> q;
        for (int i = 0; i <= kSteps; ++i) {
            const double a = std::numbers::pi / 2 * i / kSteps;
            q[std::size_t(i)] = {std::cos(a), std::sin(a)};
        }
        return q;
    }();
    // The radius is at most 1 and never more than half a side, so opposite corners cannot cross: a
    // bar 3 wide and 0.8 high gets 0.4.
    const double r = std::min({1.0, bar.width / 2, bar.height / 2});
    const double left = bar.x + r, top = bar.y + r;
    const double right = bar.x + bar.width - r, bottom = bar.y + bar.height - r;
    QPolygonF polygon;
    polygon.reserve(4 * (kSteps + 1));
    // Each corner's arc about its centre, clockwise on screen from the top
    // edge: (sx, sy) the corner's direction, swap to run the arc the other way.
    const auto arc = [&](double cx, double cy, double sx, double sy, bool swap) {
        for (const QPointF& u : quarter)
            polygon << QPointF(cx + sx * r * (swap ? u.y() : u.x()), cy + sy * r * (swap ? u.x() : u.y()));
    };
    // The four arcs must follow in this order for the outline to close without crossing itself.
    // For a bar at (10, 5), 3 wide and 8 high, this arc runs from (12, 5) to (13, 6) and the next
    // starts at (13, 12).
    arc(right, top, 1, -1, true);
    arc(right, bottom, 1, 1, false);
    arc(left, bottom, -1, 1, true);
    arc(left, top, -1, -1, false);
    return polygon;
}


void WaveformView::paint(QPainter& p, const QSizeF& size, const Values& values, const Theme& theme)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    struct Layer {
        const std::vector<float>& samples;
        QColor color;
        double scale;
    };
    // The order is the stacking order: the output is painted over the input. The layers refer to
    // the sample vectors without copying them.
    const Layer layers[] = {
        {values.inputSamples, theme.color(BrandColors::textSecondary().withOpacity(0.32)),
            WaveformLayerStyle::kInputScale},
        {values.outputSamples, theme.color(BrandColors::accent()), WaveformLayerStyle::kOutputScale},
    };
    const qreal dpr = p.device() ? p.device()->devicePixelRatioF() : 1.0;
    for (const auto& layer : layers) {
        const auto bars = waveformBars(size.width(), size.height(), values.bars, layer.samples, values.displayGain,
            values.active, values.time, layer.scale);
        // The raster engine fills translucent antialiased shapes many times
        // slower than opaque ones (bench/ui): a translucent layer is drawn
        // opaque into an image of its own, then laid on at its opacity. Its
        // bars never overlap, so the result is the same.
        const bool translucent = layer.color.alpha() < 255;
        QImage image;
        QPainter layerPainter;
        QPainter* target = &p;
        if (translucent) {
            // The image is sized in device pixels: 300 by 40 at a ratio of 2 gives 600 by 80.
            image = QImage((size * dpr).toSize(), QImage::Format_ARGB32_Premultiplied);
            image.setDevicePixelRatio(dpr);
            image.fill(Qt::transparent);
            layerPainter.begin(&image);
            layerPainter.setRenderHint(QPainter::Antialiasing);
            layerPainter.setPen(Qt::NoPen);
            target = &layerPainter;
        }
        QColor opaque = layer.color;
        opaque.setAlpha(255);
        target->setBrush(opaque);
        for (const auto& bar : bars)
            target->drawPolygon(barOutline(bar));
        if (translucent) {
            // Painting on the image has to end before the image is drawn.
            layerPainter.end();
            p.save();
            // Multiplied with the caller's opacity, not set in its place: 0.32 under a painter at
            // 0.5 gives 0.16.
            p.setOpacity(p.opacity() * layer.color.alphaF());
            p.drawImage(QPointF(0, 0), image);
            p.restore();
        }
    }
    p.restore();
}

} // namespace hushcaster
