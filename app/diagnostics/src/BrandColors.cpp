/*
 * Holds the palette as shared constants and turns them into paintable values. The fainter colours
 * are derived from their base through withOpacity(), so they follow a change to it. Semantic
 * colours stay unresolved until resolved() gets a palette, so a caller must resolve again when the
 * appearance changes.
 */
#include "hushcaster/diagnostics/BrandColors.h"

namespace hushcaster {

BrandColor BrandColor::withOpacity(double factor) const
{
    BrandColor c = *this;
    // Factors accumulate: halving a colour of opacity 0.14 gives 0.07.
    c.opacity *= factor;
    return c;
}

RGBA BrandColor::resolved(const SemanticPalette& palette) const
{
    switch (source) {
    case Source::primary:
        // The palette's own alpha counts too: alpha 0.8 at opacity 0.5 paints at 0.4.
        return {palette.primary.red, palette.primary.green, palette.primary.blue, palette.primary.alpha * opacity};
    case Source::secondary:
        return {palette.secondary.red, palette.secondary.green, palette.secondary.blue,
            palette.secondary.alpha * opacity};
    case Source::sRGB:
        break;
    }
    return {red, green, blue, opacity};
}

namespace BrandColors {
namespace {
BrandColor srgb(double r, double g, double b)
{
    return {BrandColor::Source::sRGB, r, g, b, 1};
}
} // namespace

const BrandColor& accent()
{
    static const BrandColor c = srgb(0.27, 0.78, 0.55);
    return c;
}
const BrandColor& accentFaint()
{
    static const BrandColor c = accent().withOpacity(0.14);
    return c;
}
const BrandColor& accentDeep()
{
    static const BrandColor c = srgb(0.17, 0.48, 0.33);
    return c;
}
const BrandColor& warning()
{
    static const BrandColor c = srgb(0.92, 0.74, 0.34);
    return c;
}
const BrandColor& warningFaint()
{
    static const BrandColor c = warning().withOpacity(0.12);
    return c;
}
const BrandColor& warningDeep()
{
    static const BrandColor c = srgb(0.78, 0.55, 0.18);
    return c;
}
const BrandColor& textPrimary()
{
    // Only the source is given; opacity keeps its default of 1, so the palette's alpha passes
    // through unchanged.
    static const BrandColor c{BrandColor::Source::primary};
    return c;
}
const BrandColor& textSecondary()
{
    static const BrandColor c{BrandColor::Source::secondary};
    return c;
}
const BrandColor& textTertiary()
{
    static const BrandColor c = textSecondary().withOpacity(0.55);
    return c;
}
} // namespace BrandColors

} // namespace hushcaster
