/*
 * Tests the pieces the widgets are built on: the executor for the GUI thread, the file viewer,
 * themes, fonts, symbols, painting helpers and springs. Most tests check values or pixels
 * directly; some also write PNG sheets to the screenshot directory for a person to look at, and
 * nothing compares those. The tests expect a test main that has turned animations off and told the
 * application not to quit with its last window.
 */
#include "hushcaster/ui/FileViewer.h"
#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/Painting.h"
#include "hushcaster/ui/QtMainExecutor.h"
#include "hushcaster/ui/SpringAnimator.h"
#include "hushcaster/ui/SymbolCatalog.h"
#include "hushcaster/ui/Theme.h"

#include "UiTest.h"

#include <QApplication>
#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetricsF>
#include <QPainter>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <gtest/gtest.h>

#include <map>

#include <thread>

namespace hushcaster {
namespace {

TEST(QtMainExecutor, RunsPostedWorkOnTheGuiThreadInOrder)
{
    QtMainExecutor main;
    EXPECT_TRUE(main.isCurrent());
    std::vector<int> order;
    // Starts as true so that the final check fails if the thread never writes its answer.
    bool otherThreadWasCurrent = true;
    main.post([&] { order.push_back(1); });
    // Joining at once fixes the order, because the second item is posted only after the first and
    // before the checks below. It also makes it safe to read the flag the thread wrote.
    std::thread([&] {
        otherThreadWasCurrent = main.isCurrent();
        main.post([&] {
            EXPECT_TRUE(main.isCurrent());
            order.push_back(2);
        });
    }).join();
    EXPECT_TRUE(order.empty()); // never inline
    // Nothing has run the event loop so far, so the posted work is still waiting; these two calls
    // let it run.
    QTest::qWait(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_FALSE(otherThreadWasCurrent);
}

TEST(Application, StaysAliveWhenItsLastWindowCloses)
{
    // The test main sets it as the application's main does.
    EXPECT_FALSE(QApplication::quitOnLastWindowClosed());
    QSignalSpy quits(qApp, &QCoreApplication::aboutToQuit);
    {
        // The widget is the window being closed, and its scope ends before events are processed,
        // so both the close and the destruction have happened when the signal count is read.
        QWidget w;
        w.show();
        w.close();
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(quits.count(), 0);
}

// The desktop's opener shows the file's folder; an opener that is missing
// or reports a failure (no file manager) is answered false, once.
TEST(FileViewer, AnswersWhetherTheOpenerShowedTheFolder)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString opened = dir.filePath("opened");
    const QString recorder = dir.filePath("opener");
    {
        // The inner scope closes the file, so the script is completely written before it is run.
        QFile script(recorder);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        // The script stands in for the desktop's opener and writes its first argument to a file.
        // printf adds no newline, so the content can be compared with the folder's path exactly.
        script.write(QString("#!/bin/sh\nprintf '%s' \"$1\" > '" + opened + "'\n").toUtf8());
    }
    // A shell script needs read permission as well as execute permission, because the interpreter
    // opens the file itself.
    QFile::setPermissions(recorder, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    struct Case {
        const char* name;
        QString opener;
        bool answered;
    };
    // The three rows cover an opener that succeeds, one that starts but exits with a failure, and
    // one that cannot be started. Only the first leaves a record behind.
    const Case cases[] = {
        {"it showed the folder", recorder, true},
        {"no program can show a folder (xdg-open's 3)", "/bin/false", false},
        {"no opener at all", dir.filePath("missing-opener"), false},
    };
    const std::filesystem::path file = std::filesystem::path(dir.path().toStdString()) / "Acknowledgements.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Answers are collected in a list and not in a single flag, so that a second answer would
        // show up as a longer list.
        std::vector<bool> answers;
        revealInFileViewer(file, [&](bool shown) { answers.push_back(shown); }, c.opener);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !answers.empty(); }, 20000));
        // One more round of events gives a surplus answer the chance to arrive before the
        // comparison.
        QCoreApplication::processEvents();
        EXPECT_EQ(answers, std::vector<bool>{c.answered});
    }
    QFile record(opened);
    ASSERT_TRUE(record.open(QIODevice::ReadOnly));
    // The opener must have been given the parent folder, not the path of the text file.
    EXPECT_EQ(QString::fromUtf8(record.readAll()), dir.path()) << "the folder that holds the file";
}

