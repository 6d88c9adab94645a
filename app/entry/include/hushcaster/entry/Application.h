#pragma once

// The menu-bar application put together: the command line checked and the
// launch mode decided first, then the audio world (ApplicationAudio), the
// services, the application value and its windows, Qt's event loop as the
// main actor, and the process's end. The program's main is this call.
//
// Options: CommandLine.h lists them (--help prints the usage). A test entry
// adds its own (TestRun.h).
// Quitting (from the menu, or on SIGTERM or SIGINT) posts the will-terminate
// notification: the controller stops its monitors and retires the engine,
// and the application waits (up to two seconds) for that teardown before it
// ends; a teardown that hangs is not waited for further (ProcessEnd.h). A
// second SIGTERM or SIGINT ends the process at once.

#include "hushcaster/entry/CommandLine.h"
#include "hushcaster/entry/TestRun.h"

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace hushcaster {

// What a test entry adds to the application: its options and its run.
struct TestRunEntry {
    std::span<const OptionSpec> options;
    std::function<std::unique_ptr<TestRun>(const std::vector<std::string>& arguments, std::string& refusal)> make;
};

// Runs the application; returns the process's exit status (0 when it quit,
// 2 for a command line or launch it refuses, 1 for a scenario run that
// failed). Call once, from main, on the main thread.
int runApplication(int argc, char** argv, const TestRunEntry& testRun);

} // namespace hushcaster
