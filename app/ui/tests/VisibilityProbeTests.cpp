#include "hushcaster/ui/VisibilityProbe.h"

#include <QApplication>
#include <QEvent>

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

struct ProbeRig {
    ProbeRig() : probe(new VisibilityProbe([this](bool v) { reports.push_back(v); }, &window)) {}
    void turn() { QCoreApplication::processEvents(); }
    void send(QWidget& target, QEvent::Type type)
    {
        if (type == QEvent::Close) {
            target.close(); // the close event, then the hide
            return;
        }
        if (type == QEvent::WindowStateChange) {
            // Minimised, or restored from it.
            if (target.isMinimized())
                target.showNormal();
            else
                target.showMinimized();
            return;
        }
        QEvent e(type);
        QCoreApplication::sendEvent(&target, &e);
    }
    std::vector<bool> reports; // outlives the window, which reports as it goes
    QWidget window;
    VisibilityProbe* probe;
};

TEST(VisibilityProbe, ReportsEachChangeOfItsWindowOnce)
{
    ProbeRig rig;
    EXPECT_EQ(rig.probe->observedWindow(), &rig.window);
    rig.turn(); // the first check after attaching always reports
    EXPECT_EQ(rig.reports, std::vector<bool>{false});

    rig.window.show();
    EXPECT_EQ(rig.reports, (std::vector<bool>{false, true}));
    // A burst with unchanged visibility says nothing.
    for (auto type : {QEvent::Expose, QEvent::WindowActivate, QEvent::WindowDeactivate, QEvent::Expose})
        rig.send(rig.window, type);
    rig.turn();
    EXPECT_EQ(rig.reports, (std::vector<bool>{false, true}));

    rig.window.hide();
    rig.turn();
    EXPECT_EQ(rig.reports, (std::vector<bool>{false, true, false}));

    // Minimised and restored: hidden, then visible again.
    rig.window.show();
    rig.turn();
    rig.window.showMinimized();
    rig.turn();
    rig.window.showNormal();
    rig.turn();
    EXPECT_EQ(rig.reports, (std::vector<bool>{false, true, false, true, false, true}));
}

TEST(VisibilityProbe, EventsMapAsTheTableSays)
{
    struct Case {
        const char* name;
        bool windowShown;
        QEvent::Type event;
        std::vector<bool> immediately; // after the event, before the loop turns
        std::vector<bool> afterRecheck;
    };
    const Case cases[] = {
        // Activation reports visible before the window is read again; the
        // re-check then corrects it.
        {"activate while hidden", false, QEvent::WindowActivate, {true}, {true, false}},
        {"activate while shown", true, QEvent::WindowActivate, {}, {}},
        // Closing reports hidden at once and never re-checks.
        {"close while shown", true, QEvent::Close, {false}, {false}},
        // Deactivation alone reports nothing unless visibility changed.
        {"deactivate while shown", true, QEvent::WindowDeactivate, {}, {}},
        {"expose while shown", true, QEvent::Expose, {}, {}},
        // A minimised window shows nothing: the meters behind it stop.
        {"minimise while shown", true, QEvent::WindowStateChange, {false}, {false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProbeRig rig;
        if (c.windowShown)
            rig.window.show();
        rig.turn();
        rig.reports.clear();
        rig.send(rig.window, c.event);
        EXPECT_EQ(rig.reports, c.immediately);
        rig.turn();
        EXPECT_EQ(rig.reports, c.afterRecheck);
    }
}

TEST(VisibilityProbe, FollowsItsWindowAndReportsLeavingOnce)
{
    ProbeRig rig;
    rig.window.show();
    rig.turn();
    ASSERT_EQ(rig.reports, (std::vector<bool>{true}));

    // Moving to another shown window reports again, although the value is
    // the same as the last one.
    QWidget other;
    other.show();
    rig.probe->setParent(&other);
    EXPECT_EQ(rig.probe->observedWindow(), &other);
    rig.turn();
    EXPECT_EQ(rig.reports, (std::vector<bool>{true, true}));
    // The old window no longer counts.
    rig.window.hide();
    rig.turn();
    EXPECT_EQ(rig.reports, (std::vector<bool>{true, true}));

    // Re-parenting into the same window changes nothing.
    rig.probe->setParent(&other);
    rig.turn();
    EXPECT_EQ(rig.reports.size(), 2u);

    // Removed: hidden one turn later; removed and attached again in the same
    // turn: nothing.
    rig.probe->setParent(nullptr);
    EXPECT_EQ(rig.reports.size(), 2u);
    rig.turn();
    EXPECT_EQ(rig.reports, (std::vector<bool>{true, true, false}));
    rig.probe->setParent(&other);
    rig.turn();
    rig.reports.clear();
    rig.probe->setParent(nullptr);
    rig.probe->setParent(&other);
    rig.turn();
    EXPECT_EQ(rig.reports, std::vector<bool>{true});
    delete rig.probe;
}

TEST(VisibilityProbe, FollowsWhenAnAncestorMoves)
{
    std::vector<bool> reports;
    QWidget first, second;
    auto* container = new QWidget(&first);
    auto* inner = new QWidget(container);
    new VisibilityProbe([&](bool v) { reports.push_back(v); }, inner);
    first.show();
    QCoreApplication::processEvents();
    ASSERT_EQ(reports, std::vector<bool>{true});

    container->setParent(&second); // second is hidden
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, (std::vector<bool>{true, false}));
    second.show();
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
    first.hide(); // no longer watched
    QCoreApplication::processEvents();
    EXPECT_EQ(reports, (std::vector<bool>{true, false, true}));
}

TEST(VisibilityProbe, DismantledProbesAreSilentAndPendingChecksOutliveNothing)
{
    ProbeRig rig;
    rig.probe->dismantle();
    rig.window.show();
    rig.turn();
    EXPECT_TRUE(rig.reports.empty());

    ProbeRig gone;
    gone.window.show(); // reports at once and leaves a check pending
    gone.reports.clear();
    delete gone.probe;
    gone.turn();
    EXPECT_TRUE(gone.reports.empty());
}

} // namespace
} // namespace hushcaster
