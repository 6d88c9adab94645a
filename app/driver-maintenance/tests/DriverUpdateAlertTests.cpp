// The update's alerts: their texts exactly, and which answers mean yes.
#include "DriverUpdaterRig.h"

#include <gmock/gmock.h>

namespace hushcaster::testing {
namespace {

using Kind = DriverUpdater::Alert::Kind;
using Style = Alert::Style;

// Whole strings are compared, so a wording change in alertContent has to be repeated here. The
// revision appears only in the updated and installedNotLoaded texts, and the detail string only in
// registrationFailed.
TEST(DriverUpdateAlerts, TextsAreTheApplicationsOwn)
{
    struct Case {
        DriverUpdater::Alert alert;
        Style style;
        std::string message, informative;
        std::vector<std::string> buttons;
    };
    // Revision 12345 is long enough to show that the number is printed without a thousands
    // separator: "12345", not "12,345". Kinds whose text uses neither revision nor detail are
    // given by kind alone.
    const Case cases[] = {
        {{Kind::updated, 12345}, Style::informational, "Audio driver updated",
            "Hushcaster installed driver revision 12345 and restarted the system audio service. The new driver is now "
            "active.",
            {"OK"}},
        {{Kind::registrationFailed, 0, "status=notFound"}, Style::warning, "Couldn\u2019t set up the driver updater",
            "macOS refused to register the background helper.\n\nstatus=notFound\n\nYou can still update the driver by "
            "reinstalling from the .pkg.",
            {"OK"}},
        {{Kind::confirmInstall}, Style::warning, "Install the microphone driver update now?",
            "This briefly restarts all audio on your Mac, including calls that use another microphone. Finish calls and "
            "recordings before choosing Install. Your settings are preserved.",
            {"Install now", "Later"}},
        {{Kind::requestApproval}, Style::informational, "Allow Hushcaster to update its microphone driver",
            "Hushcaster has a newer audio-driver fix (the one that stops your mic going silent in FaceTime/calls after "
            "the Mac sleeps), but macOS needs your permission to install it.\n\n1. Click \u201cOpen Settings\u201d.\n2. "
            "Under \u201cAllow in the Background\u201d, turn ON Hushcaster.\n3. Come back to Hushcaster and choose a "
            "safe moment to install.",
            {"Open Settings", "Later"}},
        {{Kind::installFailed}, Style::warning, "Couldn\u2019t update the audio driver",
            "Hushcaster couldn\u2019t install the new driver automatically. You can update it by reinstalling the "
            "Hushcaster app from the installer (.pkg).",
            {"OK"}},
        {{Kind::installedNotLoaded, 7}, Style::warning, "Audio driver installed but not loaded",
            "Hushcaster installed driver revision 7, but the system audio service could not be restarted, so the "
            "previous driver is still running. Choose Restart virtual mic to load the new driver now; this briefly "
            "restarts all audio.",
            {"Restart virtual mic", "Later"}},
        {{Kind::installPending}, Style::informational, "Audio driver update is still finishing",
            "The privileged helper is taking longer than usual, but it is still allowed to finish in the background. "
            "Hushcaster will verify the installed revision on the next launch.",
            {"OK"}},
    };
    for (const Case& c : cases) {
        // alertContent is static and builds the text without showing anything, so this test needs
        // no rig.
        const Alert shown = DriverUpdater::alertContent(c.alert);
        // Names the failing alert by its title, since all the cases share the same four
        // expectations.
        SCOPED_TRACE(c.message);
        EXPECT_EQ(shown.style, c.style);
        EXPECT_EQ(shown.messageText, c.message);
        EXPECT_EQ(shown.informativeText, c.informative);
        // The vectors must match in order too, because the answer is judged by a button's
        // position: swapping "Install now" and "Later" would turn a refusal into consent.
        EXPECT_EQ(shown.buttons, c.buttons);
    }
}

// A yes needs both a kind that offers a choice and the first button's response. The single OK of
// an informational alert also returns 1000, yet presentAlert must give false for it.
TEST(DriverUpdateAlerts, OnlyTheFirstButtonOfATwoButtonAlertMeansYes)
{
    struct Case {
        Kind kind;
        int response;
        bool result;
    };
    // 1000 is the first button and 1001 the second. The responses 0 and -1000 match neither
    // button, and must count as no rather than as consent.
    const Case cases[] = {
        {Kind::confirmInstall, 1000, true},
        {Kind::confirmInstall, 1001, false},
        {Kind::confirmInstall, 0, false},
        {Kind::requestApproval, 1000, true},
        {Kind::requestApproval, 1001, false},
        {Kind::requestApproval, -1000, false},
        {Kind::updated, 1000, false},
        {Kind::registrationFailed, 1000, false},
        {Kind::installFailed, 1000, false},
        {Kind::installPending, 1000, false},
        {Kind::installedNotLoaded, 1000, true},
        {Kind::installedNotLoaded, 1001, false},
    };
    for (const Case& c : cases) {
        // Packs kind and response into one number for the failure message: a kind with value 2 and
        // response 1001 gives 21001. Responses stay far below 10000 in size, so no two cases share
        // a number, even with the negative one.
        SCOPED_TRACE(int(c.kind) * 10000 + c.response);
        // A fresh rig for each case keeps the counts below at one alert's worth; a shared rig
        // would add them up over the loop.
        UpdaterRig rig;
        auto& updater = rig.make();
        // Must be set before presentAlert, which takes its response from here during the call.
        rig.alerts.answers = {c.response};
        EXPECT_EQ(updater.presentAlert({c.kind}), c.result);
        // Together with the next check this shows that a false result comes from the answer, not
        // from an alert that was skipped, and that nothing is presented twice.
        EXPECT_EQ(rig.activations, 1);
        EXPECT_EQ(rig.alerts.shown.size(), 1u);
    }
}

} // namespace
} // namespace hushcaster::testing
