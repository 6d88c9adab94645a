/*
 * Builds the pictures and texts of the onboarding steps as Qt widgets, with one make…Scene()
 * function per step that returns a parentless widget for the caller to own. Most steps pair a text
 * column with a card in OnbTwoColumnView; the welcome, tour and done steps lay out their own
 * columns. Colours are passed around as functions of the Theme and resolved while painting, so a
 * repaint is enough to follow a theme change. A card cannot draw outside its own rectangle, so the
 * widget around it paints its shadow through paintCardShadows(). The driver and input-picker steps
 * sit in a StateScene, which replaces its content after the application state signals a change.
 */
#include "hushcaster/ui/OnboardingViews.h"

#include "WidgetText.h"

#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/KeyboardFocus.h"
#include "hushcaster/ui/SymbolCatalog.h"

#include <QAbstractTextDocumentLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>
#include <QVBoxLayout>

#include <cmath>

namespace hushcaster {

namespace {

using W = Fonts::Weight;

// The spacing is an absolute distance added between letters and may be negative, as in the large
// titles. Zero leaves the font's own spacing alone.
QFont pointFont(double points, W weight = W::regular, double spacing = 0, bool mono = false)
{
    QFont f = Fonts::font(points, weight, mono);
    if (spacing != 0)
        f.setLetterSpacing(QFont::AbsoluteSpacing, spacing);
    return f;
}

// Multiplies the opacity the colour already has instead of replacing it: 0.25 scaled by 0.35 gives
// 0.0875.
QColor alpha(QColor c, qreal a)
{
    c.setAlphaF(float(c.alphaF() * a));
    return c;
}
// The system's primary colour (black or white) at an opacity.
QColor primary(const Theme& t, qreal a) { return t.scheme == ColorScheme::dark ? rgb(1, 1, 1, a) : rgb(0, 0, 0, a); }
QColor white(qreal a = 1) { return rgb(1, 1, 1, a); }
const QColor kMint = rgb(0.55, 0.90, 0.72);

QColor accent(const Theme& t) { return t.color(BrandColors::accent()); }
// Accent text and symbols on faint accent fills (see Theme::accentText).
QColor accentDeep(const Theme& t) { return t.accentText(); }
QColor accentFaint(const Theme& t) { return t.color(BrandColors::accentFaint()); }

// Returns a function, not a colour, so that the theme is looked up at each paint and no stale
// colour is kept.
ThemedText::Color textPrimary() { return [](const Theme& t) { return t.textPrimary(); }; }
// Wraps a colour that ignores the theme in the same function type, for scenes that look alike in
// light and dark.
ThemedText::Color fixed(QColor c) { return [c](const Theme&) { return c; }; }

// Rounds the size up to whole points and centres by that rounded size, so the symbol stays on its
// centre: 35.28 becomes 36 and is drawn 18 up and left of it. The pixmap is requested at the
// device's pixel ratio, so the painter must already be active on a device.
void drawSymbol(QPainter& p, std::string_view name, const QPointF& centre, qreal size, const QColor& color)
{
    const int px = int(std::ceil(size));
    const QPixmap pm = SymbolCatalog::pixmap(name, px, color, std::nullopt, p.device()->devicePixelRatioF());
    p.drawPixmap(QPointF(centre.x() - px / 2.0, centre.y() - px / 2.0), pm);
}

// Leaves its font and pen set on the painter. Code that draws a borderless shape afterwards has to
// set Qt::NoPen again, or the shape gets an outline in the text colour.
void drawText(QPainter& p, const QRectF& r, int flags, const QString& text, const QFont& f, const QColor& c)
{
    p.setFont(f);
    p.setPen(c);
    p.drawText(r, flags, text);
}

qreal textWidth(const QString& text, const QFont& f) { return QFontMetricsF(f).horizontalAdvance(text); }

// QPainter::fillPath() uses neither the current pen nor the current brush, so this can be called
// between other drawing steps without disturbing them.
void fillPath(QPainter& p, const QPainterPath& path, const QColor& c)
{
    p.fillPath(path, c);
}

// A scene's widget with a layout and no margins.
QWidget* column(QVBoxLayout*& layout)
{
    // Has no parent yet; it gets one when the caller adds it to a layout or a window. The layout
    // comes back through the reference argument, since the caller fills it.
    auto* w = new QWidget;
    layout = new QVBoxLayout(w);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    return w;
}

} // namespace

// ---- ThemedText -------------------------------------------------------------------------

ThemedText::ThemedText(std::vector<Piece> pieces, QFont f, Qt::Alignment alignment, qreal extraLineSpacing, int maxLines,
    QWidget* parent)
    : QWidget(parent), pieces_(std::move(pieces)), font_(std::move(f)), alignment_(alignment),
      extraLineSpacing_(extraLineSpacing), maxLines_(maxLines)
{
    // Without the height-for-width flag a layout would not ask heightForWidth(), and text that
    // wraps onto more lines would not get a taller widget.
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
}

// New text can need another size, so the surrounding layout is told to measure again before the
// repaint is requested.
void ThemedText::setPieces(std::vector<Piece> pieces)
{
    pieces_ = std::move(pieces);
    updateGeometry();
    update();
}

// Joins the pieces with nothing between them; a line break or space has to be part of a piece's
// own text.
QString ThemedText::text() const
{
    QString s;
    for (const auto& piece : pieces_)
        s += piece.text;
    return s;
}

namespace {
// The result of one layout pass. It owns the document, so paintEvent() can draw exactly what was
// measured here.
struct Laid {
    std::unique_ptr<QTextDocument> doc;
    // Wrapped lines summed over the document's blocks, including those past maxLines.
    int lines = 0;
    qreal height = 0;      // every line
    qreal shownHeight = 0; // up to maxLines
};

// Measuring and painting both go through this function with the same font, spacing and alignment,
// so the height a layout reserves matches what is drawn. A width of -1 means no wrapping, maxLines
// 0 means no limit, and a null theme leaves the colours out, which is enough for measuring.
Laid layOut(const std::vector<ThemedText::Piece>& pieces, const QFont& f, Qt::Alignment alignment, qreal extra,
    int maxLines, qreal width, const Theme* theme)
{
    Laid laid;
    laid.doc = std::make_unique<QTextDocument>();
    // The document's default margin would narrow the wrapping width and add to the height.
    laid.doc->setDocumentMargin(0);
    laid.doc->setDefaultFont(f);
    QTextCursor cursor(laid.doc.get());
    QTextBlockFormat block;
    block.setAlignment(alignment);
    // LineDistanceHeight adds the extra points to the normal line height rather than setting the
    // height itself.
    if (extra > 0)
        block.setLineHeight(extra, QTextBlockFormat::LineDistanceHeight);
    cursor.setBlockFormat(block);
    for (const auto& piece : pieces) {
        QTextCharFormat format;
        format.setFont(f);
        if (theme && piece.color)
            format.setForeground(piece.color(*theme));
        cursor.insertText(piece.text, format);
    }
    // Lines wrap against this width, so the height and the line counts have to be read after it is
    // set.
    laid.doc->setTextWidth(width);
    laid.height = laid.doc->size().height();
    laid.shownHeight = laid.height;
    for (QTextBlock b = laid.doc->begin(); b.isValid(); b = b.next()) {
        QTextLayout* layout = b.layout();
        laid.lines += layout->lineCount();
        // Line indexes start at 0. For a paragraph of five lines with maxLines 3, the last line
        // shown is index 2, and its top plus its height becomes the shown height.
        if (maxLines > 0 && layout->lineCount() > maxLines) {
            const QTextLine last = layout->lineAt(maxLines - 1);
            laid.shownHeight = last.y() + last.height();
        }
    }
    return laid;
}
} // namespace

// Lays the text out without wrapping and takes the widest line, so breaks inside the text still
// count. Rounding up keeps a fraction of a point from pushing the last word onto a new line.
qreal ThemedText::idealWidth() const
{
    auto laid = layOut(pieces_, font_, alignment_, extraLineSpacing_, 0, -1, nullptr);
    return std::ceil(laid.doc->idealWidth());
}

// Reports the height up to maxLines, rounded up so that the last shown line is not cut at its
// lower edge.
int ThemedText::heightForWidth(int width) const
{
    // A layout that centres the text asks with its own width; the text
    // wraps at its maximum width.
    width = std::min(width, maximumWidth());
    return int(std::ceil(layOut(pieces_, font_, alignment_, extraLineSpacing_, maxLines_, width, nullptr).shownHeight));
}

// The unwrapped width, limited by the maximum width, with the height the text needs at that width.
// A short text therefore stays narrow, and a long one wraps at its maximum.
QSize ThemedText::sizeHint() const
{
    const int w = int(std::min<qreal>(idealWidth(), maximumWidth()));
    return {w, heightForWidth(w)};
}

// Lets the width shrink to 20 points but keeps the height the text needs at its present width, so
// a tight layout does not squeeze lines away. The lower bound of 20 covers a widget that has
// hardly any width yet.
QSize ThemedText::minimumSizeHint() const { return {20, heightForWidth(std::max(20, width()))}; }

// Lays the text out again, this time with the theme, because the colours are baked into the
// character formats.
void ThemedText::paintEvent(QPaintEvent*)
{
    const Theme theme = Theme::of(this);
    auto laid = layOut(pieces_, font_, alignment_, extraLineSpacing_, maxLines_, width(), &theme);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The document still contains the lines past maxLines; this clip is what hides them.
    p.setClipRect(QRectF(0, 0, width(), laid.shownHeight));
    QAbstractTextDocumentLayout::PaintContext context;
    laid.doc->documentLayout()->draw(&p, context);
}

// ---- ProceduralBarsView -------------------------------------------------------------------

ProceduralBarsView::ProceduralBarsView(std::function<QColor(const Theme&)> color, double seed, int bars, QWidget* parent)
    : QWidget(parent), color_(std::move(color)), seed_(seed), bars_(bars)
{
    // Integer division gives 33 ms, about 30 frames a second.
    timer_.setInterval(1000 / 30);
    connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    // With animations off the timer stays stopped, and the strip is repainted only when something
    // else asks for it.
    if (Animations::enabled())
        timer_.start();
}

void ProceduralBarsView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor c = color_(Theme::of(this));
    // A constant time gives the same still wave at each repaint when animations are off. Otherwise
    // the wave follows the clock, so a late or dropped frame does not slow it down.
    const double t = Animations::enabled() ? secondsSinceReferenceDate() : 1.0;
    for (const auto& bar : proceduralBars(width(), height(), t, seed_, bars_))
        fillPath(p, Painting::continuousRoundedRect(QRectF(bar.x, bar.y, bar.width, bar.height), 1), c);
}