TEST(Theme, AppearanceForcesOrFollowsTheSystemScheme)
{
    using A = AppStateAppearance;
    using S = ColorScheme;
    // The two system rows must return what the desktop says; the two forced rows are each paired
    // with the opposite desktop scheme, so merely passing it through would fail.
    EXPECT_EQ(Theme::schemeFor(A::system, S::dark), S::dark);
    EXPECT_EQ(Theme::schemeFor(A::system, S::light), S::light);
    EXPECT_EQ(Theme::schemeFor(A::light, S::dark), S::light);
    EXPECT_EQ(Theme::schemeFor(A::dark, S::light), S::dark);

    // Tertiary text is the scheme's secondary at 0.55; the accent is fixed.
    for (auto scheme : {S::light, S::dark}) {
        const Theme t = Theme::forScheme(scheme);
        // With the light scheme's secondary opacity of 0.50 this expects 0.275, with the dark
        // scheme's 0.55 about 0.30. The tolerance allows for rounding, as QColor keeps its
        // channels as integers.
        EXPECT_NEAR(t.textTertiary().alphaF(), t.secondaryLabel.alphaF() * 0.55, 1e-3);
        EXPECT_EQ(t.color(BrandColors::accent()), QColor::fromRgbF(0.27f, 0.78f, 0.55f));
        EXPECT_NEAR(t.color(BrandColors::accentFaint()).alphaF(), 0.14, 1e-3);
    }
    // A window carries its theme to its children; re-applying restyles it.
    QWidget window;
    QWidget child(&window);
    // No theme has been applied to the window yet, which reads as light.
    EXPECT_EQ(Theme::of(&child).scheme, S::light);
    Theme::apply(&window, S::dark);
    EXPECT_EQ(Theme::of(&child).scheme, S::dark);
    // The child has no palette of its own, so this colour can only have come down from the window.
    EXPECT_EQ(child.palette().color(QPalette::Window), Theme::dark().windowBackground);
    Theme::apply(&window, S::light);
    EXPECT_EQ(child.palette().color(QPalette::Window), Theme::light().windowBackground);
}

TEST(Fonts, PointsAreLogicalPixelsInTheInstalledFaces)
{
    for (double pt : {10.5, 11.5, 13.0, 22.0}) {
        SCOPED_TRACE(pt);
        // The size is read back from the finished font, so a conversion that rounded 10.5 or 11.5
        // to whole pixels would be caught.
        EXPECT_NEAR(Fonts::logicalPixels(Fonts::font(pt)), pt, 1e-9);
    }
    // The faces come from Debian's packages, every weight of the text face.
    const QStringList families = QFontDatabase::families();
    // Stops the test here if a face is missing, since the checks below would then measure a
    // substitute font.
    ASSERT_TRUE(families.contains(Fonts::kTextFamily)) << "fonts-inter is missing";
    ASSERT_TRUE(families.contains(Fonts::kDigitsFamily)) << "fonts-jetbrains-mono is missing";
    EXPECT_EQ(QFontInfo(Fonts::font(12)).family(), Fonts::kTextFamily);
    EXPECT_EQ(QFontInfo(Fonts::font(12, Fonts::Weight::semibold)).weight(), QFont::DemiBold);
    // Equal-width digits in the digits face, so read-outs do not jitter.
    QFontMetricsF digits(Fonts::font(11, Fonts::Weight::medium, true));
    // In many proportional faces a 1 is narrower than an 8, so these two strings would differ in
    // width there.
    EXPECT_DOUBLE_EQ(digits.horizontalAdvance("-11"), digits.horizontalAdvance("-88"));
    // Captions show capitals but keep the text's case.
    const QFont caption = Fonts::caption();
    EXPECT_EQ(caption.capitalization(), QFont::AllUppercase);
    EXPECT_GT(caption.letterSpacing(), 0);
    EXPECT_EQ(caption.weight(), QFont::Bold);
    // The glyphs the texts use exist in the text face.
    QFontMetricsF text(Fonts::font(12));
    // Each of these characters fits in one UTF-16 unit, so going through the string by QChar does
    // not split any of them.
    for (QChar c : QString::fromUtf8("⌘⇧↵›−→…·–—"))
        EXPECT_TRUE(text.inFont(c)) << QString(c).toStdString();
}

