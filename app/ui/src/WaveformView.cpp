#include "hushcaster/ui/WaveformView.h"

#include "hushcaster/ui/Painting.h"
#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WaveformGeometry.h"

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
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const Theme theme = Theme::of(this);
    struct Layer {
        const std::vector<float>& samples;
        QColor color;
        double scale;
    };
    const Layer layers[] = {
        {values_.inputSamples, theme.color(BrandColors::textSecondary().withOpacity(0.32)),
            WaveformLayerStyle::kInputScale},
        {values_.outputSamples, theme.color(BrandColors::accent()), WaveformLayerStyle::kOutputScale},
    };
    for (const auto& layer : layers) {
        p.setBrush(layer.color);
        for (const auto& bar : waveformBars(width(), height(), values_.bars, layer.samples, values_.displayGain,
                 values_.active, values_.time, layer.scale))
            p.drawPath(Painting::continuousRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), 1));
    }
}

} // namespace hushcaster
