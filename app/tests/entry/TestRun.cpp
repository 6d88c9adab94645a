// The test entry's own options, on top of the application's (which --help
// lists):
//   --quit-after SECONDS       quits by itself after SECONDS (a plain decimal
//                              number from 0 to 86400);
//   --popover-screenshot FILE  at a scenario's end, saves a picture of the
//                              status popover (PNG);
//   --export-diagnostics FILE  on a scenario run, the diagnostics export
//                              saves to FILE as if the user picked it, and at
//                              the scenario's end the archive is exported;
//   --close-popover            the user closes the status popover's window
//                              (where the desktop has no tray) once it has
//                              opened, as a call goes on with the popover
//                              closed;
//   --system-root DIR          the system's files lie under DIR: the helper
//                              daemon's service and trust folder, the
//                              installed driver and the audio server's
//                              plug-in folder (as a test lays out a system);
//   --audio-server PROGRAM     on PipeWire, keeps PROGRAM running as the audio
//                              server (under its own name) in place of the
//                              one installed with the application.

#include "hushcaster/entry/CommandLine.h"
#include "hushcaster/entry/TestRun.h"

#include "hushcaster/diagnostics/LogUploader.h"

#include "platform/dispatch/Task.h"
#include "platform/foundation/SavePanel.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <optional>

namespace hushcaster {
namespace {

bool given(const std::vector<std::string>& args, std::string_view name)
{
    return std::find(args.begin() + std::min<std::ptrdiff_t>(1, std::ssize(args)), args.end(), name) != args.end();
}

// "--quit-after SECONDS": a plain decimal number of seconds, 0 to a day.
std::optional<std::chrono::milliseconds> quitAfterDelay(const std::string& text)
{
    double seconds = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || !(seconds >= 0)
        || seconds > 86400)
        return std::nullopt;
    return std::chrono::milliseconds(std::llround(seconds * 1000));
}

class OptionsRun final : public TestRun {
public:
    std::optional<std::chrono::milliseconds> quitAfter;
    std::optional<std::string> popoverScreenshot;
    std::optional<std::filesystem::path> exportFile;
    bool closePopover = false;
    std::filesystem::path root = "/";
    std::optional<std::string> audioServer;

    platform::SavePanel* answeredSavePanel() override
    {
        if (!exportFile)
            return nullptr;
        savePanel_.answer(platform::ModalResponse::OK, *exportFile);
        return &savePanel_;
    }

    void started(QWidget& popoverPanel) override
    {
        if (quitAfter)
            QTimer::singleShot(*quitAfter, qApp, &QCoreApplication::quit);
        if (closePopover) {
            // The window opens on the event loop's first turns; the user's
            // close minimises it, as its title bar's close does.
            auto* watch = new QTimer(&popoverPanel);
            QObject::connect(watch, &QTimer::timeout, &popoverPanel, [watch, &popoverPanel] {
                if (!popoverPanel.isVisible())
                    return;
                popoverPanel.showMinimized();
                watch->deleteLater();
            });
            watch->start(50);
        }
    }

    void scenarioEnded(QWidget& popoverPanel) override
    {
        if (popoverScreenshot && !popoverPanel.grab().save(QString::fromStdString(*popoverScreenshot), "PNG"))
            std::cerr << "hushcaster: the popover's picture could not be written to " << *popoverScreenshot << "\n";
    }

    bool finished(LogUploader& uploader, platform::Executor& main, platform::Scheduler& scheduler) override
    {
        if (!exportFile)
            return true;
        // The user exports the diagnostics, as the settings do, and picks the file.
        bool saved = false;
        std::string failure;
        auto exported = platform::spawn(main, scheduler, [&]() -> platform::Task<void> {
            try {
                saved = co_await uploader.exportArchive(false);
            } catch (const std::exception& e) {
                failure = e.what();
            }
        });
        while (!exported.done())
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!saved)
            std::cerr << "hushcaster: the diagnostics archive was not exported"
                      << (failure.empty() ? std::string() : ": " + failure) << "\n";
        return saved;
    }

    std::filesystem::path systemRoot() override { return root; }
    std::optional<std::string> audioServerProgram() override { return audioServer; }

private:
    platform::ScriptedSavePanel savePanel_;
};

} // namespace

std::span<const OptionSpec> testRunOptions()
{
    static constexpr std::array options{
        OptionSpec{"--quit-after", true},
        OptionSpec{"--popover-screenshot", true},
        OptionSpec{"--export-diagnostics", true},
        OptionSpec{"--close-popover", false},
        OptionSpec{"--system-root", true},
        OptionSpec{"--audio-server", true},
    };
    return options;
}

std::unique_ptr<TestRun> makeTestRun(const std::vector<std::string>& arguments, std::string& refusal)
{
    auto run = std::make_unique<OptionsRun>();
    if (given(arguments, "--quit-after")) {
        const auto value = option(arguments, "--quit-after");
        run->quitAfter = value ? quitAfterDelay(*value) : std::nullopt;
        if (!run->quitAfter) {
            refusal = "--quit-after needs a number of seconds from 0 to 86400, not \"" + value.value_or("") + "\"";
            return nullptr;
        }
    }
    run->popoverScreenshot = option(arguments, "--popover-screenshot");
    run->closePopover = given(arguments, "--close-popover");
    if (auto file = option(arguments, "--export-diagnostics"))
        run->exportFile = std::filesystem::absolute(*file);
    if (given(arguments, "--system-root")) {
        const auto folder = option(arguments, "--system-root");
        std::error_code ec;
        if (!folder || !std::filesystem::is_directory(*folder, ec)) {
            refusal = "--system-root needs a folder, not \"" + folder.value_or("") + "\"";
            return nullptr;
        }
        run->root = std::filesystem::absolute(*folder);
    }
    if (auto program = option(arguments, "--audio-server"))
        run->audioServer = std::filesystem::absolute(*program).string();
    return run;
}

} // namespace hushcaster