TEST(SymbolCatalog, EveryNamedSymbolDrawsAndTheSheetIsWritten)
{
    const std::vector<std::string_view> required{"waveform", "waveform.badge.mic", "waveform.badge.exclamationmark",
        "pause.circle.fill", "gearshape", "lock", "lock.fill", "lock.shield", "info.circle", "airpods", "mic",
        "mic.fill", "mic.slash", "mic.slash.fill", "checkmark", "chevron.up", "chevron.down",
        "chevron.up.chevron.down", "xmark", "arrow.down.circle.fill", "exclamationmark.triangle.fill", "phone.fill",
        "pin.fill", "nosign", "circle.slash", "speaker.wave.2", "doc.zipper", "paperplane.fill", "trash",
        "hand.tap", "sparkles"};
    // These names must stay in the catalogue; the loop further down covers whatever else it lists.
    for (auto name : required)
        EXPECT_TRUE(SymbolCatalog::contains(name)) << name;
    EXPECT_FALSE(SymbolCatalog::contains("no.such.symbol"));

    // Each symbol puts ink in its square, in its colour.
    for (auto name : SymbolCatalog::names()) {
        SCOPED_TRACE(std::string(name));
        const QImage image = SymbolCatalog::pixmap(name, 24, Qt::red).toImage();
        int inked = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x)
                inked += qAlpha(image.pixel(x, y)) > 128;
        EXPECT_GT(inked, 10);
    }
    // A composite's badge takes the secondary colour; its corner is cut free.
    const QImage badge = SymbolCatalog::pixmap("waveform.badge.exclamationmark", 48, Qt::black, Qt::red).toImage();
    int redInCorner = 0;
    // Looks at the 22 by 22 pixels at the bottom right. The symbol's base is black, so strong red
    // there can only be the badge.
    for (int y = 26; y < 48; ++y)
        for (int x = 26; x < 48; ++x)
            redInCorner += qRed(badge.pixel(x, y)) > 200 && qAlpha(badge.pixel(x, y)) > 200;
    EXPECT_GT(redInCorner, 20);

    // The sheet of all symbols, for the eye.
    const auto names = SymbolCatalog::names();
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        QWidget sheet;
        const int columns = 10, cell = 40;
        // The number of rows is rounded up: 31 symbols in 10 columns need (31 + 9) / 10 = 4 rows,
        // a height of 160.
        sheet.setFixedSize(columns * cell, int((names.size() + columns - 1) / columns) * cell);
        QImage image(sheet.size(), QImage::Format_ARGB32_Premultiplied);
        const Theme theme = Theme::forScheme(scheme);
        image.fill(theme.windowBackground);
        QPainter p(&image);
        // A margin of 8 centres the 24-pixel symbol in its 40-pixel cell. Symbol 11 falls in
        // column 1 of row 1 and is drawn at (48, 48).
        for (std::size_t i = 0; i < names.size(); ++i)
            p.drawPixmap(int(i % columns) * cell + 8, int(i / columns) * cell + 8,
                SymbolCatalog::pixmap(names[i], 24, theme.primaryLabel, theme.color(BrandColors::accent())));
        p.end();
        QDir().mkpath(HUSHCASTER_SCREENSHOT_DIR);
        image.save(QString(HUSHCASTER_SCREENSHOT_DIR) + "/symbols-"
            + (scheme == ColorScheme::dark ? "dark" : "light") + ".png");
    }
}

