#pragma once

#include "hushcaster/ui/Theme.h"

#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

namespace hushcaster::testing {

// Renders a top-level widget in the theme and writes it to
// <build>/screenshots/<name>-<light|dark>.png; returns the image.
inline QImage screenshot(QWidget& window, const QString& name, ColorScheme scheme)
{
    Theme::apply(&window, scheme);
    window.ensurePolished();
    QImage image = window.grab().toImage();
    QDir().mkpath(HUSHCASTER_SCREENSHOT_DIR);
    image.save(QString(HUSHCASTER_SCREENSHOT_DIR) + "/" + name + (scheme == ColorScheme::dark ? "-dark" : "-light")
        + ".png");
    return image;
}

} // namespace hushcaster::testing
