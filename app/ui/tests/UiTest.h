#pragma once

#include "hushcaster/ui/Theme.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QString>
#include <QWidget>

namespace hushcaster::testing {

// Renders a top-level widget in the theme and writes it to
// <build>/screenshots/<name>-<light|dark>.png; returns the image. The views
// that restyle on a theme change (a pane rebuilds its rows) do so first, as
// they have by the time the user sees the window.
inline QImage screenshot(QWidget& window, const QString& name, ColorScheme scheme)
{
    Theme::apply(&window, scheme);
    for (int i = 0; i < 3; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    window.ensurePolished();
    QImage image = window.grab().toImage();
    QDir().mkpath(HUSHCASTER_SCREENSHOT_DIR);
    image.save(QString(HUSHCASTER_SCREENSHOT_DIR) + "/" + name + (scheme == ColorScheme::dark ? "-dark" : "-light")
        + ".png");
    return image;
}

} // namespace hushcaster::testing