// Symbols are drawn once per look and kept: a symbol asked for again in
// another colour, size, badge colour or pixel ratio is drawn in that look,
// never the kept one.
TEST(SymbolCatalog, AKeptSymbolIsNeverHandedOutInAnotherLook)
{
    // Counts fully opaque pixels by colour, without the alpha byte. Pixels on antialiased edges
    // are skipped, as their partly covered colours would blur the answer.
    const auto inkOf = [](const QPixmap& pm) {
        const QImage image = pm.toImage();
        std::map<QRgb, int> counts;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (qAlpha(image.pixel(x, y)) == 255)
                    ++counts[image.pixel(x, y) & 0xffffff];
        return counts;
    };
    const QColor base = Qt::black;
    for (int round = 0; round < 2; ++round) { // the second round is served kept
        SCOPED_TRACE(round);
        EXPECT_TRUE(inkOf(SymbolCatalog::pixmap("gearshape", 24, Qt::red)).contains(0xff0000));
        EXPECT_TRUE(inkOf(SymbolCatalog::pixmap("gearshape", 24, Qt::blue)).contains(0x0000ff));
        // This request follows a red one of the same name and size, so a cache that left the
        // colour out of its key would return red here.
        EXPECT_FALSE(inkOf(SymbolCatalog::pixmap("gearshape", 24, Qt::blue)).contains(0xff0000));
        EXPECT_EQ(SymbolCatalog::pixmap("gearshape", 16, Qt::red).size(), QSize(16, 16));
        // The size asked for is logical: 16 at a ratio of 2 gives a pixmap of 32 by 32 device
        // pixels.
        EXPECT_EQ(SymbolCatalog::pixmap("gearshape", 16, Qt::red, std::nullopt, 2).size(), QSize(32, 32));
        EXPECT_EQ(SymbolCatalog::pixmap("gearshape", 16, Qt::red, std::nullopt, 2).devicePixelRatio(), 2);
        // The base stays black while the badge changes, so only the badge colour tells these
        // requests apart.
        const auto badge = [&](const QColor& c) {
            return inkOf(SymbolCatalog::pixmap("waveform.badge.exclamationmark", 48, base, c));
        };
        EXPECT_TRUE(badge(Qt::red).contains(0xff0000));
        EXPECT_TRUE(badge(Qt::green).contains(0x00ff00));
        EXPECT_FALSE(badge(Qt::green).contains(0xff0000));
        // A colour only its translucency tells apart.
        const auto alphaOf = [](const QPixmap& pm) {
            int most = 0;
            const QImage image = pm.toImage();
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    most = std::max(most, qAlpha(image.pixel(x, y)));
            return most;
        };
        QColor faint = Qt::red;
        // An opacity of 0.3 is about 77 of 255, so no pixel may reach 100, while the opaque red
        // above must reach 255.
        faint.setAlphaF(0.3f);
        EXPECT_EQ(alphaOf(SymbolCatalog::pixmap("mic.fill", 24, Qt::red)), 255);
        EXPECT_LT(alphaOf(SymbolCatalog::pixmap("mic.fill", 24, faint)), 100);
    }
}

TEST(Painting, ContinuousCornersStayInsideTheirRectAndCapsulesAreRound)
{
    const QRectF r(0, 0, 100, 26);
    const QPainterPath rounded = Painting::continuousRoundedRect(r, 7);
    EXPECT_EQ(rounded.boundingRect(), r);
    EXPECT_FALSE(rounded.contains(QPointF(0.5, 0.5)));       // the corner is cut
    EXPECT_TRUE(rounded.contains(QPointF(50, 13)));
    EXPECT_TRUE(rounded.contains(QPointF(50, 0.5)));         // the edge is straight
    const QPainterPath capsule = Painting::capsule(r);
    EXPECT_EQ(capsule.boundingRect(), r);
    // The ends are half circles of radius 13. The point (2, 3) lies 11 and 10 away from the centre
    // at (13, 13), a distance of about 14.9, and so falls outside.
    EXPECT_FALSE(capsule.contains(QPointF(2, 3)));
    EXPECT_TRUE(capsule.contains(QPointF(13, 13)));
    // A radius of zero must still give a path that fills the whole rectangle.
    EXPECT_EQ(Painting::continuousRoundedRect(r, 0).boundingRect(), r);
}

