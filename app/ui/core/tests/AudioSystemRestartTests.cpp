#include "hushcaster/ui/AudioSystemRestart.h"

#include "platform/audio/AudioServerShell.h"
#include "platform/audio/AudioWorld.h"
#include "platform/system/testing/ScriptedAdministratorShell.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace hushcaster {
namespace {

using ::testing::ElementsAre;
using Outcome = platform::AdministratorShell::Outcome;

// Stands in for modal alerts: it keeps a copy of each alert shown and returns at once, so a test
// can inspect them afterwards.
struct RecordingAlerts final : AlertPresenter {
    int runModal(const Alert& alert) override
    {
        shown.push_back(alert);
        // Answers are used up from the front. With none left the first button is chosen, which is
        // "Restart" on the confirmation, so tests that script no answer go ahead with the restart.
        return answers.empty() ? kAlertFirstButtonReturn : [this] {
            int a = answers.front();
            answers.erase(answers.begin());
            return a;
        }();
    }
    std::vector<Alert> shown;
    std::vector<int> answers;
};

// Member order matters: services is built from alerts, sink and shell, so they must be declared
// before it. The log closure captures this, so a rig must stay where it was constructed.
struct RestartRig {
    RecordingAlerts alerts;
    std::vector<std::string> lines;
    std::shared_ptr<platform::CapturingLogSink> sink = std::make_shared<platform::CapturingLogSink>();
    platform::testing::ScriptedAdministratorShell shell;
    AudioSystemRestartServices services{alerts,
        [this](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
            // Flattens a log call to one string, with " !" at the end when the critical flag is
            // set, so that level, category, text and flag are compared together.
            lines.push_back(std::string(DiagLogger::levelText(level)) + " [" + std::string(category) + "] " +
                std::string(message) + (critical ? " !" : ""));
        },
        platform::Logger("zip.Vellik.Hushcaster", "AudioRestart", sink), shell};
    std::vector<std::string> restartLog() const
    {
        std::vector<std::string> out;
        for (const auto& r : sink->records())
            out.push_back(std::string(platform::logTypeName(r.type)) + ": " + r.message);
        return out;
    }
};

// Expected in each outcome case below, even when authentication is cancelled, because it is logged
// once the user confirms and before the result is known.
constexpr const char* kConfirmLine =
    "CRIT [Pipeline] Restart virtual mic: user-initiated killall coreaudiod (resets the system audio daemon + "
    "virtual-device routing) !";

TEST(AudioSystemRestart, CancelAtTheConfirmationLeavesNoTrace)
{
    RestartRig rig;
    // One past the first button is the second, "Cancel".
    rig.alerts.answers = {kAlertFirstButtonReturn + 1};
    confirmAndRestartCoreAudio(rig.services);
    ASSERT_EQ(rig.alerts.shown.size(), 1u);
    const Alert& confirm = rig.alerts.shown[0];
    EXPECT_EQ(confirm.style, Alert::Style::warning);
    EXPECT_EQ(confirm.messageText, "Restart audio system?");
    EXPECT_EQ(confirm.informativeText,
        "This stops the virtual mic's audio for 1-2 seconds while the audio server reloads its audio plug-ins. Use "
        "this if the Hushcaster virtual mic isn't showing up in Zoom, Discord, or other apps.");
    EXPECT_THAT(confirm.buttons, ElementsAre("Restart", "Cancel"));
    EXPECT_TRUE(rig.lines.empty());
    EXPECT_TRUE(rig.restartLog().empty());
    EXPECT_EQ(rig.shell.prompts, 0);
}

TEST(AudioSystemRestart, OutcomesOfTheScript)
{
    struct Case {
        const char* name;
        Outcome outcome;
        std::vector<std::string> lines;
        std::vector<std::string> restartLog;
        std::optional<std::string> alertText;
    };
    // The three cases differ in who hears about the result. Success writes to both logs, a
    // cancelled authentication leaves an error in the restart log alone, and a failed killall
    // writes to both logs and also raises an alert.
    const Case cases[] = {
        {"restarted", {Outcome::Kind::finished, 0, {}},
            {kConfirmLine,
                "CRIT [Pipeline] coreaudiod restart issued OK — pipeline will rebuild as devices re-enumerate !"},
            {"info: coreaudiod restart issued"}, {}},
        {"authentication cancelled", {Outcome::Kind::cancelled, 0, {}}, {kConfirmLine},
            {"error: coreaudiod restart failed: {NSAppleScriptErrorMessage = \"User canceled.\"; "
             "NSAppleScriptErrorNumber = -128;}"},
            {}},
        {"killall fails", {Outcome::Kind::finished, 1, "No matching processes were found"},
            {kConfirmLine, "ERROR [Pipeline] coreaudiod restart failed: No matching processes were found !"},
            {"error: coreaudiod restart failed: {NSAppleScriptErrorMessage = \"No matching processes were found\"; "
             "NSAppleScriptErrorNumber = 1;}"},
            "No matching processes were found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RestartRig rig;
        rig.shell.next = c.outcome;
        confirmAndRestartCoreAudio(rig.services);
        EXPECT_EQ(rig.lines, c.lines);
        EXPECT_EQ(rig.restartLog(), c.restartLog);
        if (c.outcome.kind == Outcome::Kind::finished) {
            EXPECT_THAT(rig.shell.commands, ElementsAre("/usr/bin/killall coreaudiod"));
        }
        // The confirmation is always the first alert, so a failure alert makes two. This must be
        // an ASSERT because shown[1] is read next.
        ASSERT_EQ(rig.alerts.shown.size(), c.alertText ? 2u : 1u);
        if (c.alertText) {
            EXPECT_EQ(rig.alerts.shown[1].style, Alert::Style::critical);
            EXPECT_EQ(rig.alerts.shown[1].messageText, "Couldn't restart audio");
            EXPECT_EQ(rig.alerts.shown[1].informativeText, *c.alertText);
            EXPECT_TRUE(rig.alerts.shown[1].buttons.empty());
        }
    }
}

// A shell whose error dictionary carries no message.
struct SilentFailure final : platform::AdministratorShell {
    // Exit status 2 with empty output, so there is no text to quote.
    Outcome run(const std::string&) override { return {Outcome::Kind::finished, 2, {}}; }
};

TEST(AudioSystemRestart, AnErrorWithoutAMessage)
{
    RestartRig rig;
    SilentFailure shell;
    // Reuses the rig's alerts and loggers and swaps just the shell, so the results still land in
    // the rig.
    AudioSystemRestartServices services{rig.alerts, rig.services.log, rig.services.restartLogger, shell};
    confirmAndRestartCoreAudio(services);
    ASSERT_EQ(rig.alerts.shown.size(), 2u);
    EXPECT_EQ(rig.alerts.shown[1].informativeText, "Unknown error.");
    // The alert and the log use different fallback words: "Unknown error." for the user and
    // "unknown" in the log line.
    EXPECT_EQ(rig.lines.back(), "ERROR [Pipeline] coreaudiod restart failed: unknown !");
}

TEST(AppleScriptStandIn, RunsOnlyTheOneForm)
{
    using platform::NSAppleScript;
    EXPECT_EQ(NSAppleScript::shellCommand(kRestartCoreAudioScript), "/usr/bin/killall coreaudiod");
    EXPECT_EQ(NSAppleScript::shellCommand(R"(do shell script "echo \"a\\b\"" with administrator privileges)"),
        R"(echo "a\b")");
    // Each text breaks the accepted form in one way: no administrator clause, a second statement
    // after it, a different command, an escape other than a quote or backslash, and a string that
    // is never closed.
    for (std::string_view bad : {"do shell script \"ls\"", "do shell script \"ls\" with administrator privileges; beep",
             "tell application \"Finder\" to quit", "do shell script \"a\\n\" with administrator privileges",
             "do shell script \"unterminated with administrator privileges"})
        EXPECT_EQ(NSAppleScript::shellCommand(bad), std::nullopt) << bad;

    platform::testing::ScriptedAdministratorShell shell;
    // A script outside the accepted form fails with -2741 before the shell is reached, hence zero
    // prompts.
    auto error = NSAppleScript("display dialog \"hi\"", shell).executeAndReturnError();
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<long>(error->at(std::string(platform::NSAppleScriptErrorNumber))), -2741);
    EXPECT_EQ(shell.prompts, 0);
}

TEST(AppleScriptStandIn, TheAudioServerShellRestartsTheWorldsAudioService)
{
    platform::AudioWorld world(platform::AudioWorldMode::Stepped);
    // The shell below is given just the prompt callback, so the test world is made the current one
    // for this scope.
    platform::ScopedCurrentAudioWorld current(world);
    const auto before = world.addDevice({.uid = "mic", .name = "Mic", .inputBuffers = {1}});
    int prompts = 0;
    bool allow = false;
    platform::AudioServerShell shell([&] {
        ++prompts;
        return allow;
    });
    // Cancelled authentication: -128, nothing restarts.
    auto error = platform::NSAppleScript(std::string(kRestartCoreAudioScript), shell).executeAndReturnError();
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<long>(error->at(std::string(platform::NSAppleScriptErrorNumber))), -128);
    EXPECT_EQ(world.deviceID("mic"), before);

    allow = true;
    EXPECT_EQ(platform::NSAppleScript(std::string(kRestartCoreAudioScript), shell).executeAndReturnError(),
        std::nullopt);
    EXPECT_NE(world.deviceID("mic"), before); // devices come back with new ids
    // Any other command is refused before anyone is asked.
    error = platform::NSAppleScript("do shell script \"rm -rf /\" with administrator privileges", shell)
                .executeAndReturnError();
    ASSERT_TRUE(error);
    EXPECT_EQ(std::get<long>(error->at(std::string(platform::NSAppleScriptErrorNumber))), -60005);
    // One prompt for the refusal and one for the approval; the rejected command added none.
    EXPECT_EQ(prompts, 2);
}

} // namespace
} // namespace hushcaster
