#pragma once

#include <QFont>

namespace hushcaster {

// Type sizes are given in points as the user interface is designed; a point
// is one logical pixel. The text face is Inter (Debian's fonts-inter, every
// weight); numbers that must not jitter use a face whose digits all have
// one width (JetBrains Mono, Debian's fonts-jetbrains-mono).
namespace Fonts {
inline constexpr const char* kTextFamily = "Inter";
inline constexpr const char* kDigitsFamily = "JetBrains Mono";

enum class Weight { regular, medium, semibold, bold };

// A font of `points` logical pixels in the given weight; monospacedDigits
// picks the equal-width digits face.
QFont font(double points, Weight weight = Weight::regular, bool monospacedDigits = false);
// A small caption: bold, positive letter spacing, shown in capitals while
// the text keeps its own case.
QFont caption(double points = 10.5, double letterSpacing = 0.6);
// Logical pixels of a font made by font() (for tests and layout).
double logicalPixels(const QFont& font);
} // namespace Fonts

} // namespace hushcaster