TEST(Painting, ShadowsArePaintedOnceAndReused)
{
    Painting::ShadowCache cache;
    const QColor shadow = QColor::fromRgbF(0, 0, 0, 0.2f);
    const QPixmap& first = cache.shadow(QSizeF(76, 26), 7, shadow, 6, 2);
    // The key identifies the pixmap's content, so an equal key later means the same picture was
    // handed out and not a new one that looks alike.
    const qint64 key = first.cacheKey();
    for (int frame = 0; frame < 30; ++frame)
        EXPECT_EQ(cache.shadow(QSizeF(76, 26), 7, shadow, 6, 2).cacheKey(), key);
    EXPECT_EQ(cache.renders(), 1);
    // A width of 80 in place of 76 is a different shadow and has to be rendered. The same request
    // just below is served again from the cache.
    cache.shadow(QSizeF(80, 26), 7, shadow, 6, 2);
    EXPECT_EQ(cache.renders(), 2);
    // Soft: darkest under the middle, fading out towards the margin.
    const QImage image = cache.shadow(QSizeF(80, 26), 7, shadow, 6, 2).toImage();
    const int mid = image.height() / 2;
    // Compares the middle with a pixel 3 in from the left edge, on the same row, so only the
    // horizontal fade matters.
    EXPECT_GT(qAlpha(image.pixel(image.width() / 2, mid)), qAlpha(image.pixel(3, mid)));
    EXPECT_GT(qAlpha(image.pixel(14, mid)), 0);
}

