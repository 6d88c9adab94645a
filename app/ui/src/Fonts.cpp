/*
 * Builds the interface's fonts from sizes meant as logical pixels, converting them to the point
 * sizes Qt expects at the primary screen's DPI. logicalPixels is the inverse of that conversion.
 */
#include "hushcaster/ui/Fonts.h"

#include <QGuiApplication>
#include <QScreen>

namespace hushcaster::Fonts {
namespace {

double logicalDpi()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    const double dpi = screen ? screen->logicalDotsPerInchY() : 96.0;
    // font() divides by this, so a missing screen or a zero reading falls back to 96.
    return dpi > 0 ? dpi : 96.0;
}

QFont::Weight qtWeight(Weight w)
{
    switch (w) {
    case Weight::medium:
        return QFont::Medium;
    case Weight::semibold:
        return QFont::DemiBold;
    case Weight::bold:
        return QFont::Bold;
    case Weight::regular:
        break;
    }
    return QFont::Normal;
}

} // namespace

QFont font(double points, Weight weight, bool monospacedDigits)
{
    QFont f(QString::fromLatin1(monospacedDigits ? kDigitsFamily : kTextFamily));
    f.setStyleHint(monospacedDigits ? QFont::Monospace : QFont::SansSerif);
    // At 96 DPI a size of 12 becomes 9 points, which Qt draws 12 logical pixels high.
    f.setPointSizeF(points * 72.0 / logicalDpi());
    f.setWeight(qtWeight(weight));
    return f;
}

QFont caption(double points, double letterSpacing)
{
    QFont f = font(points, Weight::bold);
    f.setLetterSpacing(QFont::AbsoluteSpacing, letterSpacing);
    f.setCapitalization(QFont::AllUppercase);
    return f;
}

double logicalPixels(const QFont& f) { return f.pointSizeF() * logicalDpi() / 72.0; }

} // namespace hushcaster::Fonts
