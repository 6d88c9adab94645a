#include "hushcaster/ui/Navigation.h"
#include "hushcaster/ui/WidgetWindowRouter.h"

#include <QApplication>
#include <QPointer>

#include <gtest/gtest.h>

namespace hushcaster {
namespace {

// A settings window as the real one behaves: it starts on General and
// follows the open-section notification from its construction on.
class SectionWindow final : public QWidget {
public:
    explicit SectionWindow(NotificationCenter& center)
        : token_(center.addObserver(kOpenSettingsSectionNotification, [this](const std::any& object) {
              if (const auto* s = std::any_cast<SettingsSection>(&object))
                  section = *s;
          }))
    {
    }
    SettingsSection section = SettingsSection::general;

private:
    NotificationCenter::Token token_;
};

struct RouterRig {
    RouterRig()
    {
        router.registerWindow(WindowID::settings, [this] {
            ++made;
            return new SectionWindow(center);
        });
    }
    SectionWindow* settings() const { return static_cast<SectionWindow*>(router.window(WindowID::settings)); }
    NotificationCenter center;
    WidgetWindowRouter router;
    int made = 0;
};

TEST(WindowNavigation, OpeningASectionFromAClosedWindowLandsOnIt)
{
    RouterRig rig;
    ASSERT_FALSE(rig.router.isOpen(WindowID::settings));
    openSettingsSection(rig.router, rig.center, SettingsSection::about);
    ASSERT_NE(rig.settings(), nullptr);
    EXPECT_EQ(rig.settings()->section, SettingsSection::about);
    EXPECT_TRUE(rig.settings()->isVisible());

    // Posting while no window exists does nothing; the next window starts
    // on General.
    rig.router.dismissWindow(WindowID::settings);
    QCoreApplication::processEvents();
    rig.center.post(kOpenSettingsSectionNotification, SettingsSection::audio);
    openWindowAndActivate(rig.router, WindowID::settings);
    EXPECT_EQ(rig.settings()->section, SettingsSection::general);
    // Anything but a section is ignored.
    rig.center.post(kOpenSettingsSectionNotification, std::string("about"));
    rig.center.post(kOpenSettingsSectionNotification);
    EXPECT_EQ(rig.settings()->section, SettingsSection::general);
    rig.router.dismissWindow(WindowID::settings);
}

TEST(WindowNavigation, EachWindowIsSingleAndGoesWhenClosed)
{
    RouterRig rig;
    openWindowAndActivate(rig.router, WindowID::settings);
    QPointer<QWidget> first = rig.router.window(WindowID::settings);
    openWindowAndActivate(rig.router, WindowID::settings);
    EXPECT_EQ(rig.made, 1);
    EXPECT_EQ(rig.router.window(WindowID::settings), first.data());

    // Closing deletes it; reopening at once (before the deletion ran) makes
    // a new one rather than showing the doomed one.
    rig.router.dismissWindow(WindowID::settings);
    EXPECT_FALSE(rig.router.isOpen(WindowID::settings));
    openWindowAndActivate(rig.router, WindowID::settings);
    EXPECT_EQ(rig.made, 2);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    ASSERT_TRUE(rig.router.isOpen(WindowID::settings));
    rig.router.dismissWindow(WindowID::settings);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // An unknown identifier opens nothing.
    rig.router.openWindow("nonesuch");
    EXPECT_FALSE(rig.router.isOpen("nonesuch"));
}

} // namespace
} // namespace hushcaster
