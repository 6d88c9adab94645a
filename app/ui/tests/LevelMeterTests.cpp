#include "hushcaster/ui/LevelMeterView.h"
#include "hushcaster/ui/PopoverPanel.h"
#include "hushcaster/ui/WaveformGeometry.h"
#include "hushcaster/ui/WaveformView.h"

#include "hushcaster/controller/testing/FakePipelineEngine.h"

#include "UiTest.h"

#include "platform/dispatch/Harness.h"

#include <QApplication>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <cmath>

namespace hushcaster {
namespace {

// The height of the bar drawn over column x: the rows not of the
// background, read in the gap between the first two bars.
int barHeightAt(const QImage& image, int x)
{
    int h = 0;
    for (int y = 0; y < image.height(); ++y)
        h += qAlpha(image.pixel(x, y)) > 0 && image.pixelColor(x, y) != image.pixelColor(3, 0);
    return h;
}

// The largest difference of any colour channel between two images.
int worstDifference(const QImage& a, const QImage& b)
{
    int worst = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            worst = std::max({worst, std::abs(qRed(p) - qRed(q)), std::abs(qGreen(p) - qGreen(q)),
                std::abs(qBlue(p) - qBlue(q))});
        }
    return worst;
}

TEST(WaveformView, PaintsBothLayersWithTheGeometryItIsGiven)
{
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        QWidget window;
        window.setFixedSize(340, 80);
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(20, 16, 20, 16);
        auto* view = new WaveformView;
        layout->addWidget(view);
        WaveformView::Values v;
        v.bars = 60;
        for (int i = 0; i < 60; ++i) {
            v.inputSamples.push_back(float(0.12 + 0.1 * std::sin(i * 0.35)));
            v.outputSamples.push_back(float(0.04 + 0.05 * std::abs(std::sin(i * 0.35))));
        }
        view->setValues(v);
        window.setAutoFillBackground(true);
        testing::screenshot(window, "waveform", scheme);
        // The view itself: 300 × 48, first bar at its left edge, last at its right.
        const QImage image = view->grab().toImage();
        ASSERT_EQ(image.size(), QSize(300, 48));
        EXPECT_GT(barHeightAt(image, 1), 0);
        EXPECT_GT(barHeightAt(image, 298), 0);
        // Silence draws the 4 % floor, 0.3 at gain 4 the full height.
        v.inputSamples.assign(60, 0.0f);
        v.outputSamples.assign(60, 0.0f);
        view->setValues(v);
        const QImage silent = view->grab().toImage();
        EXPECT_LE(barHeightAt(silent, 1), 4);
        v.inputSamples.assign(60, 0.3f);
        view->setValues(v);
        EXPECT_GE(barHeightAt(view->grab().toImage(), 1), 47);
    }
}

TEST(WaveformView, TheTranslucentLayerLooksAsIfPaintedDirectly)
{
    WaveformView::Values v;
    for (int i = 0; i < 60; ++i) {
        v.inputSamples.push_back(float(0.1 + 0.1 * std::sin(i * 0.5)));
        v.outputSamples.push_back(float(0.05 + 0.04 * std::cos(i * 0.3)));
    }
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Theme theme = Theme::forScheme(scheme);
        for (qreal dpr : {1.0, 2.0}) {
            SCOPED_TRACE(dpr);
            auto canvas = [&] {
                QImage image(QSize(300, 48) * dpr, QImage::Format_ARGB32_Premultiplied);
                image.setDevicePixelRatio(dpr);
                image.fill(theme.windowBackground);
                return image;
            };
            QImage fast = canvas();
            {
                QPainter p(&fast);
                WaveformView::paint(p, QSizeF(300, 48), v, theme);
            }
            // The plain way: each bar filled in its translucent colour, as
            // its outline and as the rounded rectangle the outline stands for.
            const auto plain = [&](bool rounded) {
                QImage image = canvas();
                QPainter p(&image);
                p.setRenderHint(QPainter::Antialiasing);
                p.setPen(Qt::NoPen);
                const std::pair<const std::vector<float>*, std::pair<QColor, double>> layers[] = {
                    {&v.inputSamples, {theme.color(BrandColors::textSecondary().withOpacity(0.32)), 1.1}},
                    {&v.outputSamples, {theme.color(BrandColors::accent()), 0.55}}};
                for (const auto& [samples, style] : layers) {
                    p.setBrush(style.first);
                    for (const auto& b : waveformBars(300, 48, 60, *samples, 4, false, 0, style.second)) {
                        if (rounded)
                            p.drawRoundedRect(QRectF(b.x, b.y, b.width, b.height), 1, 1);
                        else
                            p.drawPolygon(WaveformView::barOutline(b));
                    }
                }
                return image;
            };
            EXPECT_LE(worstDifference(fast, plain(false)), 2);
            // The chords of the corners: a few levels at a corner pixel
            // (Qt's own rounded rectangle is no closer to the circle).
            EXPECT_LE(worstDifference(fast, plain(true)), 12);
        }
    }
}

