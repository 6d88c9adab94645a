#pragma once

namespace hushcaster {

struct RGBA {
    double red = 0, green = 0, blue = 0, alpha = 1;
    friend bool operator==(const RGBA&, const RGBA&) = default;
};

// The two semantic label colours of the current appearance (light or dark),
// supplied by the user interface.
struct SemanticPalette {
    RGBA primary;
    RGBA secondary;
};

// A colour of the brand palette: fixed sRGB components, or one of the
// appearance's semantic label colours, with an opacity applied on top.
struct BrandColor {
    enum class Source { sRGB, primary, secondary };
    Source source = Source::sRGB;
    double red = 0, green = 0, blue = 0; // sRGB components, 0...1 (sRGB only)
    double opacity = 1;

    // The same colour with its opacity multiplied by `factor`.
    BrandColor withOpacity(double factor) const;
    // The colour to paint in the given appearance.
    RGBA resolved(const SemanticPalette& palette) const;
};

// The palette of the application's own views. Each member is made once, on
// first use, and never changes; readable from any thread.
namespace BrandColors {
const BrandColor& accent();
const BrandColor& accentFaint();  // accent at opacity 0.14
const BrandColor& accentDeep();
const BrandColor& warning();
const BrandColor& warningFaint(); // warning at opacity 0.12
const BrandColor& warningDeep();
const BrandColor& textPrimary();
const BrandColor& textSecondary();
const BrandColor& textTertiary(); // secondary at opacity 0.55
} // namespace BrandColors

} // namespace hushcaster
