#pragma once

#include <span>
#include <vector>

namespace hushcaster {

// One bar of a waveform layer, in points from the view's top-left corner.
struct WaveformBar {
    double x, y, width, height;
    friend bool operator==(const WaveformBar&, const WaveformBar&) = default;
};

// The two layers of the popover's live meter.
struct WaveformLayerStyle {
    double scale; // k of the synthetic pattern
    static constexpr double kInputScale = 1.1;   // back layer
    static constexpr double kOutputScale = 0.55; // front layer
};

// The bars of one layer in a width × height view: `bars` bars 2 points wide,
// the first at the left edge, the last ending at the right edge, centred on
// the mid-line. With exactly `bars` samples each bar is sample × gain
// (32-bit) clamped to 0.04…1 of the height (a non-finite sample counts as
// 0); otherwise the synthetic pattern: a travelling wave while active, flat
// bars of 0.05 × scale while not. Pure.
std::vector<WaveformBar> waveformBars(double width, double height, int bars, std::span<const float> samples,
    float displayGain, bool active, double time, double scale);

} // namespace hushcaster
