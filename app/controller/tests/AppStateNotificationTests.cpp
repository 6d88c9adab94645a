/*
 * Checks when an error status becomes a user notification, and what that notification carries.
 * Notifying starts an active state, lets its first pipeline run on virtual time and clears the
 * log, so a test sees just what its own status changes cause. The tests then set statuses on the
 * main queue and read what the notification centre of the rig recorded. A message shown less than
 * a minute ago is held back, so both the elapsed time and the status in between decide the
 * expected result.
 */
#include "ControllerRig.h"

#include <regex>

namespace hushcaster {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using S = AppState::Status;

// Start-up has to be finished before a test begins, because its own status changes and log lines
// would mix with those the test causes.
struct Notifying : ControllerRig {
    Notifying()
    {
        addVirtualMic();
        addInput("BuiltInMic_UID", "MacBook Pro Microphone"); // so the first build, 0.4 s in, has a microphone
        // Marked as done, so this counts as a later launch and the login item is not registered.
        defaults.seed(settings::kDidInitialLoginRegistration, true);
        state = make();
        harness.runFor(std::chrono::seconds(1)); // the first pipeline runs
        lines.clear(); // what start-up logged
    }
    void set(S status)
    {
        onMain([&] { state->setStatus(status); });
    }
    std::vector<std::string> bodies() const
    {
        std::vector<std::string> out;
        for (const auto& r : notifications.requests)
            out.push_back(r.body);
        return out;
    }
    std::shared_ptr<AppState> state;
};

// A script of status changes on virtual time → the notifications shown.
TEST(ErrorNotifications, SameMessageIsShownOncePerMinute)
{
    struct Step {
        platform::Duration after; // awake time before the step
        std::optional<S> status; // none: the wall clock jumps back an hour instead
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<std::string> shown;
    };
    const auto A = S::error("Microphone unavailable");
    const auto B = S::error("Virtual device missing");
    // Delays add up from step to step. In the 60 s case A is set at 0, left at 1 s and set again
    // at 1 + 59 = 60 s, where the limit no longer applies. In the suppressed case A comes at 0, 50
    // and 61 s: the last is 61 s after the one shown but 11 s after the one held back, so two are
    // expected. A assigned again after 70 s with no other status between is no change and shows
    // nothing.
    const Case cases[] = {
        {"again after 30 s", {{0s, A}, {1s, S::running()}, {29s, A}}, {A.message()}},
        {"again after 61 s", {{0s, A}, {1s, S::running()}, {60s, A}}, {A.message(), A.message()}},
        {"again at exactly 60 s", {{0s, A}, {1s, S::running()}, {59s, A}}, {A.message(), A.message()}},
        {"A, B, A", {{0s, A}, {2s, B}, {0s, A}}, {A.message(), B.message(), A.message()}},
        {"the same error assigned again", {{0s, A}, {70s, A}}, {A.message()}},
        {"suppressed attempts do not restart the minute",
            {{0s, A}, {1s, S::running()}, {49s, A}, {1s, S::running()}, {10s, A}}, {A.message(), A.message()}},
        {"starting and running show nothing", {{0s, S::starting()}, {1s, S::running()}, {1s, S::requestingPermission()}},
            {}},
        // The minute counts on the continuous clock: the calendar set back by
        // an hour changes nothing.
        {"wall clock set back", {{0s, A}, {1s, S::running()}, {0s, std::nullopt}, {61s, A}, {1s, S::running()},
                                    {3600s, A}},
            {A.message(), A.message(), A.message()}},
        {"wall clock set back, again within the minute",
            {{0s, A}, {1s, S::running()}, {0s, std::nullopt}, {30s, A}}, {A.message()}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notifying rig;
        for (const auto& step : c.steps) {
            rig.harness.runFor(step.after);
            if (step.status)
                rig.set(*step.status);
            else
                rig.harness.clocks().jumpWall(-3600s);
        }
        EXPECT_EQ(rig.bodies(), c.shown);
    }
}

TEST(ErrorNotifications, RequestHasTheTitleBodySoundAndAFreshIdentifier)
{
    Notifying rig;
    // Two different messages, since a repeat of the first within the minute would be held back.
    rig.set(S::error("A"));
    rig.set(S::error("B"));
    ASSERT_EQ(rig.notifications.requests.size(), 2u);
    const std::regex id("audio-error-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}");
    for (const auto& r : rig.notifications.requests) {
        EXPECT_TRUE(std::regex_match(r.identifier, id)) << r.identifier;
        EXPECT_EQ(r.title, "Hushcaster audio error");
        EXPECT_TRUE(r.defaultSound);
    }
    EXPECT_NE(rig.notifications.requests[0].identifier, rig.notifications.requests[1].identifier);
    EXPECT_EQ(rig.bodies(), (std::vector<std::string>{"A", "B"}));
}

TEST(ErrorNotifications, PostsOnlyWithPermission)
{
    using U = platform::UNAuthorizationStatus;
    struct Case {
        const char* name;
        U status;
        bool grant;
        std::optional<std::string> requestError;
        // Expected calls in order: the permission is looked up first, asked for only if it was
        // never decided, and the add comes last.
        std::vector<std::string> calls;
    };
    const Case cases[] = {
        {"authorized", U::authorized, true, {}, {"settings", "add"}},
        {"provisional", U::provisional, true, {}, {"settings", "add"}},
        {"never asked, allowed", U::notDetermined, true, {}, {"settings", "requestAuthorization alert sound", "add"}},
        {"never asked, refused", U::notDetermined, false, {}, {"settings", "requestAuthorization alert sound"}},
        {"never asked, the request fails", U::notDetermined, true, "no connection",
            {"settings", "requestAuthorization alert sound"}},
        {"denied", U::denied, true, {}, {"settings"}},
        {"ephemeral", U::ephemeral, true, {}, {"settings"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Notifying rig;
        rig.notifications.status = c.status;
        rig.notifications.grantOnRequest = c.grant;
        rig.notifications.authorizationError = c.requestError;
        rig.notifications.addError = "the centre failed"; // dropped, never logged
        rig.set(S::error("A"));
        EXPECT_EQ(rig.notifications.calls, c.calls);
        EXPECT_TRUE(rig.lines.empty());
        // Recorded whatever the answer: a repeat stays quiet.
        rig.set(S::running());
        // Running in between makes this a real status change, so it is the minute limit, not an
        // equal value, that keeps the call list as it was.
        rig.set(S::error("A"));
        EXPECT_EQ(rig.notifications.calls, c.calls);
    }
}

TEST(ErrorNotifications, NothingWhenSwitchedOffOrPassive)
{
    Notifying rig;
    rig.onMain([&] { rig.state->setNotifyOnErrors(false); });
    rig.set(S::error("A"));
    EXPECT_TRUE(rig.notifications.calls.empty());
    EXPECT_EQ(rig.state->lastErrorNotification(), std::nullopt);
    // Not recorded either: switched on again, the same message shows at once.
    rig.onMain([&] { rig.state->setNotifyOnErrors(true); });
    // The state still holds error A, and assigning it again would be no change.
    rig.set(S::running());
    rig.set(S::error("A"));
    EXPECT_EQ(rig.bodies(), std::vector<std::string>{"A"});

    ControllerRig passive;
    // A passive state does not even look up the notification permission.
    auto state = passive.make(false);
    passive.onMain([&] { state->setStatus(S::error("A")); });
    EXPECT_TRUE(passive.notifications.calls.empty());
}

} // namespace
} // namespace hushcaster
