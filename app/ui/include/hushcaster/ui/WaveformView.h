#pragma once

#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WaveformGeometry.h"

#include <QPolygonF>
#include <QWidget>

#include <vector>

class QPainter;

namespace hushcaster {

// The popover's live meter: thin bars centred on a mid-line in two layers,
// the input history in muted grey behind, the output history in the brand
// accent in front (geometry: waveformBars). It keeps no state of its own:
// the owner sets new values and it repaints.
class WaveformView : public QWidget {
    Q_OBJECT
public:
    struct Values {
        bool active = false;
        double time = 0; // seconds; the synthetic pattern's clock
        std::vector<float> inputSamples;
        std::vector<float> outputSamples;
        int bars = 60;
        double height = 48;
        float displayGain = 4;
    };

    explicit WaveformView(QWidget* parent = nullptr);

    const Values& values() const { return values_; }
    void setValues(Values values);
    int paints() const { return paints_; }

    // Draws both layers into a size × height area of painter.
    static void paint(QPainter& painter, const QSizeF& size, const Values& values, const Theme& theme);
    // A bar's outline: its rectangle with corners of 1 point, each arc as 4
    // chords (within a fiftieth of a pixel of the circle at this radius).
    // The raster engine fills it in half the time of the same rounded
    // rectangle, whose 4 curves it flattens anew for every bar (bench/ui).
    static QPolygonF barOutline(const WaveformBar& bar);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Values values_;
    int paints_ = 0;
};

} // namespace hushcaster
