/*
 * Turns a light or dark scheme into concrete Qt colours and ties it to windows. apply() records
 * the scheme as a dynamic property on a window and sets the matching palette; of() climbs from a
 * widget to its window and reads the property back, so painting code can find its theme without
 * being handed one. Brand colours are resolved against the theme's own primary and secondary label
 * colours, which lets the same brand colour differ between schemes.
 */
#include "hushcaster/ui/Theme.h"

#include <QGuiApplication>
#include <QWidget>

namespace hushcaster {
namespace {
constexpr const char* kSchemeProperty = "hushcasterColorScheme";
}

QColor toQColor(const RGBA& c) { return QColor::fromRgbF(float(c.red), float(c.green), float(c.blue), float(c.alpha)); }

Theme Theme::light()
{
    return {ColorScheme::light, QColor::fromRgbF(0, 0, 0, 0.85f), QColor::fromRgbF(0, 0, 0, 0.50f),
        QColor(0xEC, 0xEC, 0xEC), QColor(0xFF, 0xFF, 0xFF), QColor::fromRgbF(0, 0, 0, 0.10f), QColor(255, 59, 48),
        QColor(255, 149, 0)};
}

Theme Theme::dark()
{
    return {ColorScheme::dark, QColor::fromRgbF(1, 1, 1, 0.85f), QColor::fromRgbF(1, 1, 1, 0.55f),
        QColor(0x32, 0x32, 0x32), QColor(0x1E, 0x1E, 0x1E), QColor::fromRgbF(1, 1, 1, 0.10f), QColor(255, 69, 58),
        QColor(255, 159, 10)};
}

ColorScheme Theme::schemeFor(AppStateAppearance appearance, ColorScheme system)
{
    switch (appearance) {
    case AppStateAppearance::light:
        return ColorScheme::light;
    case AppStateAppearance::dark:
        return ColorScheme::dark;
    case AppStateAppearance::system:
        break;
    }
    return system;
}

ColorScheme Theme::systemScheme()
{
    const QColor window = QGuiApplication::palette().color(QPalette::Window);
    // The desktop's scheme is inferred from the lightness of the application palette's window
    // colour. A grey of 0x32 has lightness 0.20 and counts as dark; 0xEC has 0.93 and counts as
    // light.
    return window.lightnessF() < 0.5 ? ColorScheme::dark : ColorScheme::light;
}

QColor Theme::color(const BrandColor& brand) const
{
    auto rgba = [](const QColor& c) { return RGBA{c.redF(), c.greenF(), c.blueF(), c.alphaF()}; };
    return toQColor(brand.resolved({rgba(primaryLabel), rgba(secondaryLabel)}));
}

QColor Theme::accentText() const
{
    if (scheme == ColorScheme::dark)
        return color(BrandColors::accent());
    const QColor deep = color(BrandColors::accentDeep());
    // The light scheme darkens the deep accent by 15 percent and keeps its opacity: a channel of
    // 0.60 becomes 0.51.
    return QColor::fromRgbF(deep.redF() * 0.85f, deep.greenF() * 0.85f, deep.blueF() * 0.85f, deep.alphaF());
}

QPalette Theme::palette() const
{
    QPalette p;
    const QColor text = primaryLabel;
    // The three groups start out identical; the disabled colours further down must come after this
    // loop, or it would overwrite them.
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Window, windowBackground);
        p.setColor(group, QPalette::Base, controlBackground);
        p.setColor(group, QPalette::AlternateBase, controlBackground);
        p.setColor(group, QPalette::Button, controlBackground);
        p.setColor(group, QPalette::WindowText, text);
        p.setColor(group, QPalette::Text, text);
        p.setColor(group, QPalette::ButtonText, text);
        p.setColor(group, QPalette::PlaceholderText, secondaryLabel);
        p.setColor(group, QPalette::ToolTipBase, controlBackground);
        p.setColor(group, QPalette::ToolTipText, text);
        p.setColor(group, QPalette::Highlight, color(BrandColors::accent()));
        p.setColor(group, QPalette::HighlightedText, Qt::white);
        p.setColor(group, QPalette::Mid, separator);
    }
    QColor disabledText = primaryLabel;
    // The factor multiplies the label's own opacity: 0.85 becomes about 0.30.
    disabledText.setAlphaF(primaryLabel.alphaF() * 0.35f);
    QColor disabledButton = controlBackground;
    disabledButton.setAlphaF(0.5f);
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, disabledText);
    p.setColor(QPalette::Disabled, QPalette::Button, disabledButton);
    p.setColor(QPalette::Disabled, QPalette::Highlight, secondaryLabel);
    return p;
}

void Theme::apply(QWidget* window, ColorScheme scheme)
{
    // The property is set before the palette because setPalette sends change events at once, and a
    // handler that calls of() must already read the new scheme.
    window->setProperty(kSchemeProperty, scheme == ColorScheme::dark ? 1 : 0);
    window->setPalette(forScheme(scheme).palette());
    window->update();
}

Theme Theme::of(const QWidget* widget)
{
    const QWidget* w = widget ? widget->window() : nullptr;
    // A null widget, or a window that apply() has not reached, gives an invalid variant and so the
    // light theme.
    const QVariant v = w ? w->property(kSchemeProperty) : QVariant();
    return forScheme(v.isValid() && v.toInt() == 1 ? ColorScheme::dark : ColorScheme::light);
}

} // namespace hushcaster
