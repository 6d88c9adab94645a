/*
 * Checks the bars that waveformBars() computes for a given width, height and set of levels. When
 * there are as many samples as bars, heights come from the samples times a gain; otherwise a
 * synthetic pattern is drawn, flat when inactive and moving with time when active. The first test
 * covers the sample path and the horizontal layout, the second the synthetic path.
 */
#include "hushcaster/ui/WaveformGeometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace hushcaster {
namespace {

// Bars are 2 wide and the gaps share the rest: (300 - 120) / 59 + 2 is about 5.05 from one bar to
// the next. A level is the sample times 4, kept within 0.04 and 1, so 0.1 gives 0.4 * 48 = 19.2.
TEST(WaveformGeometry, BarPitchAndHeightsForATableOfLevels)
{
    const std::vector<float> sixty(60, 0.0f);
    struct Case {
        const char* name;
        double width;
        int bars;
        float sample; // every sample; NaN: the sample array has 59 values
        double expectedHeight; // of bar 0, in a 48-point view
        double expectedStep;
    };
    const double h = 48;
    const Case cases[] = {
        {"silence is 4 %", 300, 60, 0.0f, double(0.04f) * h, (300.0 - 120) / 59 + 2},
        {"0.3 at gain 4 is full", 300, 60, 0.3f, h, (300.0 - 120) / 59 + 2},
        {"0.1 at gain 4", 300, 60, 0.1f, double(0.1f * 4.0f) * h, (300.0 - 120) / 59 + 2},
        {"clipping is capped", 300, 60, 5.0f, h, (300.0 - 120) / 59 + 2},
        {"negative is 4 %", 300, 60, -1.0f, double(0.04f) * h, (300.0 - 120) / 59 + 2},
        {"infinite counts as silence", 300, 60, std::numeric_limits<float>::infinity(), double(0.04f) * h,
            (300.0 - 120) / 59 + 2},
        {"one bar at x 0", 300, 1, 0.5f, h, 300.0 - 2 + 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<float> samples(static_cast<std::size_t>(c.bars), c.sample);
        // The sample count equals the bar count, so the last argument, 1.1, must not affect these
        // heights.
        const auto bars = waveformBars(c.width, h, c.bars, samples, 4.0f, true, 0, 1.1);
        ASSERT_EQ(bars.size(), static_cast<std::size_t>(c.bars));
        EXPECT_DOUBLE_EQ(bars[0].x, 0);
        EXPECT_DOUBLE_EQ(bars[0].width, 2);
        EXPECT_NEAR(bars[0].height, c.expectedHeight, 1e-9);
        // Bars are centred vertically: a height of 19.2 in 48 leaves 14.4 above.
        EXPECT_NEAR(bars[0].y, (h - c.expectedHeight) / 2, 1e-9);
        if (c.bars > 1) {
            EXPECT_NEAR(bars[1].x, c.expectedStep, 1e-12);
            EXPECT_NEAR(bars.back().x + 2, c.width, 1e-9); // the last ends at the right edge
        }
    }
    EXPECT_NEAR((300.0 - 120) / 59 + 2, 5.0508, 1e-4);
    EXPECT_TRUE(waveformBars(300, h, 0, {}, 4, true, 0, 1.1).empty());
}

TEST(WaveformGeometry, SyntheticPatternWhenTheLengthDiffers)
{
    const double h = 100;
    // One value short of 60 bars, which selects the pattern. Had these samples been used, 0.5 * 4
    // would give full height instead of 5.5.
    const std::vector<float> fiftyNine(59, 0.5f);
    // Inactive: flat bars of 5.5 % (back) and 2.75 % (front).
    for (const auto& [scale, fraction] : {std::pair{1.1, 0.055}, std::pair{0.55, 0.0275}}) {
        for (const auto& bar : waveformBars(300, h, 60, fiftyNine, 4, false, 3.0, scale))
            EXPECT_NEAR(bar.height, fraction * h, 1e-9);
        for (const auto& bar : waveformBars(300, h, 60, {}, 4, false, 3.0, scale))
            EXPECT_NEAR(bar.height, fraction * h, 1e-9);
    }
    // Active: the middle bar carries the full 0.45 of the sine part, the
    // first one 65 % of it; the phase moves 0.37 per bar; k scales time.
    const int n = 60;
    const double t = 0.7, k = 1.1;
    const auto bars = waveformBars(300, h, n, {}, 4, true, t, k);
    const auto expected = [&](int i, double amplitude) {
        // Bar 0 by numbers: sin(1.54) is about 0.9995, times 0.2925, plus 0.28, times 1.1, gives a
        // height near 63 of 100.
        return std::min((std::abs(std::sin(2 * t * k + 0.37 * i)) * amplitude + 0.28) * k * h, h);
    };
    EXPECT_NEAR(bars[30].height, expected(30, 0.45), 1e-9);
    EXPECT_NEAR(bars[0].height, expected(0, 0.45 * 0.65), 1e-9);
    // Amplitude falls linearly with distance from the middle: bar 10 is 20 of 30 away, leaving
    // 0.45 * 0.767 = 0.345.
    EXPECT_NEAR(bars[10].height, expected(10, 0.45 * (1 - 0.35 * 20.0 / 30)), 1e-9);
}

} // namespace
} // namespace hushcaster