// ---- OnbTwoColumn -------------------------------------------------------------------------

namespace {
// Passes accentDeep as a function, so the accent part of a title follows the theme just like the
// plain part.
std::vector<ThemedText::Piece> titlePieces(const std::vector<TitlePiece>& pieces)
{
    std::vector<ThemedText::Piece> out;
    for (const auto& piece : pieces)
        out.push_back({q(piece.text), piece.accent ? ThemedText::Color(accentDeep) : textPrimary()});
    return out;
}

// The small rounded square with a symbol that stands in front of a bullet's text.
class BulletTile final : public QWidget {
public:
    explicit BulletTile(std::string icon) : icon_(std::move(icon)) { setFixedSize(20, 20); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme t = Theme::of(this);
        fillPath(p, Painting::continuousRoundedRect(rect(), 6), primary(t, 0.06));
        drawSymbol(p, icon_, QRectF(rect()).center(), 11, t.textPrimary());
    }

private:
    std::string icon_;
};
} // namespace

// Puts the texts on the left and the given widget on the right, and takes ownership of that widget
// through the layout. The left column is limited to 360 points; the right one keeps its own size.
// The right widget may be a ShadowedCard or contain one, since paintEvent() searches for cards at
// any depth.
OnbTwoColumnView::OnbTwoColumnView(const OnbTwoColumnText& text, QWidget* right, QWidget* parent) : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(44, 28, 44, 16);
    row->setSpacing(28);

    auto* texts = new QWidget;
    texts->setMaximumWidth(360);
    auto* col = new QVBoxLayout(texts);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->addWidget(new ThemedText(q(text.kicker), secondary(), pointFont(10.5, W::bold, 0.8)));
    col->addSpacing(10);
    // The title is cut after three lines, so a long one cannot push the copy and bullets down
    // without limit.
    title_ = new ThemedText(titlePieces(text.title), pointFont(32, W::bold, -0.9), Qt::AlignLeft, 0, 3);
    title_->setObjectName("onboarding.title");
    col->addWidget(title_);
    col->addSpacing(12);
    auto* copy = new ThemedText(q(text.copy), secondary(), pointFont(13), Qt::AlignLeft, 2);
    copy->setMaximumWidth(340);
    col->addWidget(copy);
    // The bullets are optional, and the gap above them belongs to them: without bullets the column
    // ends at the copy.
    if (text.bullets) {
        col->addSpacing(16);
        auto* bullets = new QVBoxLayout;
        bullets->setSpacing(8);
        for (const auto& bullet : *text.bullets) {
            auto* line = new QHBoxLayout;
            line->setSpacing(8);
            line->addWidget(new BulletTile(bullet.icon), 0, Qt::AlignTop);
            auto* label = new ThemedText(q(bullet.label), secondary(), pointFont(11.5), Qt::AlignLeft, 2);
            label->setContentsMargins(0, 2, 0, 0);
            auto* labelBox = new QVBoxLayout;
            // Tile and label are both aligned to the top; this margin lowers the text by 2 points
            // against the tile.
            labelBox->setContentsMargins(0, 2, 0, 0);
            labelBox->addWidget(label);
            line->addLayout(labelBox, 1);
            bullets->addLayout(line);
        }
        col->addLayout(bullets);
    }
    row->addWidget(texts, 1, Qt::AlignVCenter);
    row->addStretch(0);
    row->addWidget(right, 0, Qt::AlignVCenter);
}

// A parent paints before its children, so the shadows end up beneath the card that casts them.
void OnbTwoColumnView::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    paintCardShadows(p, this);
}

// ---- OnbCard --------------------------------------------------------------------------------

void paintCardShadows(QPainter& p, QWidget* host)
{
    // Searches all descendants, not just direct children, because a card may sit inside nested
    // boxes. Any widgets between host and card must leave their background unpainted, or they
    // would cover the shadow.
    for (auto* widget : host->findChildren<QWidget*>()) {
        auto* card = dynamic_cast<ShadowedCard*>(widget);
        // A hidden card must not leave its shadow behind. Visibility is judged relative to the
        // host, so the test also works while the host itself is not on screen.
        if (!card || !card->isVisibleTo(host))
            continue;
        const auto s = card->cardShadow();
        // The card gives its shadow rectangle in its own coordinates; the painter works in the
        // host's.
        const QRectF r = s.rect.translated(card->mapTo(host, QPoint(0, 0)));
        auto& cache = card->shadowCache();
        // The pixmap comes from a cache held by the card, so a repaint need not blur the same
        // shadow again while its parameters stay the same.
        const QPixmap& pm = cache.shadow(r.size(), s.cornerRadius, s.color, s.blur, s.dy, host->devicePixelRatioF());
        p.save();
        // Moves the origin to the shadow's centre, rotates, and moves back, so the shadow turns
        // about its own middle. The save and restore around it keep the tilt away from the next
        // card.
        if (s.rotation != 0) {
            p.translate(r.center());
            p.rotate(s.rotation);
            p.translate(-r.center());
        }
        p.drawPixmap(cache.origin(r), pm);
        p.restore();
    }
}

// Fixes the width only. A subclass has to settle its height itself, from its content.
OnbCard::OnbCard(qreal width, qreal radius, QWidget* parent) : ShadowedCard(parent), radius_(radius)
{
    setFixedWidth(int(width));
}

ShadowedCard::Shadow OnbCard::cardShadow() const { return {QRectF(rect()), radius_, rgb(0, 0, 0, 0.12), 20, 10}; }

// Draws the background and border, then hands the same painter to paintContent(). Subclasses
// override that hook to draw their content, or leave it and use child widgets on top of the card.
void OnbCard::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const Theme t = Theme::of(this);
    // A line drawn right on the widget's edge would lose its outer half, so the path is moved in
    // by a quarter point.
    const QRectF r = cardRect().adjusted(0.25, 0.25, -0.25, -0.25);
    const auto path = Painting::continuousRoundedRect(r, radius_);
    fillPath(p, path, t.controlBackground);
    Painting::stroke(p, path, primary(t, 0.10));
    paintContent(p, r);
}

// ---- welcome --------------------------------------------------------------------------------

