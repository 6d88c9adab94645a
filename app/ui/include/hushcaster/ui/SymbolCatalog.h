#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>

#include <optional>
#include <string_view>
#include <vector>

namespace hushcaster {

// The symbols the interface names (by their system symbol names, kept as
// texts in the view logic) drawn as this application's own SVG icons on a
// 24 × 24 grid. The badge symbols ("waveform.badge.mic",
// "waveform.badge.exclamationmark") are composites: the base glyph with a
// corner cut out for the badge, which takes the secondary colour (palette
// rendering) or the primary one.
// Threads: GUI thread (QPixmap).
namespace SymbolCatalog {

bool contains(std::string_view name);
std::vector<std::string_view> names();

// The SVG document of a plain symbol in one colour; empty for a composite
// or an unknown name.
QByteArray svg(std::string_view name, const QColor& color);

// The symbol at `size` logical pixels; an unknown name draws an empty
// rounded square, so a missing icon shows rather than vanishing.
QPixmap pixmap(std::string_view name, int size, const QColor& color, std::optional<QColor> secondary = {},
    qreal devicePixelRatio = 1.0);
QIcon icon(std::string_view name, const QColor& color, std::optional<QColor> secondary = {});

} // namespace SymbolCatalog
} // namespace hushcaster
