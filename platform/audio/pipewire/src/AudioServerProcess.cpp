/*
 * Keeps an audio server running in this session and can end the session's servers on request. The
 * keeper's thread looks for a server that already runs, its own child or someone else's, and
 * sleeps until that process ends; only when it finds none does it start one itself, pausing longer
 * after each failed start. An eventfd written by the destructor interrupts all of these waits. The
 * restart shell shares just the process search with the keeper: it sends SIGTERM and starts
 * nothing, so a new server is up to whoever watches the old one.
 */
#include "platform/audio/pipewire/AudioServerProcess.h"

#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

namespace {

// Starts program as a child that the kernel ends (SIGTERM) when the calling
// thread ends, and so with this process however it ends: a forced exit that
// runs no destructor, a crash, SIGKILL. The keeper's thread lives as long as
// the keeper, whose destructor ends the child anyway. -1 with the reason in
// error when the program cannot be started.
pid_t spawnTiedToThisThread(const std::string& program, char* const argv[], int& error)
{
    // Taken before the fork: a parent that dies before the child's prctl call sends no death
    // signal, and the child can only notice this by its parent pid having changed.
    const pid_t parent = ::getpid();
    // The child reports a failed exec here; a successful one closes it.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        error = errno;
        return -1;
    }
    const pid_t pid = ::fork();
    if (pid < 0) {
        error = errno;
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (pid == 0) {
        // Only async-signal-safe calls between fork and exec.
        ::close(report[0]);
        int failure = 0;
        if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0)
            failure = errno;
        else if (::getppid() != parent) // the parent is already gone
            ::_exit(127);
        else
            ::execve(program.c_str(), argv, environ);
        if (failure == 0)
            failure = errno;
        [[maybe_unused]] auto n = ::write(report[1], &failure, sizeof failure);
        ::_exit(127);
    }
    ::close(report[1]);
    int failure = 0;
    ssize_t n = 0;
    // Blocks until the child execs or exits. The parent's own write end must be closed by now, or
    // the end of file that marks a successful exec would never come.
    do
        n = ::read(report[0], &failure, sizeof failure);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    // A whole int is the errno of a failed prctl or execve; that child is exiting, so it is reaped
    // here and leaves no zombie. End of file gives 0.
    if (n == sizeof failure) {
        ::waitpid(pid, nullptr, 0);
        error = failure;
        return -1;
    }
    return pid;
}

} // namespace

std::vector<pid_t> sessionProcessesNamed(const std::string& name)
{
    std::vector<pid_t> found;
    // The kernel keeps only 15 characters in comm: "audio-server-daemon" reads "audio-server-da"
    // there. The file name in argv[0] is therefore compared in full further down.
    const std::string comm = name.substr(0, 15);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string ownRuntime = std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : "");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info {};
        // Only this user's processes count; a failed stat usually means the process ended during
        // the scan.
        if (::stat(entry.path().c_str(), &info) != 0 || info.st_uid != ::getuid())
            continue;
        std::ifstream in(entry.path() / "comm");
        std::string line;
        if (!std::getline(in, line) || line != comm)
            continue;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        if (fs::path(first).filename() != name)
            continue;
        // Its session: the runtime folder it was started with.
        std::ifstream environment(entry.path() / "environ");
        std::string variable;
        // A process without the variable compares as one with an empty value, so it matches only
        // when this process has none either.
        std::string itsRuntime = "XDG_RUNTIME_DIR=";
        while (std::getline(environment, variable, '\0'))
            if (variable.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                itsRuntime = variable;
        if (itsRuntime == ownRuntime)
            found.push_back(pid_t(std::stol(pid)));
    }
    return found;
}

// The thread runs as soon as thread_ is constructed, and run() uses the other members, so the
// class must declare them before thread_.
AudioServerKeeper::AudioServerKeeper(std::string program, std::vector<std::string> arguments, Report report)
    : program_(std::move(program))
    , arguments_(std::move(arguments))
    , report_(std::move(report))
    , stop_(::eventfd(0, EFD_CLOEXEC))
    , thread_([this] { run(); })
{
}

// The flag is set before the write, so a woken wait already sees it. Nothing reads the eventfd's
// count, which leaves it readable for every later wait too. child_ belongs to the thread and is
// touched only after the join. A server the keeper did not start is left running.
AudioServerKeeper::~AudioServerKeeper()
{
    stopping_.store(true);
    const std::uint64_t one = 1;
    if (::write(stop_, &one, sizeof one) < 0) {
        // An eventfd takes a write until its count is near 2^64.
    }
    thread_.join();
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
    if (stop_ >= 0)
        ::close(stop_);
}