namespace {

// The round emblem of the welcome step: glow, ball and symbol are drawn around one origin and
// scaled together.
class OrbView final : public QWidget {
public:
    explicit OrbView(qreal size) : size_(size)
    {
        // 30 points on each side, the same 30 by which the halo's radius exceeds the ball's.
        setFixedSize(int(size + 60), int(size + 60)); // room for the glow
        // Breathing between 1.0 and 1.05: ease in and out over 1.6 s, back
        // and forth for as long as the orb shows.
        if (Animations::enabled()) {
            clock_.start();
            timer_.setInterval(1000 / 30);
            connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
            timer_.start();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        double scale = 1.0;
        // The clock is started only when animations are on; otherwise the orb keeps its resting
        // scale of 1.0.
        if (clock_.isValid()) {
            // The phase runs from 0 to 2 every 3.2 s, and its second half is mirrored, so the orb
            // swells and shrinks without a jump. At 4000 ms the quotient is 2.5, the phase 0.5 and
            // x 0.5; the cosine is 0 there, and the scale is 1.025, halfway.
            const double phase = std::fmod(clock_.elapsed() / 1600.0, 2.0);
            const double x = phase < 1 ? phase : 2 - phase;
            scale = 1.0 + 0.05 * (0.5 - 0.5 * std::cos(M_PI * x));
        }
        const QPointF c = QRectF(rect()).center();
        // With the origin at the centre, scaling grows the orb evenly in all directions.
        p.translate(c);
        p.scale(scale, scale);
        const QRectF orb(-size_ / 2, -size_ / 2, size_, size_);
        // The glow: accent at 80 %, radius 30.
        const QColor glow = accent(Theme::of(this));
        // For a size of 84 the halo's radius is 42 + 30 = 72, and its first stop lies at 42 / 72 ×
        // 0.8, about 0.47. The full strength thus ends some 34 points out, under the ball of
        // radius 42, and what shows beyond the ball is already fading towards zero at 72.
        QRadialGradient halo(QPointF(0, 0), size_ / 2 + 30);
        halo.setColorAt(size_ / 2 / (size_ / 2 + 30) * 0.8, alpha(glow, 0.8));
        halo.setColorAt(1, alpha(glow, 0));
        p.setPen(Qt::NoPen);
        p.setBrush(halo);
        p.drawEllipse(QPointF(0, 0), size_ / 2 + 30, size_ / 2 + 30);
        // The gradient starts above and to the left of the centre, which makes the ball look lit
        // from there. The first stop keeps the light colour for a radius of 2 points around that
        // spot.
        QRadialGradient fill(QPointF(orb.left() + 0.35 * size_, orb.top() + 0.30 * size_), size_);
        fill.setColorAt(2 / size_, rgb(0.68, 0.95, 0.80));
        fill.setColorAt(1, rgb(0.18, 0.52, 0.35));
        p.setBrush(fill);
        p.drawEllipse(orb);
        drawSymbol(p, "waveform", QPointF(0, 0), 0.42 * size_, white());
    }

private:
    qreal size_;
    QElapsedTimer clock_;
    QTimer timer_;
};

// One small card: a label and a subtitle on a line, with an animated strip of 48 bars beneath. The
// widget has no parent until the caller adds it to a layout.
QWidget* miniWaveCard(const MiniWaveCardContent& desc)
{
    QVBoxLayout* col;
    QWidget* w = column(col);
    col->setSpacing(8);
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    auto* label = new ThemedText(q(desc.label), fixed(white()), pointFont(11, W::bold, 0.6));
    // Fixed at its unwrapped width plus one point to spare, so the label stays on one line and the
    // subtitle takes the rest of the row.
    label->setFixedWidth(int(label->idealWidth() + 1));
    top->addWidget(label, 0, Qt::AlignBottom);
    top->addWidget(new ThemedText(q(desc.sub), fixed(white(0.5)), pointFont(10.5)), 1, Qt::AlignBottom);
    col->addLayout(top);
    auto* bars = new ProceduralBarsView(fixed(desc.mint ? kMint : white(0.55)), desc.seed, 48);
    bars->setFixedHeight(42);
    col->addWidget(bars);
    return w;
}

// The frame around the mini cards. Equal stretch factors share the width among them, whatever
// number welcomeCards() gives.
class WaveCardsBox final : public QWidget {
public:
    WaveCardsBox()
    {
        setMaximumWidth(460);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(14, 14, 14, 14);
        row->setSpacing(16);
        for (const auto& desc : welcomeCards())
            row->addWidget(miniWaveCard(desc), 1);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const auto path = Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.25, 0.25, -0.25, -0.25), 12);
        fillPath(p, path, white(0.06));
        Painting::stroke(p, path, white(0.12));
    }
};

} // namespace

// Stacks orb, texts and wave cards between two equal stretches, which keeps the group centred
// vertically. The texts use fixed white and mint in both colour schemes, so they need a dark
// backdrop, and the scene paints none itself.
QWidget* makeWelcomeScene()
{
    QVBoxLayout* col;
    QWidget* scene = column(col);
    scene->setObjectName("onboarding.scene.welcome");
    col->setContentsMargins(48, 0, 48, 0);
    col->addStretch(1);
    auto* orb = new OrbView(84);
    col->addWidget(orb, 0, Qt::AlignHCenter);
    // (28 pt below the orb: its widget already holds 30 pt of glow there.)
    auto* kicker = new ThemedText(q(WelcomeText::kicker), fixed(kMint), pointFont(11.5, W::semibold, 4), Qt::AlignHCenter);
    col->addWidget(kicker);
    col->addSpacing(10);
    // One widget with two colours: the line break at the end of the first piece puts the second on
    // its own line.
    auto* title = new ThemedText({{q(WelcomeText::titleLine1) + "\n", fixed(white())}, {q(WelcomeText::titleLine2), fixed(kMint)}},
        pointFont(44, W::bold, -1.2), Qt::AlignHCenter);
    col->addWidget(title);
    col->addSpacing(14);
    auto* sub = new ThemedText(q(WelcomeText::subtitle), fixed(white(0.65)), pointFont(13.5), Qt::AlignHCenter);
    sub->setMaximumWidth(420);
    col->addWidget(sub, 0, Qt::AlignHCenter);
    col->addSpacing(22);
    auto* cards = new WaveCardsBox;
    // A widget added with an alignment gets its size hint rather than the full column width, so
    // the 460 points have to be fixed to be certain.
    cards->setFixedWidth(460);
    col->addWidget(cards, 0, Qt::AlignHCenter);
    col->addStretch(1);
    return scene;
}

// ---- permission ----------------------------------------------------------------------------

