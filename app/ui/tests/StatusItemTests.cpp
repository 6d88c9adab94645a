/*
 * Checks how the status item and its popover work together with and without a system tray.
 * Activating the item calls onActivated, which toggles the panel at the item's anchor; without a
 * tray, show() triggers this once by itself and the panel acts as an ordinary window. A polling
 * item later switches to the tray and turns the panel into a popup. The placement arithmetic is
 * tested separately, without widgets.
 */
#include "hushcaster/ui/PopoverPanel.h"
#include "hushcaster/ui/StatusItem.h"

#include <QApplication>
#include <QSystemTrayIcon>
#include <QCloseEvent>
#include <QTest>
#include <QtTest/qtestspontaneevent.h>

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

TEST(StatusItem, WithoutATrayTheItemOpensThePopoverOnceAsAWindow)
{
    ASSERT_FALSE(QSystemTrayIcon::isSystemTrayAvailable()); // offscreen has no tray
    auto item = makeStatusItem(QSystemTrayIcon::isSystemTrayAvailable());
    EXPECT_FALSE(item->isInTray());
    EXPECT_TRUE(item->anchorGeometry().isEmpty());
    item->setSymbol("waveform.badge.mic", Qt::black);
    EXPECT_EQ(item->symbolName(), "waveform.badge.mic");

    PopoverPanel panel(!item->isInTray(), {});
    int activations = 0;
    // Set before show(), which queues the first activation.
    item->onActivated = [&] {
        ++activations;
        panel.toggle(item->anchorGeometry());
    };
    item->show();
    EXPECT_EQ(activations, 0); // on the next turn, once the loop runs
    QCoreApplication::processEvents();
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.isWindow());
    EXPECT_EQ(panel.width(), PopoverPanel::kWidth);
    // A second turn shows that the automatic activation does not repeat.
    QCoreApplication::processEvents();
    EXPECT_EQ(activations, 1);
    panel.toggle({}); // toggling a shown panel hides it
    EXPECT_FALSE(panel.isVisible());
}

// The tray host starts after the application: the item moves into the tray
// with its symbol, and the popover becomes the tray's popup.
TEST(StatusItem, TheItemMovesToATrayThatAppearsLater)
{
    bool tray = false;
    int asked = 0;
    // Asks the callback for a tray every 5 ms, so the test controls when one appears by changing a
    // flag.
    FollowingStatusItem item(
        [&] {
            ++asked;
            return tray;
        },
        std::chrono::milliseconds(5));
    PopoverPanel panel(!item.isInTray(), {});
    int activations = 0, appeared = 0;
    item.onActivated = [&] {
        ++activations;
        panel.toggle(item.anchorGeometry());
    };
    item.onTrayAppeared = [&] {
        ++appeared;
        panel.setAsWindow(false);
    };
    item.setSymbol("waveform.badge.mic", Qt::black);
    item.setToolTip("Hushcaster");
    item.show();
    QCoreApplication::processEvents();
    EXPECT_FALSE(item.isInTray());
    EXPECT_EQ(activations, 1);
    EXPECT_TRUE(panel.isVisible());

    // The user closing the window form keeps it within reach (minimised);
    // quitting closes it.
    QCloseEvent userClose;
    QSpontaneKeyEvent::setSpontaneous(&userClose); // from the window's title bar
    // Calls notify() directly because sendEvent() would clear the spontaneous flag, and the panel
    // would take this for a close from the program.
    QApplication::instance()->notify(&panel, &userClose);
    EXPECT_FALSE(userClose.isAccepted());
    EXPECT_TRUE(panel.isVisible());
    EXPECT_TRUE(panel.isMinimized());
    QCloseEvent quitting;
    QApplication::sendEvent(&panel, &quitting);
    EXPECT_TRUE(quitting.isAccepted());
    panel.toggle({});
    EXPECT_FALSE(panel.isMinimized());
    EXPECT_TRUE(panel.isVisible());

    // Keeps the event loop running until several polls have answered no, which must not report a
    // tray.
    QTRY_VERIFY(asked > 3);
    EXPECT_EQ(appeared, 0);
    tray = true;
    QTRY_VERIFY(item.isInTray());
    EXPECT_EQ(appeared, 1);
    EXPECT_EQ(item.symbolName(), "waveform.badge.mic");
    EXPECT_FALSE(panel.isAsWindow());
    EXPECT_FALSE(panel.isVisible());
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::Popup));
}

TEST(StatusItem, ThePopoverGoesUnderTheItemAndStaysOnScreen)
{
    const QRect screen(0, 0, 1024, 640);
    const QSize panel(340, 300);
    struct Case {
        const char* name;
        QRect anchor;
        QPoint cursor;
        QPoint expected;
    };
    // QRect::center() rounds down: an anchor at 500 with width 24 has its centre at 511, and 511 -
    // 170 gives 341. The right edge limits x to 1024 - 340 = 684. At the bottom, 640 + 300 would
    // leave the screen, so the panel goes above, at 612 - 300 = 312.
    const Case cases[] = {
        {"centred under the item", QRect(500, 0, 24, 28), {}, QPoint(341, 28)},
        {"pushed left at the right edge", QRect(1000, 0, 24, 28), {}, QPoint(684, 28)},
        {"pushed right at the left edge", QRect(0, 0, 24, 28), {}, QPoint(0, 28)},
        {"above an item at the bottom", QRect(500, 612, 24, 28), {}, QPoint(341, 312)},
        {"at the cursor without an anchor", QRect(), QPoint(600, 100), QPoint(430, 101)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(PopoverPanel::placement(c.anchor, panel, screen, c.cursor), c.expected);
    }
}

} // namespace
} // namespace hushcaster