// True only when pid has ended; a timeout or a stop gives false. A pidfd also works for processes
// that are not children, which waitpid cannot wait for. With pid -1 just the eventfd is polled,
// making this a sleep that the destructor can cut short.
bool AudioServerKeeper::waitFor(pid_t pid, int timeoutMilliseconds)
{
    int process = -1;
    if (pid > 0) {
        process = int(::syscall(SYS_pidfd_open, pid, 0));
        if (process < 0)
            return errno == ESRCH; // gone already
    }
    pollfd fds[2] = {{stop_, POLLIN, 0}, {process, POLLIN, 0}};
    int n = 0;
    do
        n = ::poll(fds, process >= 0 ? 2 : 1, timeoutMilliseconds);
    while (n < 0 && errno == EINTR && !stopping_.load());
    if (process >= 0)
        ::close(process);
    return !stopping_.load() && (fds[0].revents & POLLIN) == 0 && process >= 0 && (fds[1].revents & POLLIN) != 0;
}

namespace {

std::string describeEnd(int status)
{
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("signal ") + ::strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

} // namespace

// Each round either waits for a running server or starts one. Failed starts in a row are followed
// by pauses of 1, 2, 4, 8, 16, 32 and then 60 seconds.
void AudioServerKeeper::run()
{
    using namespace std::chrono;
    // A server that ran this long was no failed start.
    constexpr auto kSettled = seconds(5);
    constexpr auto kLongest = seconds(60);
    auto pause = seconds(1);
    std::string said; // the trouble said last (said once until it changes or ends)
    const auto say = [&](const std::string& trouble) {
        if (trouble != said && report_)
            report_(trouble);
        said = trouble;
    };
    const auto wait = [&] {
        waitFor(-1, int(duration_cast<milliseconds>(pause).count()));
        pause = std::min<seconds>(pause * 2, kLongest);
    };
    steady_clock::time_point spawned;
    bool cannotStart = false;
    while (!stopping_.load()) {
        // A server of this session runs (the keeper's own, or one the
        // service manager started): its end is the next thing to do.
        pid_t running = child_;
        if (running <= 0) {
            const auto found = sessionProcessesNamed(fs::path(program_).filename().string());
            running = found.empty() ? -1 : found.front();
        }
        if (running > 0) {
            if (!waitFor(running, -1))
                continue;
            // Someone else's server ended: it cannot be reaped here, so the search simply runs
            // again, and the keeper starts its own if no other is found.
            if (running != child_)
                continue;
            int status = 0;
            ::waitpid(child_, &status, 0);
            // Once reaped, the pid may be given to another process, so it must not stay in child_,
            // where the destructor would signal it.
            child_ = -1;
            if (steady_clock::now() - spawned < kSettled) {
                say("the audio server " + program_ + " ends right after it starts (" + describeEnd(status)
                    + "): starting it again less and less often");
                wait();
            } else {
                // A server that ends after 10 seconds, say, is replaced at once; clearing the text
                // lets the same trouble be reported again later.
                pause = seconds(1);
                said.clear();
            }
            continue;
        }
        std::vector<std::string> args{program_};
        args.insert(args.end(), arguments_.begin(), arguments_.end());
        std::vector<char*> argv;
        // argv points into the strings of args, so args must be complete before this loop and
        // unchanged until the spawn returns.
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int error = 0;
        const pid_t pid = spawnTiedToThisThread(program_, argv.data(), error);
        if (pid < 0) {
            say("the audio server " + program_ + " cannot be started: " + std::strerror(error)
                + " (the virtual microphone is missing until it runs; trying again less and less often)");
            cannotStart = true;
            wait();
            continue;
        }
        child_ = pid;
        spawned = steady_clock::now();
        starts_.fetch_add(1);
        // Reported only after a failed start. It also replaces the remembered trouble, so a later
        // failure is reported even with the same text.
        if (cannotStart)
            say("the audio server " + program_ + " started");
        cannotStart = false;
    }
}

// Accepts exactly one command text and refuses others before asking for authentication; with no
// authenticate_ set, nobody is asked. Success means at least one server took the signal, not that
// it has ended yet.
AdministratorShell::Outcome AudioServerRestartShell::run(const std::string& command)
{
    if (command != kRestartCommand)
        return {Outcome::Kind::refused, 0, "This system runs no administrator command but \"" +
                std::string(kRestartCommand) + "\"."};
    if (authenticate_ && !authenticate_())
        return {Outcome::Kind::cancelled, 0, {}};
    const std::vector<pid_t> servers = sessionProcessesNamed(kAudioServerProcessName);
    int ended = 0;
    for (pid_t pid : servers)
        if (::kill(pid, SIGTERM) == 0)
            ++ended;
    if (ended == 0)
        return {Outcome::Kind::finished, 1, "No matching processes were found"};
    return {Outcome::Kind::finished, 0, {}};
}

} // namespace platform
