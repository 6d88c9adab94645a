/*
 * Computes bar rectangles for a waveform, 2 wide and centred vertically, from live samples when
 * their count equals the bar count, otherwise from a moving sine pattern or a flat idle line.
 */
#include "hushcaster/ui/WaveformGeometry.h"

#include <algorithm>
#include <cmath>

namespace hushcaster {

std::vector<WaveformBar> waveformBars(double width, double height, int bars, std::span<const float> samples,
    float displayGain, bool active, double time, double scale)
{
    std::vector<WaveformBar> out;
    if (bars <= 0)
        return out;
    const double n = bars;
    // Spreads the bars so the last one ends at the right edge: width 100 with 5 bars gives 90 / 4
    // + 2 = 24.5, so the last starts at 98. The max avoids dividing by zero for one bar.
    const double step = (width - 2 * n) / std::max(n - 1, 1.0) + 2;
    const bool real = samples.size() == static_cast<std::size_t>(bars);
    const double half = n / 2;
    out.reserve(static_cast<std::size_t>(bars));
    for (int i = 0; i < bars; ++i) {
        double v;
        if (real) {
            const float sample = std::isfinite(samples[static_cast<std::size_t>(i)]) ? samples[static_cast<std::size_t>(i)] : 0.0f;
            v = std::clamp(sample * displayGain, 0.04f, 1.0f);
        } else if (active) {
            v = (std::abs(std::sin(2 * time * scale + 0.37 * i)) * 0.45 * (1 - 0.35 * std::abs(i - half) / half) + 0.28)
                * scale;
        } else {
            v = 0.05 * scale;
        }
        const double b = std::min(v * height, height);
        out.push_back({step * i, (height - b) / 2, 2, b});
    }
    return out;
}

} // namespace hushcaster