namespace {

// The picture for blocked microphone access: a crossed-out microphone in a circle with two lines
// of text below.
class MicDeniedMock final : public OnbCard {
public:
    // Adds up to 180 in the order paintContent() walks down: padding, circle, gap, heading, gap,
    // settings path, padding. A change to a step there has to be made here too.
    MicDeniedMock() : OnbCard(360, 14) { setFixedHeight(28 + 64 + 14 + 18 + 14 + 14 + 28); }

protected:
    void paintContent(QPainter& p, const QRectF& r) override
    {
        const Theme t = Theme::of(this);
        qreal y = r.top() + 28;
        const QPointF c(r.center().x(), y + 32);
        // Without this the circle would get the painter's default outline.
        p.setPen(Qt::NoPen);
        p.setBrush(alpha(accent(t), 0.12));
        p.drawEllipse(c, 32, 32);
        drawSymbol(p, "mic.slash.fill", c, 26, accentDeep(t));
        y += 64 + 14;
        drawText(p, QRectF(r.left(), y, r.width(), 18), Qt::AlignCenter, "Access not granted", pointFont(13.5, W::semibold),
            t.textPrimary());
        y += 18 + 14;
        drawText(p, QRectF(r.left(), y, r.width(), 14), Qt::AlignCenter, "Privacy & Security \u203a Microphone",
            pointFont(11, W::regular, 0, true), t.textSecondary());
    }
};

// An imitation of the system's permission prompt, tilted by two degrees, with an upright badge on
// its corner. It is a picture throughout: the buttons are painted and take no clicks.
class SystemDialogMock final : public ShadowedCard {
public:
    // Room around the card for its tilt and the badge.
    static constexpr qreal kRoom = 22;
    // Turning a card 360 points wide by 2 degrees moves its corners up or down by about 6 points,
    // so 22 points of room hold the tilt, and the badge's 8 points above the card as well.
    SystemDialogMock() { setFixedSize(int(360 + 2 * kRoom), int(150 + 2 * kRoom)); }
    // The last value is the shadow's rotation. It must equal the angle used in paintEvent(), or
    // card and shadow drift apart.
    Shadow cardShadow() const override { return {card(), 11, rgb(0, 0, 0, 0.25), 30, 18, -2}; }
    static QRectF card() { return QRectF(kRoom, kRoom, 360, 150); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF card = SystemDialogMock::card();
        // Tilts the card about its centre. The state is restored before the badge is drawn, which
        // keeps the badge level.
        p.save();
        p.translate(card.center());
        p.rotate(-2);
        p.translate(-card.center());
        const auto path = Painting::continuousRoundedRect(card, 11);
        // The prompt uses fixed light colours and ignores the theme.
        fillPath(p, path, rgb(0.965, 0.965, 0.965));
        Painting::stroke(p, path, rgb(0, 0, 0, 0.18));
        const QRectF inner = card.adjusted(20, 22, -20, -22);
        const QRectF icon(inner.left(), inner.top(), 40, 40);
        QLinearGradient grey(icon.topLeft(), icon.bottomRight());
        grey.setColorAt(0, rgb(0.33, 0.33, 0.33));
        grey.setColorAt(1, rgb(0.13, 0.13, 0.13));
        p.fillPath(Painting::continuousRoundedRect(icon, 9), grey);
        drawSymbol(p, "mic.fill", icon.center(), 18, white());
        const qreal tx = icon.right() + 12;
        const QRectF titleRect(tx, inner.top(), inner.right() - tx, 36);
        drawText(p, titleRect, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
            "\"Hushcaster\" would like to access the microphone.", pointFont(13, W::bold), rgb(0, 0, 0));
        // Measures the heading with the same font, width and flags it was drawn with, so the body
        // text starts 4 points below it whether it took one line or two. The string and font have
        // to stay the same in both calls.
        const qreal used = QFontMetricsF(pointFont(13, W::bold))
                               .boundingRect(titleRect, Qt::TextWordWrap, "\"Hushcaster\" would like to access the microphone.")
                               .height();
        drawText(p, QRectF(tx, inner.top() + used + 4, inner.right() - tx, 40), Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
            "Used to capture your voice, denoise it, and route it to calls and recordings.", pointFont(11.5), rgb(0, 0, 0, 0.6));
        // The two buttons, pictures only.
        const QFont bf = pointFont(11.5, W::medium);
        // Each button is its text plus 12 points on either side. They are placed from the right
        // edge inwards, so a wider text moves the left button and leaves the right edge alone.
        const qreal allowW = textWidth("Allow", bf) + 24, denyW = textWidth("Don't Allow", bf) + 24;
        const QRectF allow(inner.right() - allowW, inner.bottom() - 24, allowW, 24);
        const QRectF deny(allow.left() - 8 - denyW, allow.top(), denyW, 24);
        auto button = [&](const QRectF& r, const QString& text, const QColor& fill, const QColor& border, const QColor& ink) {
            const auto b = Painting::continuousRoundedRect(r, 6);
            fillPath(p, b, fill);
            Painting::stroke(p, b, border);
            drawText(p, r, Qt::AlignCenter, text, bf, ink);
        };
        button(deny, "Don't Allow", white(), rgb(0, 0, 0, 0.2), rgb(0, 0, 0));
        button(allow, "Allow", rgb(0, 0.48, 1.0), rgb(0, 0.48, 1.0), white());
        p.restore();

        // The badge at the top-trailing corner, moved by (6, −8).
        const QColor a = accent(Theme::of(this));
        const QFont badgeFont = pointFont(10, W::bold, 0.5);
        const qreal bw = textWidth("macOS will ask", badgeFont) + 20, bh = 12 + 8;
        const QRectF badge(card.right() - bw + 6, card.top() - 8, bw, bh);
        // The badge belongs to no card of its own, so paintCardShadows() does not know it and its
        // shadow is drawn here. The cache is a member so that it outlives a single paint.
        p.drawPixmap(badgeShadow_.origin(badge.translated(0, 0)),
            badgeShadow_.shadow(badge.size(), 99, alpha(a, 0.4), 6, 2, devicePixelRatioF()));
        fillPath(p, Painting::capsule(badge), a);
        drawText(p, badge, Qt::AlignCenter, "macOS will ask", badgeFont, white());
    }

private:
    Painting::ShadowCache badgeShadow_;
};

} // namespace

// The picture and the texts are both chosen from the same status, so they agree. Nothing here
// watches the status: after it changes, the scene has to be made again.
QWidget* makeMicPermissionScene(platform::AVAuthorizationStatus status)
{
    // The two pictures are unrelated pointer types to the conditional operator; casting one to
    // QWidget* gives them a common type.
    QWidget* right = isMicrophoneBlocked(status) ? static_cast<QWidget*>(new MicDeniedMock) : new SystemDialogMock;
    right->setObjectName(isMicrophoneBlocked(status) ? "onboarding.micDeniedMock" : "onboarding.systemDialogMock");
    auto* scene = new OnbTwoColumnView(micPermissionText(status), right);
    scene->setObjectName("onboarding.scene.permission");
    return scene;
}

// ---- driver ---------------------------------------------------------------------------------

namespace {

// Draws one station of the audio path: background, icon tile, title and subtitle. A highlighted
// hop gets accent colours and a tile that stays white in both schemes.
void paintHop(QPainter& p, const Theme& t, const QRectF& r, const HopContent& hop)
{
    const auto bg = Painting::continuousRoundedRect(r, 10);
    if (hop.highlight) {
        fillPath(p, bg, accentFaint(t));
        Painting::stroke(p, bg, accent(t), 1);
    } else {
        fillPath(p, bg, primary(t, 0.04));
        Painting::stroke(p, bg, primary(t, 0.10));
    }
    const QRectF tile(r.left() + 12, r.center().y() - 18, 36, 36);
    const auto tilePath = Painting::continuousRoundedRect(tile, 8);
    fillPath(p, tilePath, hop.highlight ? white() : t.controlBackground);
    Painting::stroke(p, tilePath, primary(t, 0.10));
    drawSymbol(p, hop.icon, tile.center(), 15, hop.highlight ? accentDeep(t) : t.textPrimary());
    const qreal x = tile.right() + 12;
    // Both text boxes are placed from the row's middle: the title spans from 16 above to 1 below
    // it, the subtitle from 2 to 17 below. The pair therefore stays centred if the row's height
    // changes.
    drawText(p, QRectF(x, r.center().y() - 16, r.right() - x - 12, 17), Qt::AlignLeft | Qt::AlignVCenter, q(hop.title),
        pointFont(12.5, W::semibold), t.textPrimary());
    drawText(p, QRectF(x, r.center().y() + 2, r.right() - x - 12, 15), Qt::AlignLeft | Qt::AlignVCenter, q(hop.sub),
        pointFont(10.5), t.textSecondary());
}

// A text button without a fill, optionally outlined. It paints itself, but clicks, keyboard and
// pressed state come from QAbstractButton.
class FlatButton final : public QAbstractButton {
public:
    FlatButton(const QString& text, QFont f, qreal height, qreal radius, bool outlined, QWidget* parent = nullptr)
        : QAbstractButton(parent), font_(std::move(f)), radius_(radius), outlined_(outlined)
    {
        setText(text);
        setCursor(Qt::PointingHandCursor);
        // The size is worked out once, from the text given here with 10 points on each side. A
        // later setText() would not widen the button.
        setFixedSize(int(std::ceil(textWidth(text, font_) + 20)), int(height));
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme t = Theme::of(this);
        if (outlined_)
            Painting::stroke(p, Painting::continuousRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), radius_),
                primary(t, 0.15));
        // The darker ink is the only sign of a press, since there is no background to change.
        drawText(p, rect(), Qt::AlignCenter, text(), font_, isDown() ? t.textPrimary() : t.textSecondary());
        if (Painting::showsFocusRing(this))
            Painting::focusRing(p, QRectF(rect()), radius_, accent(t));
    }

private:
    QFont font_;
    qreal radius_;
    bool outlined_;
};

// The card that shows the audio path through the driver. The hops are painted, while the re-check
// button is a real child widget that exists only when the driver is absent.
class DriverDiagram final : public OnbCard {
public:
    DriverDiagram(bool present, std::function<void()> refresh) : OnbCard(420, 14), present_(present)
    {
        // Three rows of 56 and two arrow slots of 11 with 14 above and below give 246. The count
        // of three is fixed here, so it has to match the number of hops that driverHops() returns.
        const qreal hops = 3 * 56 + 2 * (11 + 2 * 14);
        qreal height = 24 + hops + 24;
        if (!present) {
            recheck_ = new FlatButton("Re-check", pointFont(11, W::medium), 24, 6, true, this);
            recheck_->setObjectName("onboarding.recheck");
            connect(recheck_, &QAbstractButton::clicked, this, [refresh] { refresh(); });
            // Adds 28: a gap of 4 below the last hop and 24 for the button. The card grows from
            // 294 to 322, the hops end at 270, and the button runs from 274 to 298, leaving 24
            // beneath it.
            height += 14 + 4 + 24 - 14;
        }
        setFixedHeight(int(height));
        // The card has no layout, so the button is centred by hand. The button's fixed size makes
        // its width known already.
        if (recheck_)
            recheck_->move(int(420 / 2.0 - recheck_->width() / 2.0), int(height - 24 - 24));
    }

protected:
    // Walks down with the same steps the constructor used for the height: 56 per hop, then 14, 11
    // and 14 for the arrow between two hops. No arrow follows the last one.
    void paintContent(QPainter& p, const QRectF& r) override
    {
        const Theme t = Theme::of(this);
        const auto hops = driverHops(present_);
        qreal y = r.top() + 24;
        for (std::size_t i = 0; i < hops.size(); ++i) {
            paintHop(p, t, QRectF(r.left() + 24, y, r.width() - 48, 56), hops[i]);
            y += 56;
            if (i + 1 < hops.size()) {
                y += 14;
                drawSymbol(p, "arrow.down", QPointF(r.center().x(), y + 5.5), 12, t.textTertiary());
                y += 11 + 14;
            }
        }
    }

private:
    bool present_;
    FlatButton* recheck_ = nullptr;
};

