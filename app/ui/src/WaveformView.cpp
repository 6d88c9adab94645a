#include "hushcaster/ui/WaveformView.h"

#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WaveformGeometry.h"

#include <QImage>
#include <QPainter>

namespace hushcaster {

WaveformView::WaveformView(QWidget* parent) : QWidget(parent)
{
    setFixedHeight(int(values_.height));
    setAttribute(Qt::WA_OpaquePaintEvent, false);
}

void WaveformView::setValues(Values values)
{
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
            // At a radius of 1 point the continuous corner and the circular
            // one differ by less than a tenth of a pixel, and the circular
            // one paints several times faster (bench/ui).
            target->drawRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), 1, 1);
        if (translucent) {
            layerPainter.end();
            p.save();
            p.setOpacity(p.opacity() * layer.color.alphaF());
            p.drawImage(QPointF(0, 0), image);
            p.restore();
        }
    }
    p.restore();
}

} // namespace hushcaster
