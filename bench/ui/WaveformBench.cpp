/*
 * Times the waveform meter in two parts, the bar geometry alone and a whole paint into an image in
 * memory, so a slow frame can be put down to one or the other. Both take their input from the same
 * fixed levels, which keeps runs comparable. The program needs a QApplication before the
 * benchmarks start.
 */
#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WaveformGeometry.h"
#include "hushcaster/ui/WaveformView.h"

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <benchmark/benchmark.h>

#include <cmath>

namespace {

// Sixty repeatable levels from base to at most base + 0.1; the first is exactly base, as the sine
// of 0 is 0.
std::vector<float> levels(float base)
{
    std::vector<float> v;
    for (int i = 0; i < 60; ++i)
        v.push_back(base + 0.1f * std::abs(std::sin(float(i) * 0.35f)));
    return v;
}

void BM_WaveformGeometry(benchmark::State& state)
{
    const auto input = levels(0.1f);
    for (auto _ : state)
        benchmark::DoNotOptimize(hushcaster::waveformBars(300, 48, 60, input, 4, true, 0.5, 1.1));
}
BENCHMARK(BM_WaveformGeometry);

// One frame of the meter as the popover shows it: 300 × 48 points at the
// given device pixel ratio, both layers.
void BM_WaveformPaint(benchmark::State& state)
{
    const qreal dpr = qreal(state.range(0));
    hushcaster::WaveformView::Values v;
    v.inputSamples = levels(0.1f);
    v.outputSamples = levels(0.03f);
    // At ratio 2 the image holds 600 × 96 pixels, while the painter still works in 300 × 48
    // points.
    QImage image(QSize(300, 48) * dpr, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(dpr);
    const auto theme = hushcaster::Theme::light();
    for (auto _ : state) {
        // Clears the last frame, so translucent edges don't build up; the clearing counts in the
        // time.
        image.fill(Qt::transparent);
        QPainter p(&image);
        hushcaster::WaveformView::paint(p, QSizeF(300, 48), v, theme);
        p.end();
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_WaveformPaint)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv)
{
    // Has to come before QApplication, which picks its platform when built; a platform set by the
    // user wins.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