// A scene that redraws itself (made anew) when the application state
// changes: the driver and input-picker steps follow the device lists.
class StateScene final : public QWidget {
public:
    // Builds the first content before connecting, so the scene is complete as soon as it exists.
    // The make function must return a new widget at each call, since the previous one is deleted.
    StateScene(std::shared_ptr<AppState> state, std::function<QWidget*()> make, const char* name)
        : state_(std::move(state)), make_(std::move(make))
    {
        setObjectName(name);
        layout_ = new QVBoxLayout(this);
        layout_->setContentsMargins(0, 0, 0, 0);
        rebuild();
        // The signal's name says that the state is about to change, so the rebuild waits for the
        // next turn of the event loop, where it can read the new values. Several signals in a row
        // lead to one rebuild, and a button whose click changed the state is not replaced in the
        // middle of its own handler.
        token_ = state_->objectWillChange().connect([this] {
            if (queued_)
                return;
            queued_ = true;
            // With this as its context, the call is dropped if the scene is destroyed before it
            // runs.
            QTimer::singleShot(0, this, [this] {
                // Cleared before the rebuild, so a change that arrives during it queues another
                // one instead of being lost.
                queued_ = false;
                rebuild();
            });
        });
    }
    // The callback holds a plain pointer to the scene and must not outlive it. The shared state_
    // keeps the signal itself alive until here.
    ~StateScene() override { state_->objectWillChange().disconnect(token_); }

private:
    // The new content takes the place of the old, and keyboard focus stays
    // where it was in the scene's order (on a device row just pinned, the
    // same row): the next Tab and Space go on from there, not from the
    // window's first control.
    void rebuild()
    {
        // -1 means that focus was outside the content or on something that Tab cannot reach; in
        // that case focus is left alone.
        qsizetype focusAt = -1;
        if (content_) {
            // Has to be read before the old content is hidden, because hiding a focused widget
            // moves the focus elsewhere.
            const QWidget* focused = window()->focusWidget();
            if (focused && content_->isAncestorOf(focused))
                focusAt = focusOrder(content_).indexOf(const_cast<QWidget*>(focused));
            layout_->removeWidget(content_);
            // Hidden at once so that old and new content never show together, but deleted later,
            // when no handler of the old widgets can still be running.
            content_->hide();
            content_->deleteLater();
        }
        content_ = make_();
        layout_->addWidget(content_);
        content_->show(); // now, so that it can take focus
        if (focusAt >= 0) {
            const auto order = focusOrder(content_);
            // The new content may have fewer controls, so the index is capped: with focus at index
            // 4 and three controls now, it becomes 2.
            focusNearest(order, std::min(focusAt, order.size() - 1), this);
        }
    }
    // Lists the widgets that Tab can reach, in the order findChildren() gives. Old and new content
    // are listed the same way, which is what makes an index from one usable in the other.
    static QList<QWidget*> focusOrder(QWidget* content)
    {
        QList<QWidget*> out;
        for (auto* w : content->findChildren<QWidget*>())
            if (w->focusPolicy() & Qt::TabFocus)
                out.push_back(w);
        return out;
    }
    std::shared_ptr<AppState> state_;
    std::function<QWidget*()> make_;
    QVBoxLayout* layout_;
    // Owned by the scene as a child widget; null only until the first rebuild.
    QWidget* content_ = nullptr;
    ChangeSignal::Token token_ = 0;
    // True from the first signal until its delayed rebuild starts.
    bool queued_ = false;
};

} // namespace

// The outer lambda runs at each rebuild and asks for the driver's presence anew, so the diagram
// and its button follow the state. Both lambdas hold the shared pointer, which keeps the state
// alive for as long as a button could use it.
QWidget* makeDriverScene(std::shared_ptr<AppState> state)
{
    return new StateScene(state, [state] {
        auto* diagram = new DriverDiagram(DriverScene::isDriverPresent(*state), [state] { DriverScene::recheck(*state); });
        diagram->setObjectName("onboarding.driverDiagram");
        return new OnbTwoColumnView(driverText(), diagram);
    }, "onboarding.scene.driver");
}

// ---- input picker -----------------------------------------------------------------------

namespace {

// One selectable device with icon, name, caption and a painted radio mark. It works on its own
// copy of the description, so a changed description needs a new row.
class DeviceRow final : public QAbstractButton {
public:
    explicit DeviceRow(DeviceRowContent desc) : desc_(std::move(desc))
    {
        setText(q(desc_.device.name));
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(60);
        // Assistive technologies read the row as a choice that is selected
        // or not; the mark follows the model, never the click.
        setCheckable(true);
        setChecked(desc_.active);
        setAccessibleDescription(q(desc_.caption()));
    }
    const DeviceRowContent& describe() const { return desc_; }

protected:
    // A checkable button would toggle itself on a click. Doing nothing here keeps the mark at the
    // value set in the constructor, while clicked() is still emitted.
    void nextCheckState() override {}
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme t = Theme::of(this);
        const QRectF r = rect();
        if (desc_.active)
            fillPath(p, Painting::continuousRoundedRect(r, 10), primary(t, 0.06));
        const QRectF tile(14, r.center().y() - 18, 36, 36);
        const auto tilePath = Painting::continuousRoundedRect(tile, 9);
        fillPath(p, tilePath, primary(t, 0.06));
        Painting::stroke(p, tilePath, primary(t, 0.10));
        drawSymbol(p, "mic", tile.center(), 14, t.textPrimary());
        const qreal x = tile.right() + 12;
        // Leaves out the gap of 12, the radio mark of 18 and the margin of 14. In the card's
        // 404-point row the text starts at 62, which leaves 298.
        const qreal textW = r.width() - x - 14 - 18 - 12;
        const QFont nameFont = pointFont(13, W::semibold);
        // The row's height is fixed, so a long name is shortened with an ellipsis instead of
        // wrapping.
        drawText(p, QRectF(x, r.center().y() - 17, textW, 18), Qt::AlignLeft | Qt::AlignVCenter,
            QFontMetricsF(nameFont).elidedText(text(), Qt::ElideRight, textW), nameFont, t.textPrimary());
        drawText(p, QRectF(x, r.center().y() + 2, textW, 15), Qt::AlignLeft | Qt::AlignVCenter, q(desc_.caption()),
            pointFont(10.5), desc_.active ? accentDeep(t) : t.textSecondary());
        const QRectF radio(r.right() - 14 - 18, r.center().y() - 9, 18, 18);
        p.setBrush(t.controlBackground);
        // A pen is centred on its path, so the ellipse is moved in by half the pen's width and the
        // ring's outer edge stays within 18 points. The 5-point ring leaves an inner dot of 8; the
        // thin ring for an inactive device is 1.5 points wide.
        if (desc_.active) {
            p.setPen(QPen(accent(t), 5));
            p.drawEllipse(radio.adjusted(2.5, 2.5, -2.5, -2.5));
        } else {
            p.setPen(QPen(primary(t, 0.25), 1.5));
            p.drawEllipse(radio.adjusted(0.75, 0.75, -0.75, -0.75));
        }
        if (Painting::showsFocusRing(this))
            Painting::focusRing(p, r, 10, accent(t));
    }

private:
    DeviceRowContent desc_;
};

// The card with the device rows and the refresh button. Its content is made of child widgets over
// the background that OnbCard paints, and it shows the state as it was when the card was built.
class InputDeviceListView final : public OnbCard {
public:
    explicit InputDeviceListView(std::shared_ptr<AppState> state) : OnbCard(420, 14)
    {
        auto* col = new QVBoxLayout(this);
        col->setContentsMargins(8, 8, 8, 8);
        col->setSpacing(4);
        if (InputDeviceList::showsEmptyText(*state)) {
            col->addSpacing(24);
            col->addWidget(new ThemedText(q(InputDeviceList::kEmpty), secondary(), pointFont(12), Qt::AlignHCenter));
            col->addSpacing(24);
        }
        for (auto& desc : InputDeviceList::rows(*state)) {
            auto* row = new DeviceRow(desc);
            row->setObjectName("onboarding.deviceRow");
            // Copies the device into the handler, because the description in this loop is gone by
            // the time of a click. The click changes only the state; the radio marks move when the
            // scene is rebuilt from it.
            connect(row, &QAbstractButton::clicked, this,
                [state, device = desc.device] { InputDeviceList::pin(*state, device); });
            col->addWidget(row);
        }
        col->addSpacing(6);
        auto* refresh = new FlatButton(q(InputDeviceList::kRefresh), pointFont(11, W::medium), 22, 6, false);
        refresh->setObjectName("onboarding.refresh");
        connect(refresh, &QAbstractButton::clicked, this, [state] { InputDeviceList::refresh(*state); });
        col->addWidget(refresh, 0, Qt::AlignHCenter);
        // OnbCard fixes just the width, so the height is taken from the finished layout. This has
        // to come after the last widget is added.
        setFixedHeight(col->sizeHint().height());
    }
};

} // namespace

