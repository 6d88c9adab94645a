#include "platform/system/TerminationSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <system_error>

namespace platform {

namespace {

std::atomic<int> gWriteEnd{-1};

void onSignal(int signal)
{
    const int savedErrno = errno;
    const unsigned char number = static_cast<unsigned char>(signal);
    const int fd = gWriteEnd.load(std::memory_order_relaxed);
    if (fd >= 0)
        [[maybe_unused]] auto written = ::write(fd, &number, 1); // a full pipe already says enough
    errno = savedErrno;
}

} // namespace

TerminationSignals::TerminationSignals()
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::system_error(errno, std::generic_category(), "termination signal pipe");
    readEnd_ = ends[0];
    writeEnd_ = ends[1];
    gWriteEnd.store(writeEnd_);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    // The handler is there for the first signal only: a second one takes
    // the default action and ends the process even when its main thread is
    // stuck and never reads the pipe.
    action.sa_flags = SA_RESTART | SA_RESETHAND;
    if (::sigaction(SIGTERM, &action, &previousTerm_) != 0 || ::sigaction(SIGINT, &action, &previousInt_) != 0) {
        const int error = errno;
        ::sigaction(SIGTERM, &previousTerm_, nullptr);
        gWriteEnd.store(-1);
        ::close(readEnd_);
        ::close(writeEnd_);
        throw std::system_error(error, std::generic_category(), "termination signal handler");
    }
}

TerminationSignals::~TerminationSignals()
{
    ::sigaction(SIGTERM, &previousTerm_, nullptr);
    ::sigaction(SIGINT, &previousInt_, nullptr);
    gWriteEnd.store(-1);
    ::close(readEnd_);
    ::close(writeEnd_);
}

std::vector<int> TerminationSignals::take()
{
    std::vector<int> signals;
    unsigned char buffer[64];
    for (;;) {
        const ssize_t n = ::read(readEnd_, buffer, sizeof buffer);
        if (n > 0) {
            signals.insert(signals.end(), buffer, buffer + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return signals;
    }
}

} // namespace platform
