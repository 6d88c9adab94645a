#pragma once

#include "hushcaster/controller/AppStateTypes.h"
#include "hushcaster/diagnostics/BrandColors.h"

#include <QColor>
#include <QPalette>

class QWidget;

namespace hushcaster {

enum class ColorScheme { light, dark };

// The system's semantic colours for one scheme, as this application paints
// them (Qt 6.4 has no colour-scheme setting: each top-level window gets its
// own palette and theme instead).
struct Theme {
    ColorScheme scheme = ColorScheme::light;
    QColor primaryLabel;
    QColor secondaryLabel;
    QColor windowBackground;
    QColor controlBackground;
    QColor separator;
    QColor systemRed;
    QColor systemOrange;

    static Theme light();
    static Theme dark();
    static Theme forScheme(ColorScheme scheme) { return scheme == ColorScheme::dark ? dark() : light(); }

    // The appearance setting over the system's scheme: system follows it,
    // light and dark force theirs.
    static ColorScheme schemeFor(AppStateAppearance appearance, ColorScheme system);
    // The desktop's scheme, read from the platform palette (a dark window
    // colour means dark).
    static ColorScheme systemScheme();

    // A brand colour in this scheme.
    QColor color(const BrandColor& brand) const;
    QColor textPrimary() const { return color(BrandColors::textPrimary()); }
    QColor textSecondary() const { return color(BrandColors::textSecondary()); }
    QColor textTertiary() const { return color(BrandColors::textTertiary()); }
    // Accent-coloured text on the faint accent fill, at 4.5:1 or better: the
    // deep accent a little deeper on a light window (5:1; as it is, 4:1),
    // the accent itself on a dark one (6:1; the deep accent there, 1.9:1).
    QColor accentText() const;
    // The window's palette; disabled controls get text at a third of the
    // label's strength and a paler button, so they look disabled.
    QPalette palette() const;

    // Gives a top-level window (and so its children) this theme; views read
    // it back with of(). Re-applying restyles the window at once.
    static void apply(QWidget* window, ColorScheme scheme);
    // The theme of the widget's window (light when none was applied).
    static Theme of(const QWidget* widget);
};

QColor toQColor(const RGBA& rgba);

} // namespace hushcaster
