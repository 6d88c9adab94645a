#pragma once

// What a run of the test entry (hushcaster-under-test, built beside the
// application for the tests and the main job's run) adds to the
// application: options of its own, read before the application starts, and
// the points where they act. The application itself is built with no test
// run (app/src/NoTestRun.cpp): its options and --help name none of them.
// The composition (Application.h) calls these from the main thread.

#include "hushcaster/entry/CommandLine.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

class QWidget;

namespace platform {
class Executor;
class SavePanel;
class Scheduler;
} // namespace platform

namespace hushcaster {

class LogUploader;

class TestRun {
public:
    virtual ~TestRun() = default;
    // On a scenario run: the diagnostics export's save panel, answered in
    // place of the user; nullptr leaves the asking one.
    virtual platform::SavePanel* answeredSavePanel() = 0;
    // The application's objects stand; its event loop runs next. popoverPanel
    // holds the status popover.
    virtual void started(QWidget& popoverPanel) = 0;
    // A scenario reached its end, the application quits next; popoverPanel
    // holds the status popover.
    virtual void scenarioEnded(QWidget& popoverPanel) = 0;
    // On a scenario run, after the event loop and the engine's teardown;
    // false fails the run (status 1).
    virtual bool finished(LogUploader& uploader, platform::Executor& main, platform::Scheduler& scheduler) = 0;
    // The folder the system's files lie under: the helper daemon's service,
    // the trust folder that checks it and the installed driver the driver
    // update reaches, and the plug-in folder the audio server serves. "/"
    // unless the run names another.
    virtual std::filesystem::path systemRoot() = 0;
    // The audio server program the application keeps running on PipeWire
    // in place of the one installed with it, if the run names one.
    virtual std::optional<std::string> audioServerProgram() = 0;
};

// The test run the arguments ask for, or nullptr (the application's own
// build always gives nullptr). A bad option is refused: nullptr, with
// `refusal` saying why.
std::unique_ptr<TestRun> makeTestRun(const std::vector<std::string>& arguments, std::string& refusal);
// The test entry's own options, which the command line's check accepts
// besides the application's; none in the application's own build.
std::span<const OptionSpec> testRunOptions();

} // namespace hushcaster
