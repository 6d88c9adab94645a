/*
 * Draws the program's named symbols from small SVG fragments held in code. A request enters at
 * icon() or pixmap(), which looks in Qt's pixmap cache first; on a miss the name is looked up,
 * svg() puts the wanted colour into the fragment, and render() paints the result. Composite names
 * have no SVG of their own: pixmap() builds them from two plain symbols, the second drawn as a
 * corner badge. An unknown name still gives a visible placeholder. The tables are constant, and
 * the pixmap cache is the only state kept between calls.
 */
#include "hushcaster/ui/SymbolCatalog.h"

#include <QPainter>
#include <QPixmapCache>
#include <QSvgRenderer>

#include <array>
#include <string>

namespace hushcaster::SymbolCatalog {
namespace {

// Bodies on a 24 × 24 grid. "C" stands for the colour; strokes are drawn
// with the attributes of S, fills with F.
#define S "fill='none' stroke='C' stroke-width='1.9' stroke-linecap='round' stroke-linejoin='round'"
#define F "fill='C'"
#define WAVE "<path " S " d='M3 10.5v3M6.6 8v8M10.2 4.5v15M13.8 7v10M17.4 9.5v5M21 11v2'/>"
// Stops before the paint attributes and the closing bracket, so each use must add S or F and then
// "/>". With S the mic is outlined, with F it is filled.
#define MIC_BODY "<rect x='8.5' y='2.5' width='7' height='12' rx='3.5' "
#define MIC_STAND "<path " S " d='M5.5 11a6.5 6.5 0 0 0 13 0M12 17.5V21M8.5 21h7'/>"

struct Symbol {
    std::string_view name;
    std::string_view body;
};

// The table is searched from the top, so of two entries with the same name only the first would be
// found. A part that should follow the requested colour needs 'C' as its whole attribute value, in
// single quotes. Parts written with '#fff', such as the bars in pause.circle.fill, stay white
// whatever colour is asked for.
constexpr std::array kSymbols{
    Symbol{"waveform", WAVE},
    Symbol{"waveform.path.ecg", "<path " S " d='M2 12h4l2.5-6 4 13 3-9 1.5 2H22'/>"},
    Symbol{"pause.circle.fill", "<circle cx='12' cy='12' r='10' " F "/>"
                                "<path fill='none' stroke='#fff' stroke-linecap='round' d='M9.5 8v8M14.5 8v8'/>"},
    Symbol{"gearshape", "<circle cx='12' cy='12' r='3.2' " S "/>"
                        "<path " S " d='M12 2.5v2.6M12 18.9v2.6M2.5 12h2.6M18.9 12h2.6M5.3 5.3l1.8 1.8M16.9 16.9l1.8 1.8M5.3 18.7l1.8-1.8M16.9 7.1l1.8-1.8'/>"
                        "<circle cx='12' cy='12' r='6.6' " S "/>"},
    Symbol{"lock", "<rect x='5' y='10.5' width='14' height='10.5' rx='2.2' " S "/><path " S " d='M8 10.5V7.5a4 4 0 0 1 8 0v3'/>"},
    Symbol{"lock.fill", "<rect x='4.5' y='10' width='15' height='11.5' rx='2.4' " F "/><path " S " d='M8 10.5V7.5a4 4 0 0 1 8 0v3'/>"},
    Symbol{"lock.shield", "<path " S " d='M12 2.5l8 3v6c0 5-3.4 8.6-8 10-4.6-1.4-8-5-8-10v-6z'/>"
                          "<rect x='9' y='11' width='6' height='5' rx='1' " F "/><path " S " d='M10.2 11V9.6a1.8 1.8 0 0 1 3.6 0V11'/>"},
    Symbol{"info.circle", "<circle cx='12' cy='12' r='9.5' " S "/><path " S " d='M12 11v6'/><circle cx='12' cy='7.6' r='1.2' " F "/>"},
    Symbol{"airpods", "<path " S " d='M7 4.5a3 3 0 0 1 3 3v1.5a3 3 0 0 1-3 3v8M7 4.5a3 3 0 0 0-3 3v1.5a3 3 0 0 0 3 3'/>"
                      "<path " S " d='M17 4.5a3 3 0 0 0-3 3v1.5a3 3 0 0 0 3 3v8M17 4.5a3 3 0 0 1 3 3v1.5a3 3 0 0 1-3 3'/>"},
    Symbol{"mic", MIC_BODY S "/>" MIC_STAND},
    Symbol{"mic.fill", MIC_BODY F "/>" MIC_STAND},
    Symbol{"mic.slash", MIC_BODY S "/>" MIC_STAND "<path " S " d='M3.5 3.5l17 17'/>"},
    Symbol{"mic.slash.fill", MIC_BODY F "/>" MIC_STAND "<path " S " d='M3.5 3.5l17 17'/>"},
    Symbol{"checkmark", "<path " S " d='M4.5 12.5l5 5L19.5 6.5'/>"},
    Symbol{"checkmark.circle", "<circle cx='12' cy='12' r='9.5' " S "/><path " S " d='M7.8 12.3l3 3 5.6-6.2'/>"},
    Symbol{"chevron.up", "<path " S " d='M5.5 15l6.5-6.5 6.5 6.5'/>"},
    Symbol{"chevron.down", "<path " S " d='M5.5 9l6.5 6.5L18.5 9'/>"},
    Symbol{"chevron.up.chevron.down", "<path " S " d='M7 9.5l5-5 5 5M7 14.5l5 5 5-5'/>"},
    Symbol{"xmark", "<path " S " d='M6 6l12 12M18 6L6 18'/>"},
    Symbol{"arrow.left", "<path " S " d='M20 12H4.5M10.5 6l-6 6 6 6'/>"},
    Symbol{"arrow.right", "<path " S " d='M4 12h15.5M13.5 6l6 6-6 6'/>"},
    Symbol{"arrow.down", "<path " S " d='M12 4v15.5M6 13.5l6 6 6-6'/>"},
    Symbol{"arrow.clockwise", "<path " S " d='M19.5 12a7.5 7.5 0 1 1-2.2-5.3M19.5 4v4.5H15'/>"},
    Symbol{"arrow.counterclockwise", "<path " S " d='M4.5 12a7.5 7.5 0 1 0 2.2-5.3M4.5 4v4.5H9'/>"},
    Symbol{"arrow.down.circle", "<circle cx='12' cy='12' r='9.5' " S "/><path " S " d='M12 7v10M8 13l4 4 4-4'/>"},
    Symbol{"arrow.down.circle.fill", "<circle cx='12' cy='12' r='10' " F "/>"
                                     "<path fill='none' stroke='#fff' stroke-width='2' stroke-linecap='round' stroke-linejoin='round' d='M12 7v10M8 13l4 4 4-4'/>"},
    Symbol{"exclamationmark.triangle.fill", "<path " F " d='M10.3 3.4a2 2 0 0 1 3.4 0l8.6 15a2 2 0 0 1-1.7 3H3.4a2 2 0 0 1-1.7-3z'/>"
                                            "<path fill='none' stroke='#fff' stroke-linecap='round' d='M12 8.5v5.5'/><circle cx='12' cy='17.6' r='1.3' fill='#fff'/>"},
    Symbol{"phone.fill", "<path " F " d='M6.6 2.8l2.6-.4 2 4.6-2 1.6a11 11 0 0 0 6.2 6.2l1.6-2 4.6 2-.4 2.6A3 3 0 0 1 18.2 20 16 16 0 0 1 4 5.8a3 3 0 0 1 2.6-3z'/>"},
    Symbol{"pin.fill", "<path " F " d='M8 2.5h8l-1.3 6.5 3.3 3.5v1.5H6v-1.5L9.3 9z'/><path " S " d='M12 14v7.5'/>"},
    Symbol{"nosign", "<circle cx='12' cy='12' r='9' " S "/><path " S " d='M5.7 5.7l12.6 12.6'/>"},
    Symbol{"circle", "<circle cx='12' cy='12' r='9' " S "/>"},
    Symbol{"circle.slash", "<circle cx='12' cy='12' r='9' " S "/><path " S " d='M18.3 5.7L5.7 18.3'/>"},
    Symbol{"speaker.wave.2", "<path " S " d='M3.5 9.5h3.5l5-4.5v14l-5-4.5H3.5z'/><path " S " d='M15.5 9a4.5 4.5 0 0 1 0 6M18 6.5a8 8 0 0 1 0 11'/>"},
    Symbol{"speaker.wave.2.fill", "<path " F " d='M3 9h4l5.5-5v16L7 15H3z'/><path " S " d='M15.5 9a4.5 4.5 0 0 1 0 6M18 6.5a8 8 0 0 1 0 11'/>"},
    Symbol{"doc.text", "<path " S " d='M6 2.5h8l4.5 4.5v14.5H6z'/><path " S " d='M9 12h6.5M9 15.5h6.5M9 8.5h3'/>"},
    Symbol{"doc.zipper", "<path " S " d='M6 2.5h8l4.5 4.5v14.5H6z'/><path " S " d='M11 4v1.5M13 6.5v1.5M11 9v1.5M13 11.5V13'/><rect x='10.2' y='14.5' width='3.6' height='4' rx='1' " S "/>"},
    Symbol{"paperplane.fill", "<path " F " d='M2.5 11.2L21.5 3l-6.8 18.5-3.2-7.5z'/>"},
    Symbol{"square.and.arrow.down", "<path " S " d='M8 9.5H5.5v11h13v-11H16M12 2.5v11M8.5 10l3.5 3.5 3.5-3.5'/>"},
    Symbol{"trash", "<path " S " d='M4 6.5h16M9.5 6.5V4h5v2.5M6 6.5l1 14h10l1-14M10 10.5v6.5M14 10.5v6.5'/>"},
    Symbol{"envelope", "<rect x='3' y='5.5' width='18' height='13' rx='2' " S "/><path " S " d='M3.5 6.5l8.5 6.5 8.5-6.5'/>"},
    Symbol{"cpu", "<rect x='6' y='6' width='12' height='12' rx='2' " S "/><rect x='9.5' y='9.5' width='5' height='5' " F "/>"
                  "<path " S " d='M9.5 3v3M14.5 3v3M9.5 18v3M14.5 18v3M3 9.5h3M3 14.5h3M18 9.5h3M18 14.5h3'/>"},
    Symbol{"bolt.badge.clock", "<path " F " d='M11 2L4 13h5l-1 9 7-11h-5z'/><circle cx='18' cy='17' r='4.2' " S "/><path " S " d='M18 15v2.2l1.4 1'/>"},
    Symbol{"clock.badge", "<circle cx='11' cy='13' r='8' " S "/><path " S " d='M11 8.5V13l3 2'/><circle cx='19' cy='5' r='3' " F "/>"},
    Symbol{"clock.arrow.circlepath", "<path " S " d='M4 12a8 8 0 1 0 2.3-5.7M4 4v4.5h4.5M12 8v4.5l3 2'/>"},
    Symbol{"bubble.left.fill", "<path " F " d='M12 3.5c5.2 0 9 3.4 9 7.8s-3.8 7.8-9 7.8c-1 0-2-.1-2.9-.4L4.5 21l1.2-4A7.5 7.5 0 0 1 3 11.3C3 6.9 6.8 3.5 12 3.5z'/>"},
    Symbol{"video.fill", "<rect x='2.5' y='6' width='13' height='12' rx='2.5' " F "/><path " F " d='M16.5 10.5l5-3.5v10l-5-3.5z'/>"},
    Symbol{"video.bubble.fill", "<path " F " d='M12 2.5c5.5 0 9.5 3.6 9.5 8.2S17.5 19 12 19c-1 0-2-.1-3-.4L4 21.5l1.3-4.2A7.8 7.8 0 0 1 2.5 10.7C2.5 6.1 6.5 2.5 12 2.5z'/>"
                                "<rect x='7' y='8' width='6.5' height='5.5' rx='1.2' fill='#fff'/><path fill='#fff' d='M14 10l3-2v5.5l-3-2z'/>"},
    Symbol{"hand.tap", "<path " S " d='M9.5 11V5a1.5 1.5 0 0 1 3 0v6l4.6 1a2.2 2.2 0 0 1 1.7 2.5l-.8 5.5H10l-3.8-5a1.5 1.5 0 0 1 2.2-2l1.1 1'/>"
                       "<path " S " d='M6.5 5.5a4.5 4.5 0 0 1 9 0'/>"},
    Symbol{"list.number", "<path " S " d='M10 6h10.5M10 12h10.5M10 18h10.5'/>"
                          "<path " S " d='M4 4.5l1.5-1v5M3.5 10.5a1.3 1.3 0 0 1 2.5.5c0 1-2.5 2.5-2.5 3h2.7M3.6 16.5h2.3l-1.3 1.5a1.3 1.3 0 1 1-1.1 2'/>"},
    Symbol{"sparkles", "<path " F " d='M10 3l1.6 5.4L17 10l-5.4 1.6L10 17l-1.6-5.4L3 10l5.4-1.6z'/>"
                       "<path " F " d='M18 14l.8 2.2L21 17l-2.2.8L18 20l-.8-2.2L15 17l2.2-.8z'/><path " F " d='M18 2.5l.6 1.9 1.9.6-1.9.6-.6 1.9-.6-1.9-1.9-.6 1.9-.6z'/>"},
};
#undef S
#undef F
#undef WAVE
#undef MIC_BODY
#undef MIC_STAND

// A symbol made of two others: base fills the whole square and badge goes into the lower right
// corner. Both must name entries of kSymbols, because render() gets its drawing from svg(), which
// does not look in kComposites. A name missing there would leave that part blank.
struct Composite {
    std::string_view name;
    std::string_view base;
    std::string_view badge;
};
constexpr std::array kComposites{
    Composite{"waveform.badge.mic", "waveform", "mic.fill"},
    Composite{"waveform.badge.exclamationmark", "waveform", "exclamationmark.triangle.fill"},
};

// Returns a pointer into the constant table, so it stays valid for the whole run. Composite names
// give nullptr here, just as unknown ones do.
const Symbol* find(std::string_view name)
{
    for (const auto& s : kSymbols)
        if (s.name == name)
            return &s;
    return nullptr;
}

const Composite* findComposite(std::string_view name)
{
    for (const auto& c : kComposites)
        if (c.name == name)
            return &c;
    return nullptr;
}

// Scales the 24-unit drawing to fill target, so a target 12 units wide halves it. For a name that
// svg() does not know, the renderer gets empty data, is not valid, and nothing is painted.
void render(QPainter& painter, std::string_view name, const QColor& color, const QRectF& target)
{
    QSvgRenderer renderer(svg(name, color));
    if (renderer.isValid())
        renderer.render(&painter, target);
}

} // namespace

bool contains(std::string_view name) { return find(name) || findComposite(name); }

// Plain symbols come first in table order, then the composites. The views point at string
// literals, so they remain usable after the vector is gone.
std::vector<std::string_view> names()
{
    std::vector<std::string_view> out;
    for (const auto& s : kSymbols)
        out.push_back(s.name);
    for (const auto& c : kComposites)
        out.push_back(c.name);
    return out;
}

// Handles plain symbols only; a composite or unknown name gives an empty array, which callers must
// be ready for. contains() returning true is therefore no promise of a result here.
QByteArray svg(std::string_view name, const QColor& color)
{
    const Symbol* symbol = find(name);
    if (!symbol)
        return {};
    std::string body(symbol->body);
    // The hex form has no alpha: half-transparent red becomes #ff0000, and its alpha of about 0.5
    // is passed on as the opacity of the surrounding group. That opacity also fades the parts
    // fixed to white.
    const std::string hex = color.name(QColor::HexRgb).toStdString();
    const std::string opacity = std::to_string(color.alphaF());
    std::string out;
    for (std::size_t i = 0; i < body.size(); ++i) {
        // Only a C with a single quote on both sides is the placeholder: fill='C' becomes
        // fill='#ff0000' for red. The C in the path data of bubble.left.fill is a curve command
        // and is copied unchanged, since it follows a digit. The index tests keep both neighbours
        // inside the string.
        if (body[i] == 'C' && i > 0 && body[i - 1] == '\'' && i + 1 < body.size() && body[i + 1] == '\'')
            out += hex;
        else
            out += body[i];
    }
    return QByteArray::fromStdString("<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 24 24'><g opacity='"
        + opacity + "'>" + out + "</g></svg>");
}

// The cache key holds everything that affects the picture: name, size, both colours with their
// alpha, and the pixel ratio. A new parameter that changes the drawing must go into the key too,
// or a picture made for another value would be returned. A missing secondary colour is written as
// "-", so it never shares an entry with a given one.
QPixmap pixmap(std::string_view name, int size, const QColor& color, std::optional<QColor> secondary,
    qreal devicePixelRatio)
{
    // Views draw their symbols on every repaint, some 30 times a second:
    // each symbol is rendered from its SVG once per look.
    const QString key = QStringLiteral("hushcaster.symbol:%1:%2:%3:%4:%5")
                            .arg(QLatin1StringView(name.data(), qsizetype(name.size())))
                            .arg(size)
                            .arg(quint64(color.rgba64()), 0, 16)
                            .arg(secondary ? QString::number(quint64(secondary->rgba64()), 16) : QString("-"))
                            .arg(devicePixelRatio);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached))
        return cached;
    // size counts logical units: 16 at a ratio of 2 allocates 32 × 32 device pixels. Once the
    // ratio is set on the pixmap, the painter still works in coordinates from 0 to 16.
    QPixmap pm(QSize(size, size) * devicePixelRatio);
    pm.setDevicePixelRatio(devicePixelRatio);
    // A newly made pixmap has undefined contents, so it needs clearing before anything is drawn
    // over it.
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0, 0, size, size);
    // Composites need their own branch, since find() does not know them and they would end up as
    // the placeholder.
    if (const Composite* c = findComposite(name)) {
        render(p, c->base, color, all);
        // Cut the corner free, then draw the badge in it.
        const QRectF badge(size * 0.46, size * 0.46, size * 0.54, size * 0.54);
        // Clear mode makes the covered pixels transparent whatever the brush colour is. At size 32
        // the badge spans 14.72 to 32 on both axes, and the ellipse adds 1.92 on each side,
        // reaching from 12.8 to 33.92. This leaves a gap between base and badge; what lies beyond
        // 32 falls outside the pixmap.
        p.setCompositionMode(QPainter::CompositionMode_Clear);
        p.setBrush(Qt::black);
        p.setPen(Qt::NoPen);
        p.drawEllipse(badge.adjusted(-size * 0.06, -size * 0.06, size * 0.06, size * 0.06));
        // Has to come before the badge, which would otherwise be drawn in Clear mode as well.
        p.setCompositionMode(QPainter::CompositionMode_SourceOver);
        // The secondary colour applies to the badge alone; without one, the badge takes the main
        // colour. Plain symbols ignore it.
        render(p, c->badge, secondary.value_or(color), badge);
    } else if (find(name)) {
        render(p, name, color, all);
    } else {
        // Placeholder for an unknown name: a rounded outline inset by 2 units, so from 2 to 14 at
        // size 16. It is cached like a real symbol.
        p.setPen(QPen(color, 1.2));
        p.drawRoundedRect(all.adjusted(2, 2, -2, -2), 3, 3);
    }
    // Painting has to end before the pixmap is handed to the cache and returned, because the
    // painter is still active on it until then.
    p.end();
    QPixmapCache::insert(key, pm);
    return pm;
}

// Supplies several sizes so that QIcon can pick a close match instead of scaling one picture; 32
// and 44 are twice 16 and 22. Each size is drawn from the SVG and cached separately.
QIcon icon(std::string_view name, const QColor& color, std::optional<QColor> secondary)
{
    QIcon icon;
    for (int size : {16, 22, 32, 44})
        icon.addPixmap(pixmap(name, size, color, secondary));
    return icon;
}

} // namespace hushcaster::SymbolCatalog