struct MeterRig {
    MeterRig()
    {
        monitor = LevelMonitor::make(true, {harness.main(), harness.scheduler(),
                                              [this](DiagLogger::Level, std::string_view, std::string_view m, bool) {
                                                  lines.emplace_back(m);
                                              }});
        engine->inputMeanSquare = 0.04f;  // level 0.2
        engine->outputMeanSquare = 0.0025f; // level 0.05
    }
    // Lets virtual time pass in frames of 1/30 s, letting Qt deliver what
    // each frame queued.
    void run(std::chrono::milliseconds d)
    {
        for (platform::Duration left = d; left > platform::Duration::zero(); left -= LevelMonitor::kInterval) {
            harness.runFor(std::min<platform::Duration>(left, LevelMonitor::kInterval));
            QCoreApplication::processEvents();
        }
    }
    platform::Harness harness;
    std::shared_ptr<LevelMonitor> monitor;
    std::shared_ptr<testing::FakePipelineEngine> engine = std::make_shared<testing::FakePipelineEngine>();
    std::vector<std::string> lines;
};

TEST(LevelMeter, MovesAtThirtyHertzOnlyWhileThePopoverIsVisible)
{
    MeterRig rig;
    PopoverPanel panel(true, [&](bool visible) { rig.monitor->setPopoverVisible(visible); });
    auto* content = new QWidget;
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(16, 14, 16, 14);
    auto* meter = new LevelMeterView(rig.monitor);
    layout->addWidget(meter);
    panel.setContent(content);
    rig.monitor->setEngine(rig.engine);

    // Hidden: no timer, nothing redrawn.
    rig.run(std::chrono::seconds(1));
    EXPECT_FALSE(rig.monitor->isTimerRunning());

    // Shown: the probe reports, the monitor samples 30 times a second and
    // the meter follows.
    panel.show();
    QCoreApplication::processEvents();
    QCoreApplication::processEvents();
    ASSERT_TRUE(rig.monitor->isPopoverVisible());
    EXPECT_TRUE(rig.monitor->isTimerRunning());
    const int before = meter->refreshes();
    rig.run(std::chrono::seconds(1));
    EXPECT_NEAR(meter->refreshes() - before, 30, 1);
    EXPECT_FLOAT_EQ(meter->values().inputSamples.back(), 0.2f);
    EXPECT_FLOAT_EQ(meter->values().outputSamples.back(), 0.05f);
    EXPECT_EQ(meter->values().bars, 60);
    EXPECT_EQ(meter->values().height, 48);
    EXPECT_EQ(meter->values().displayGain, 4);

    for (auto scheme : {ColorScheme::light, ColorScheme::dark})
        testing::screenshot(panel, "level-meter", scheme);

    // Hidden again: the timer stops, the meter freezes at its last values.
    panel.hide();
    QCoreApplication::processEvents();
    EXPECT_FALSE(rig.monitor->isPopoverVisible());
    EXPECT_FALSE(rig.monitor->isTimerRunning());
    const int frozen = meter->refreshes();
    rig.run(std::chrono::seconds(2));
    EXPECT_EQ(meter->refreshes(), frozen);
    EXPECT_FLOAT_EQ(meter->values().inputSamples.back(), 0.2f);
    EXPECT_EQ(rig.lines, (std::vector<std::string>{"popover visible — level metering running",
                             "popover hidden — level metering stopped"}));

    // The pipeline goes: silence at once, even while hidden.
    rig.monitor->stop();
    rig.run(std::chrono::milliseconds(1));
    EXPECT_EQ(meter->values().inputSamples, std::vector<float>(60, 0.0f));
}

TEST(LevelMeter, ManyChangesInOneTurnRedrawOnce)
{
    MeterRig rig;
    LevelMeterView meter(rig.monitor);
    rig.monitor->setEngine(rig.engine);
    const int before = meter.refreshes();
    for (int i = 0; i < 10; ++i)
        rig.monitor->tick();
    QCoreApplication::processEvents();
    EXPECT_EQ(meter.refreshes() - before, 1);
    EXPECT_FLOAT_EQ(meter.values().inputSamples.back(), 0.2f);
}

} // namespace
} // namespace hushcaster