// Each rebuild makes a new list from the current state, which is how added or removed devices and
// a new choice appear.
QWidget* makeInputPickerScene(std::shared_ptr<AppState> state)
{
    return new StateScene(state, [state] {
        auto* list = new InputDeviceListView(state);
        list->setObjectName("onboarding.inputDeviceList");
        return new OnbTwoColumnView(inputPickerText(), list);
    }, "onboarding.scene.inputPicker");
}

// ---- apps -----------------------------------------------------------------------------------

namespace {

// The call applications, one row each; a long path wraps onto more lines
// and makes its row taller (nothing is cut).
class AppsList final : public OnbCard {
public:
    AppsList() : OnbCard(440, 14)
    {
        // 8 points above the first row and 8 below the last; paintContent() starts with the same
        // 8.
        qreal height = 16;
        for (const auto& row : rows())
            height += row.height;
        setFixedHeight(int(std::ceil(height)));
    }

protected:
    // Uses the row heights that rows() computes from the same callApps() list, so index i means
    // the same application in both.
    void paintContent(QPainter& p, const QRectF& card) override
    {
        const Theme t = Theme::of(this);
        p.save();
        // Keeps what the rows draw inside the card's rounded corners.
        p.setClipPath(Painting::continuousRoundedRect(card, 14));
        const auto apps = callApps();
        const auto laid = rows();
        qreal y = card.top() + 8;
        for (std::size_t i = 0; i < apps.size(); ++i) {
            const QRectF row(card.left() + 8, y, card.width() - 16, laid[i].height);
            y += laid[i].height;
            drawSymbol(p, apps[i].icon, QPointF(row.left() + 14 + 18, row.center().y()), 19, t.textPrimary());
            const QRectF tag(row.right() - 14 - tagWidth(), row.center().y() - 10, tagWidth(), 20);
            const qreal x = row.left() + kTextLeft;
            // Centres name, gap and path as one block, so a wrapped path grows evenly above and
            // below the row's middle.
            const qreal top = row.center().y() - (17 + 2 + laid[i].pathHeight) / 2;
            drawText(p, QRectF(x, top, textWidth_(), 17), Qt::AlignLeft | Qt::AlignVCenter, q(apps[i].name),
                pointFont(13, W::semibold), t.textPrimary());
            drawText(p, QRectF(x, top + 19, textWidth_(), laid[i].pathHeight), Qt::AlignLeft | Qt::AlignTop | Qt::TextWordWrap,
                q(apps[i].path), pathFont(), t.textTertiary());
            fillPath(p, Painting::continuousRoundedRect(tag, 6), accentFaint(t));
            drawText(p, tag, Qt::AlignCenter, q(kAppTag), tagFont(), accentDeep(t));
            // A line goes between two rows; the last row has none.
            if (i + 1 < apps.size())
                // The system divider (the primary colour at 25 %), drawn at 35 %.
                p.fillRect(QRectF(row.left(), row.bottom() - 0.5, row.width(), 1), alpha(primary(t, 0.25), 0.35));
        }
        p.restore();
    }

private:
    // Left inset, icon slot and gap: 62 points. The icon is drawn at the middle of its 36-point
    // slot.
    static constexpr qreal kTextLeft = 14 + 36 + 12;
    struct Laid {
        qreal pathHeight;
        qreal height;
    };
    static QFont tagFont() { return pointFont(11, W::semibold, 0, true); }
    // Measuring and drawing both take the font from here; with different fonts the wrapped text
    // would not fit its measured height.
    static QFont pathFont() { return pointFont(10.5, W::regular, 0, true); }
    static qreal tagWidth() { return textWidth(q(kAppTag), tagFont()) + 16; }
    // Between the icon and the tag: 440 less the card's and the row's insets.
    static qreal textWidth_() { return 440 - 16 - kTextLeft - 14 - tagWidth() - 12; }
    // Measures each path wrapped to the text width. A row is at least 36 points of content plus 24
    // of padding: a path 13 high gives 32, so the minimum applies and the row is 60; one 39 high
    // gives 58 and a row of 82.
    static std::vector<Laid> rows()
    {
        std::vector<Laid> out;
        for (const auto& app : callApps()) {
            const qreal path = QFontMetricsF(pathFont())
                                   .boundingRect(QRectF(0, 0, textWidth_(), 1000), Qt::TextWordWrap, q(app.path))
                                   .height();
            out.push_back({path, std::max<qreal>(36, 17 + 2 + path) + 24});
        }
        return out;
    }
};

} // namespace

QWidget* makeAppsScene()
{
    auto* list = new AppsList;
    list->setObjectName("onboarding.appsList");
    auto* scene = new OnbTwoColumnView(appsText(), list);
    scene->setObjectName("onboarding.scene.apps");
    return scene;
}

// ---- popover tour -------------------------------------------------------------------------

namespace {

// The picture of the status popover, drawn from fixed values in fixed
// colours (the same in light and dark); only its waveform strip moves.
class PopoverMock final : public ShadowedCard {
public:
    static constexpr qreal kWidth = 280;
    Shadow cardShadow() const override { return {QRectF(rect()), 16, rgb(0, 0, 0, 0.45), 22, 14}; }

