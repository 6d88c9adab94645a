#pragma once

// Helpers several widget files share. They live here, not in each file's
// anonymous namespace, because the library compiles its files in batches
// (unity build): two files defining the same helper would clash there.

#include "hushcaster/ui/OnboardingViews.h"
#include "hushcaster/ui/Theme.h"

#include <QColor>
#include <QString>

#include <string_view>

namespace hushcaster {

// A model's UTF-8 text as a Qt string.
inline QString q(std::string_view s) { return QString::fromUtf8(s.data(), qsizetype(s.size())); }

// A colour from red, green, blue and opacity between 0 and 1.
inline QColor rgb(qreal r, qreal g, qreal b, qreal a = 1)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(a));
}

// Text in the secondary colour of the window's theme.
inline ThemedText::Color secondary() { return [](const Theme& t) { return t.textSecondary(); }; }

} // namespace hushcaster
