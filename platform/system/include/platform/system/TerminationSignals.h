#pragma once

#include <csignal>
#include <vector>

namespace platform {

// SIGTERM and SIGINT as something the main loop reads: the handlers only
// write the signal's number to a pipe (all a handler may safely do), and the
// loop, watching fd(), runs the application's own termination, as when the
// user quits. Each handler serves the first signal of its kind only: a
// second SIGTERM (or SIGINT) takes the default action and ends a process
// whose main thread is stuck. One instance at a time; the dispositions it
// replaced come back when it is destroyed.
//
// Threads: construct, take() and destroy on the main thread.
class TerminationSignals {
public:
    // Throws std::system_error when the pipe or a handler cannot be set up.
    TerminationSignals();
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

    // Readable when a signal came.
    int fd() const { return readEnd_; }
    // The signals that came since the last call, oldest first; never blocks.
    std::vector<int> take();

private:
    int readEnd_ = -1;
    int writeEnd_ = -1;
    struct sigaction previousTerm_ {};
    struct sigaction previousInt_ {};
};

} // namespace platform