    // The bar strip is a real child so that it can repaint by itself. It is placed by hand at 13 +
    // 38 + 12 = 63 points from the top, the spot that paintEvent() skips over.
    PopoverMock()
    {
        setFixedSize(int(kWidth + 2 * kMargin), int(kHeight + 2 * kMargin));
        bars_ = new ProceduralBarsView([](const Theme& t) { return accent(t); }, 0.55, 48, this);
        bars_->setGeometry(int(kMargin + 13), int(kMargin + 13 + kHeader + 12), int(kWidth - 26), 30);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QColor a = accent(Theme::of(this));
        const QRectF card(kMargin, kMargin, kWidth, kHeight);
        const auto path = Painting::continuousRoundedRect(card, 16);
        fillPath(p, path, rgb(0.07, 0.13, 0.10));
        Painting::stroke(p, path, white(0.06));
        // From here on nothing can be drawn beyond the card's rounded corners.
        p.setClipPath(path);
        const QRectF r = card.adjusted(13, 13, -13, -13);
        qreal y = r.top();

        // 1: status, title, switch.
        p.setPen(Qt::NoPen);
        p.setBrush(a);
        p.drawEllipse(QRectF(r.left(), y + 3, 6, 6));
        drawText(p, QRectF(r.left() + 11, y, 200, 12), Qt::AlignLeft | Qt::AlignVCenter, q(PopoverMockText::status),
            pointFont(9, W::bold, 0.8), a);
        drawText(p, QRectF(r.left(), y + 14, 200, 24), Qt::AlignLeft | Qt::AlignVCenter, q(PopoverMockText::title),
            pointFont(18, W::bold), white());
        const QRectF toggle(r.right() - 36, y, 36, 20);
        fillPath(p, Painting::capsule(toggle), a);
        // The knob's left edge lies on the switch's middle and its right edge 2 points short of
        // the end, which is the "on" position.
        const QRectF knob(toggle.center().x() + 8 - 8, toggle.center().y() - 8, 16, 16);
        p.setBrush(rgb(0, 0, 0, 0.2));
        p.drawEllipse(knob.translated(0, 1));
        p.setBrush(white());
        p.drawEllipse(knob);
        y += kHeader + 12;

        // 2: the waveform strip (a child), 30 high.
        y += 30 + 12;

        // 3: in, the pill, out.
        const qreal dbRow = 16;
        // Draws prefix, value and unit side by side with 3 points between them. For the right-hand
        // reading x is the right edge, so the start is found by subtracting the three widths and
        // both gaps.
        auto db = [&](qreal x, std::string_view prefix, std::string_view value, bool alignRight) {
            const QFont small = pointFont(10, W::regular, 0, true), big = pointFont(11, W::bold, 0, true);
            const qreal w1 = textWidth(q(prefix), small), w2 = textWidth(q(value), big), w3 = textWidth("dB", small);
            qreal left = alignRight ? x - (w1 + w2 + w3 + 6) : x;
            drawText(p, QRectF(left, y, w1 + 1, dbRow), Qt::AlignLeft | Qt::AlignVCenter, q(prefix), small, white(0.5));
            left += w1 + 3;
            drawText(p, QRectF(left, y, w2 + 1, dbRow), Qt::AlignLeft | Qt::AlignVCenter, q(value), big, white());
            left += w2 + 3;
            drawText(p, QRectF(left, y, w3 + 1, dbRow), Qt::AlignLeft | Qt::AlignVCenter, "dB", small, white(0.5));
        };
        db(r.left(), "in", PopoverMockText::inValue, false);
        db(r.right(), "out", PopoverMockText::outValue, true);
        const QFont pillFont = pointFont(9, W::bold, 0.5);
        // The text, a gap of 5, the 5-point dot and 8 points of padding at each end.
        const qreal pillW = textWidth(q(PopoverMockText::pill), pillFont) + 5 + 5 + 16;
        const QRectF pill(r.center().x() - pillW / 2, y + dbRow / 2 - 8, pillW, 16);
        fillPath(p, Painting::capsule(pill), white(0.08));
        drawText(p, QRectF(pill.left() + 8, pill.top(), pillW - 21, 16), Qt::AlignLeft | Qt::AlignVCenter,
            q(PopoverMockText::pill), pillFont, white(0.85));
        // Drawing the text set a pen, which would outline the dot.
        p.setPen(Qt::NoPen);
        p.setBrush(a);
        p.drawEllipse(QRectF(pill.right() - 8 - 5, pill.center().y() - 2.5, 5, 5));
        y += dbRow + 2 + 12;

        // 4 and 5: the chips.
        for (const auto& chips : mockChipRows()) {
            // The second chip has a fixed width, 50 unless the content says otherwise, and the
            // first takes the rest less a gap of 5. With 254 points inside the card and a second
            // chip of 50, the first gets 199. A row must hold at least two chips.
            const qreal fixedW = chips[1].fixedWidth.value_or(50);
            const QRectF second(r.right() - fixedW, y, fixedW, kChip);
            const QRectF first(r.left(), y, second.left() - 5 - r.left(), kChip);
            paintChip(p, first, chips[0], a);
            paintChip(p, second, chips[1], a);
            y += kChip + 12;
        }

        // 6: the microphone field and the lock.
        const QRectF lock(r.right() - 26, y, 26, 26);
        const QRectF field(r.left(), y, lock.left() - 5 - r.left(), 26);
        fillPath(p, Painting::continuousRoundedRect(field, 7), white(0.05));
        const QFont micFont = pointFont(10.5, W::semibold);
        // Icon, gap and text are measured as one unit, so that the pair is centred in the field
        // and not the text alone.
        const qreal micW = 11 + 5 + textWidth(q(PopoverMockText::microphone), micFont);
        const qreal mx = field.center().x() - micW / 2;
        drawSymbol(p, "mic", QPointF(mx + 5.5, field.center().y()), 11, white());
        drawText(p, QRectF(mx + 16, field.top(), micW, 26), Qt::AlignLeft | Qt::AlignVCenter, q(PopoverMockText::microphone),
            micFont, white());
        fillPath(p, Painting::continuousRoundedRect(lock, 7), white(0.05));
        drawSymbol(p, "lock", lock.center(), 12, white(0.75));
        y += 26 + 12;

        // 7: the footer.
        y += 2;
        qreal x = r.left();
        drawSymbol(p, "gearshape", QPointF(x + 5.5, y + 7), 11, white(0.5));
        x += 11 + 6;
        const QFont foot = pointFont(9.5);
        // The list needs elements of one type, hence the explicit string_view around the name.
        // Each text moves x on by its own measured width plus 6.
        for (auto [text, ink, f] : {std::tuple{PopoverMockText::routing, white(0.5), foot},
                 std::tuple{PopoverMockText::arrow, white(0.5), foot},
                 std::tuple{std::string_view("Hushcaster"), white(0.85), pointFont(9.5, W::regular, 0, true)}}) {
            const qreal w = textWidth(q(text), f);
            drawText(p, QRectF(x, y, w + 1, 14), Qt::AlignLeft | Qt::AlignVCenter, q(text), f, ink);
            x += w + 6;
        }
        // Starts far enough left for three caps of 14 with two gaps of 6 to end at the right edge.
        // Another number of keys would need another start.
        qreal kx = r.right() - 3 * 14 - 2 * 6;
        for (auto key : PopoverMockText::keyCaps) {
            const QRectF cap(kx, y, 14, 14);
            fillPath(p, Painting::continuousRoundedRect(cap, 3), white(0.08));
            drawText(p, cap, Qt::AlignCenter, q(key), pointFont(8.5, W::semibold, 0, true), white(0.7));
            kx += 14 + 6;
        }
    }

private:
    // An active chip gets an accent tint, border and ink; an inactive one a faint white fill. Icon
    // and label are centred together.
    static void paintChip(QPainter& p, const QRectF& r, const MockChipContent& chip, const QColor& a)
    {
        const auto path = Painting::continuousRoundedRect(r, 7);
        fillPath(p, path, chip.active ? alpha(a, 0.18) : white(0.05));
        if (chip.active)
            Painting::stroke(p, Painting::continuousRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), 7), alpha(a, 0.55), 1);
        const QColor ink = chip.active ? a : white(0.65);
        const QFont f = pointFont(10.5, W::semibold);
        const qreal w = 11 + 4 + textWidth(q(chip.label), f);
        const qreal x = r.center().x() - w / 2;
        drawSymbol(p, chip.icon, QPointF(x + 5.5, r.center().y()), 11, ink);
        drawText(p, QRectF(x + 15, r.top(), w, r.height()), Qt::AlignLeft | Qt::AlignVCenter, q(chip.label), f, ink);
    }

    static constexpr qreal kMargin = 0;
    static constexpr qreal kHeader = 38;
    static constexpr qreal kChip = 29;
    // Adds up to 284 from the same steps paintEvent() takes going down, where the readings count
    // as 18 and the footer as 2 + 14. A changed step has to be changed here too, or the last
    // section is clipped or leaves a gap.
    static constexpr qreal kHeight = 13 + kHeader + 12 + 30 + 12 + 18 + 12 + 2 * (kChip + 12) + 26 + 12 + 16 + 13;
    ProceduralBarsView* bars_;
};

// The tour's root: it paints the picture's shadow.
class TourScene final : public QWidget {
protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paintCardShadows(p, this);
    }
};

// The notes on one side of the picture. Each is placed at the height given in its content, not by
// a layout, so that its connector meets the matching part of the picture.
class TourColumn final : public QWidget {
public:
    // topInset: where the picture's card begins below the column's top.
    TourColumn(TourSide side, int topInset) : side_(side)
    {
        setFixedSize(180, 360 + topInset);
        for (const auto& note : tourAnnotations()) {
            if (note.side != side)
                continue;
            auto* w = new QWidget(this);
            w->setObjectName("onboarding.tour." + q(note.title));
            auto* row = new QHBoxLayout(w);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(10);
            auto* texts = new QVBoxLayout;
            texts->setSpacing(4);
            // The left column is aligned to the right and the right column to the left, so both
            // sets of texts lean towards the picture between them.
            const Qt::Alignment align = side == TourSide::left ? Qt::AlignRight : Qt::AlignLeft;
            texts->addWidget(new ThemedText(q(note.title), ThemedText::Color(accentDeep), pointFont(10, W::bold, 0.6), align));
            texts->addWidget(new ThemedText(q(note.text), secondary(), pointFont(11), align, 2));
            // Added before the texts on the right side and after them on the left, so the
            // connector always lies on the picture's side.
            auto* connector = new Connector(side);
            if (side == TourSide::right)
                row->addWidget(connector, 0, Qt::AlignTop);
            row->addLayout(texts, 1);
            if (side == TourSide::left)
                row->addWidget(connector, 0, Qt::AlignTop);
            w->setFixedWidth(180);
            // The column has no layout to size its notes, so each gets the height its wrapped text
            // needs at 180 points.
            w->setFixedHeight(w->layout()->heightForWidth(180));
            w->move(0, int(note.top) + topInset);
        }
    }

private:
    // A line of 38 points and a dot of 8 fill the 46-point width. The dot sits at the end nearer
    // the picture: at 38 in the left column, at 0 in the right one.
    class Connector final : public QWidget {
    public:
        explicit Connector(TourSide side) : side_(side) { setFixedSize(46, 18); }

    protected:
        void paintEvent(QPaintEvent*) override
        {
            QPainter p(this);
            p.setRenderHint(QPainter::Antialiasing);
            const QColor a = accent(Theme::of(this));
            const qreal cy = 10 + 4;
            const bool dotFirst = side_ == TourSide::right;
            const qreal dotX = dotFirst ? 0 : 38;
            const qreal lineX = dotFirst ? 8 : 0;
            p.fillRect(QRectF(lineX, cy - 0.75, 38, 1.5), alpha(a, 0.6));
            p.setPen(Qt::NoPen);
            p.setBrush(a);
            p.drawEllipse(QRectF(dotX, cy - 4, 8, 8));
        }

    private:
        TourSide side_;
    };
    TourSide side_;
};

} // namespace