// The helpers together as the chips will use them, for the eye: a chip in
// the active scheme over its shadow, an inactive one, a disabled one, a
// capsule and a hairline card.
TEST(Painting, SheetOfChipsCapsulesAndHairlines)
{
    for (auto scheme : {ColorScheme::light, ColorScheme::dark}) {
        const Theme theme = Theme::forScheme(scheme);
        // The image has twice the logical size, 720 by 240 pixels, and the ratio set next lets the
        // code below work in logical coordinates.
        QImage image(QSize(360, 120) * 2, QImage::Format_ARGB32_Premultiplied);
        image.setDevicePixelRatio(2);
        image.fill(theme.windowBackground);
        QPainter p(&image);
        p.setRenderHint(QPainter::Antialiasing);
        Painting::ShadowCache shadow;
        // Draws from back to front: shadow, fill, border, symbol, label. An empty shadow colour
        // leaves the shadow out.
        const auto chip = [&](QRectF r, const BrandColor& fg, const QColor& fill, const QColor& border,
                              std::optional<QColor> shadowColor, const char* symbol, const QString& label) {
            if (shadowColor)
                p.drawPixmap(shadow.origin(r), shadow.shadow(r.size(), 7, *shadowColor, 6, 2, 2));
            const QPainterPath path = Painting::continuousRoundedRect(r, 7);
            p.fillPath(path, fill);
            Painting::stroke(p, path, border, 0.5);
            // The symbol is 12 high, so starting 6 above the centre line centres it. It spans 10
            // to 22 from the left edge, which leaves a gap of 4 before the label at 26.
            p.drawPixmap(QPointF(r.left() + 10, r.center().y() - 6),
                SymbolCatalog::pixmap(symbol, 12, theme.color(fg), std::nullopt, 2));
            p.setPen(theme.color(fg));
            p.setFont(Fonts::font(11.5, Fonts::Weight::semibold));
            p.drawText(r.adjusted(26, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, label);
        };
        chip({16, 16, 96, 26}, BrandColors::accentDeep(), theme.color(BrandColors::accentFaint()),
            theme.color(BrandColors::accent()), theme.color(BrandColors::accent().withOpacity(0.22)), "waveform",
            "Neural");
        chip({128, 16, 96, 26}, BrandColors::textSecondary(), theme.controlBackground,
            QColor::fromRgbF(float(theme.primaryLabel.redF()), float(theme.primaryLabel.greenF()),
                float(theme.primaryLabel.blueF()), 0.13f),
            std::nullopt, "circle.slash", "Echo · Off");
        p.setOpacity(Painting::kDisabledOpacity);
        chip({240, 16, 104, 26}, BrandColors::warningDeep(), theme.color(BrandColors::warningFaint()),
            theme.color(BrandColors::warning().withOpacity(0.55)), std::nullopt, "mic.slash.fill", "Muted");
        // Opacity stays set on the painter, so it has to be put back before the capsule and the
        // card are drawn.
        p.setOpacity(1);
        const QPainterPath capsule = Painting::capsule({16, 62, 140, 22});
        p.fillPath(capsule, theme.color(BrandColors::accentFaint()));
        Painting::stroke(p, capsule, theme.color(BrandColors::accent()), 0.5);
        p.setPen(theme.color(BrandColors::accentDeep()));
        p.setFont(Fonts::caption());
        p.drawText(QRectF(16, 62, 140, 22), Qt::AlignCenter, "Running");
        const QPainterPath card = Painting::continuousRoundedRect({172, 58, 172, 48}, 10);
        p.fillPath(card, theme.controlBackground);
        Painting::stroke(p, card, theme.separator, 0.5);
        p.setPen(theme.textPrimary());
        p.setFont(Fonts::font(13, Fonts::Weight::medium));
        p.drawText(QRectF(184, 58, 160, 24), Qt::AlignVCenter, "Input  −42 dB");
        p.setPen(theme.textTertiary());
        p.setFont(Fonts::font(11, Fonts::Weight::regular, true));
        p.drawText(QRectF(184, 80, 160, 20), Qt::AlignVCenter, "-42 -18 -80 dB");
        p.end();
        QDir().mkpath(HUSHCASTER_SCREENSHOT_DIR);
        image.save(QString(HUSHCASTER_SCREENSHOT_DIR) + "/painting-"
            + (scheme == ColorScheme::dark ? "dark" : "light") + ".png");
    }
}

TEST(Spring, SettlesWhereTheResponseAndDampingSay)
{
    struct Case {
        Spring spring;
        double settle; // seconds
    };
    // Each row holds a response, a damping and the time at which that spring should count as
    // settled, checked to a hundredth of a second.
    const Case cases[] = {{{0.25, 0.75}, 0.37}, {{0.45, 0.85}, 0.58}, {{0.32, 0.7}, 0.50}, {{0.5, 0.6}, 0.92}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spring.response);
        EXPECT_NEAR(c.spring.settlingTime(), c.settle, 0.01);
        EXPECT_EQ(c.spring.value(0), 0);
        EXPECT_NEAR(c.spring.value(c.spring.settlingTime()), 1, 2e-3);
        // Half a response time in, the spring must already be past the midpoint.
        EXPECT_GT(c.spring.value(c.spring.response / 2), 0.5);
    }
    // Underdamped springs overshoot; critical and overdamped ones do not.
    double peak = 0;
    // Samples one second in steps of 5 ms and keeps the highest value. In theory a spring with
    // damping 0.6 overshoots by about 9 percent, well clear of the 1.05 asked for.
    for (double t = 0; t < 1; t += 0.005)
        peak = std::max(peak, Spring{0.5, 0.6}.value(t));
    EXPECT_GT(peak, 1.05);
    for (double damping : {1.0, 1.5})
        for (double t = 0; t < 2; t += 0.01)
            EXPECT_LE(Spring({0.4, damping}).value(t), 1.0 + 1e-12);
}

TEST(Spring, TheSwitchMakesAnimatorsJump)
{
    ASSERT_FALSE(Animations::enabled()); // the test main turned them off
    SpringAnimator animator({0.25, 0.75}, 0);
    QSignalSpy changes(&animator, &SpringAnimator::valueChanged);
    // With animations off, the target is reached inside this call, with one signal and without
    // running.
    animator.setTarget(1);
    EXPECT_EQ(animator.value(), 1);
    EXPECT_FALSE(animator.isRunning());
    EXPECT_EQ(changes.count(), 1);

    Animations::setEnabled(true);
    animator.setTarget(0);
    EXPECT_TRUE(animator.isRunning());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !animator.isRunning(); }, 2000));
    EXPECT_EQ(animator.value(), 0);
    // One of these signals is from the jump above, so the animated run must have sent at least
    // three of its own.
    EXPECT_GT(changes.count(), 3);
    // The switch is shared by the whole process, so it is put back for the tests that expect
    // animations to be off.
    Animations::setEnabled(false);
}

} // namespace
} // namespace hushcaster
