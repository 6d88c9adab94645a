// The update's alerts as the application shows them (Qt message boxes):
// their texts and buttons, the first button's answer, and a screenshot each.
#include "UiTest.h"

#include "hushcaster/drivermaintenance/DriverUpdater.h"
#include "hushcaster/ui/QtDialogs.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace hushcaster::testing {
namespace {

using Kind = DriverUpdater::Alert::Kind;

// runModal blocks until the box closes, so the inspection and the click run from a timer inside
// its event loop. The results are carried out through captured locals and checked afterwards.
TEST(DriverUpdateAlertViews, EachAlertShowsItsTextsAndAnswersWithTheButtonClicked)
{
    struct Case {
        Kind kind;
        const char* name;
    };
    const Case cases[] = {
        {Kind::updated, "driver-alert-updated"},
        {Kind::registrationFailed, "driver-alert-registration-failed"},
        {Kind::confirmInstall, "driver-alert-confirm-install"},
        {Kind::requestApproval, "driver-alert-request-approval"},
        {Kind::installFailed, "driver-alert-install-failed"},
        {Kind::installPending, "driver-alert-install-pending"},
        {Kind::installedNotLoaded, "driver-alert-installed-not-loaded"},
    };
    QtAlertPresenter presenter;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every kind gets the same revision and detail; alertContent uses them only where its text
        // needs them.
        const Alert content = DriverUpdater::alertContent({c.kind, 12, "status=notFound"});
        QString text, informative;
        QStringList buttons;
        bool seen = false;
        // Queued before runModal, since nothing after that call runs while the box is open. The
        // zero delay makes it fire once the modal loop processes events.
        QTimer::singleShot(0, [&] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box)
                return;
            seen = true;
            text = box->text();
            informative = box->informativeText();
            QPushButton* first = nullptr;
            for (auto* b : box->findChildren<QPushButton*>()) {
                buttons << b->text();
                // The button is found by its text because the order of findChildren need not be
                // the order on screen.
                if (b->text().toStdString() == content.buttons.front())
                    first = b;
            }
            // Both screenshots come before the click, which closes the box.
            screenshot(*box, c.name, ColorScheme::light);
            screenshot(*box, c.name, ColorScheme::dark);
            // If no button matches, reject() still ends the modal loop, so the test fails on its
            // expectations instead of hanging.
            if (first)
                first->click();
            else
                box->reject();
        });
        const int response = presenter.runModal(content);
        // Checked first because the captured texts and buttons are empty unless the callback found
        // the box.
        ASSERT_TRUE(seen);
        EXPECT_EQ(response, kAlertFirstButtonReturn);
        EXPECT_EQ(text.toStdString(), content.messageText);
        EXPECT_EQ(informative.toStdString(), content.informativeText);
        // Order is left out here; finding each expected label and then comparing the counts
        // catches both missing and extra buttons.
        for (const auto& b : content.buttons)
            EXPECT_TRUE(buttons.contains(QString::fromStdString(b))) << b;
        EXPECT_EQ(buttons.size(), qsizetype(content.buttons.size()));
    }
}

} // namespace
} // namespace hushcaster::testing