// Headings on top, and below them the picture between its two columns of notes. The root is a
// TourScene because the picture's shadow reaches past its widget and has to be painted by an
// ancestor.
QWidget* makePopoverTourScene()
{
    auto* scene = new TourScene;
    auto* col = new QVBoxLayout(scene);
    col->setSpacing(0);
    scene->setObjectName("onboarding.scene.tour");
    col->setContentsMargins(0, 4, 0, 0);
    col->addSpacing(4);
    col->addWidget(new ThemedText(q(TourText::kicker), secondary(), pointFont(10.5, W::bold, 0.8), Qt::AlignHCenter));
    col->addSpacing(6);
    col->addWidget(new ThemedText(titlePieces(TourText::title()), pointFont(28, W::bold, -0.8), Qt::AlignHCenter));
    col->addSpacing(6);
    auto* sub = new ThemedText(q(TourText::subtitle), secondary(), pointFont(12.5), Qt::AlignHCenter);
    sub->setMaximumWidth(460);
    col->addWidget(sub, 0, Qt::AlignHCenter);
    col->addSpacing(14);
    auto* row = new QHBoxLayout;
    row->setContentsMargins(16, 0, 16, 0);
    row->setSpacing(0);
    row->addStretch(1);
    // Both insets are 0 because the picture's card starts at the very top of its widget. If
    // PopoverMock got a margin, the notes would need the same inset to stay level with their
    // targets.
    row->addWidget(new TourColumn(TourSide::left, 0), 0, Qt::AlignTop);
    row->addSpacing(6);
    auto* mock = new PopoverMock;
    mock->setObjectName("onboarding.popoverMock");
    row->addWidget(mock, 0, Qt::AlignTop);
    row->addSpacing(6);
    row->addWidget(new TourColumn(TourSide::right, 0), 0, Qt::AlignTop);
    row->addStretch(1);
    // The box paints nothing itself, so the shadow drawn by the root shows through it.
    auto* rowBox = new QWidget;
    rowBox->setLayout(row);
    col->addWidget(rowBox);
    col->addStretch(1);
    return scene;
}

// ---- done ---------------------------------------------------------------------------------

namespace {

// The check badge; its widget holds the circle (with room for the spring's
// overshoot), the scene paints its shadow.
class CheckBadge final : public QWidget {
public:
    // The spring starts at 0 and rests there until the badge is first shown.
    CheckBadge() : pop_(Spring{0.5, 0.6}, 0)
    {
        setObjectName("onboarding.doneBadge");
        setFixedSize(80, 80);
        // The parent draws the glow from the same spring value, so it has to be repainted at each
        // step too.
        connect(&pop_, &SpringAnimator::valueChanged, this, [this] {
            update();
            if (parentWidget())
                parentWidget()->update();
        });
    }
    // Scale and opacity for the spring's present value. The scene uses it as well, which keeps
    // badge and glow in step.
    BadgeLook look() const { return doneBadge(pop_.value()); }
    // 4 points of room around the 72-point circle allow a scale up to 40 / 36, about 1.11, before
    // the widget's edge cuts it.
    QRectF circle() const { return QRectF(4, 4, 72, 72); }

protected:
    void showEvent(QShowEvent*) override
    {
        // The animation runs on the first show only; when the badge is shown again it is simply
        // there.
        if (!popped_) {
            popped_ = true;
            pop_.setTarget(1);
        }
    }
    void paintEvent(QPaintEvent*) override
    {
        const BadgeLook look = this->look();
        if (look.opacity <= 0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(look.opacity);
        // With the origin at the centre the circle and its symbol grow from the middle.
        p.translate(circle().center());
        p.scale(look.scale, look.scale);
        p.setPen(Qt::NoPen);
        p.setBrush(accent(Theme::of(this)));
        p.drawEllipse(QRectF(-36, -36, 72, 72));
        drawSymbol(p, "checkmark", QPointF(0, 0), 32, white());
    }

private:
    SpringAnimator pop_;
    bool popped_ = false;
};

// The closing scene's root: it paints the badge's glow under the badge.
class DoneSceneView final : public QWidget {
public:
    // Belongs to the widget tree, not to this pointer. While it is null no glow is painted.
    CheckBadge* badge = nullptr;

protected:
    void paintEvent(QPaintEvent*) override
    {
        if (!badge)
            return;
        const BadgeLook look = badge->look();
        if (look.opacity <= 0)
            return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setOpacity(look.opacity);
        // The badge gives its circle in its own coordinates; the glow is drawn in the scene's.
        const QRectF circle = badge->circle().translated(badge->mapTo(this, QPoint(0, 0)));
        // Scales about the circle's centre and then moves the origin back, since the pixmap is
        // positioned in scene coordinates. The shadow itself is always requested at the unscaled
        // size, so the frames of the animation need no new pixmap for a new scale.
        p.translate(circle.center());
        p.scale(look.scale, look.scale);
        p.translate(-circle.center());
        p.drawPixmap(shadow_.origin(circle),
            shadow_.shadow(circle.size(), 36, alpha(accent(Theme::of(this)), 0.45), 18, 8, devicePixelRatioF()));
    }

private:
    Painting::ShadowCache shadow_;
};

// A capsule with key caps and a label. Its size is fixed from the texts at construction, so
// capsWidth() and paintEvent() must use the same fonts and gaps.
class ShortcutPill final : public QWidget {
public:
    ShortcutPill(std::vector<QString> keys, QString label) : keys_(std::move(keys)), label_(std::move(label))
    {
        setObjectName("onboarding.shortcutPill");
        const qreal caps = capsWidth();
        setFixedSize(int(std::ceil(14 + caps + 10 + textWidth(label_, pointFont(12)) + 14)), 10 + 18 + 10);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const Theme t = Theme::of(this);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        fillPath(p, Painting::capsule(r), t.controlBackground);
        Painting::stroke(p, Painting::capsule(r), primary(t, 0.10));
        qreal x = 14;
        const QFont capFont = pointFont(10, W::semibold, 0, true);
        for (const auto& key : keys_) {
            // A short key still gets a cap of 22 points, so single letters look alike.
            const qreal w = std::max<qreal>(16, textWidth(key, capFont)) + 6;
            const QRectF cap(x, r.center().y() - 9, w, 18);
            const auto path = Painting::continuousRoundedRect(cap, 3);
            fillPath(p, path, t.controlBackground);
            Painting::stroke(p, path, primary(t, 0.18));
            drawText(p, cap, Qt::AlignCenter, key, capFont, t.textSecondary());
            x += w + 3;
        }
        // The loop has already added a gap of 3 after the last cap, so 7 more make the 10 points
        // that the constructor counted.
        x += 10 - 3;
        drawText(p, QRectF(x, 0, width() - x, height()), Qt::AlignLeft | Qt::AlignVCenter, label_, pointFont(12), t.textSecondary());
    }

private:
    // Adds 3 points of gap after each cap and takes the last one off again. Three caps at the
    // minimum width give 3 × 25 − 3 = 72.
    qreal capsWidth() const
    {
        qreal w = 0;
        for (const auto& key : keys_)
            w += std::max<qreal>(16, textWidth(key, pointFont(10, W::semibold, 0, true))) + 6 + 3;
        return w - 3;
    }
    std::vector<QString> keys_;
    QString label_;
};

} // namespace

// The closing step: badge, two-line heading, text and shortcut, centred between equal stretches.
QWidget* makeDoneScene()
{
    auto* scene = new DoneSceneView;
    auto* col = new QVBoxLayout(scene);
    col->setSpacing(0);
    scene->setObjectName("onboarding.scene.done");
    col->setContentsMargins(72, 0, 72, 0);
    col->addStretch(1);
    // The scene needs this pointer to find the circle and its current scale for the glow; adding
    // the badge to the layout alone would leave it without one.
    scene->badge = new CheckBadge;
    col->addWidget(scene->badge, 0, Qt::AlignHCenter);
    col->addSpacing(24 - 4); // the badge's widget has 4 pt of room below the circle
    col->addWidget(new ThemedText({{q(DoneText::heading1) + "\n", textPrimary()}, {q(DoneText::heading2), secondary()}},
        pointFont(48, W::bold, -1.2), Qt::AlignHCenter));
    col->addSpacing(14);
    auto* body = new ThemedText(q(DoneText::body), secondary(), pointFont(14), Qt::AlignHCenter);
    body->setMaximumWidth(500);
    col->addWidget(body, 0, Qt::AlignHCenter);
    col->addSpacing(36);
    // ShortcutPill keeps its own strings, so the keys are converted into a vector that is then
    // moved into it.
    std::vector<QString> keys;
    for (auto key : DoneText::keys)
        keys.push_back(q(key));
    col->addWidget(new ShortcutPill(std::move(keys), q(DoneText::shortcutLabel)), 0, Qt::AlignHCenter);
    col->addStretch(1);
    return scene;
}

} // namespace hushcaster
