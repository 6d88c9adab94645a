#include "platform/audio/pipewire/AudioServerProcess.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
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

std::vector<pid_t> sessionProcessesNamed(const std::string& name)
{
    std::vector<pid_t> found;
    const std::string comm = name.substr(0, 15);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string ownRuntime = std::string("XDG_RUNTIME_DIR=") + (runtime ? runtime : "");
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        struct stat info {};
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
        std::string itsRuntime = "XDG_RUNTIME_DIR=";
        while (std::getline(environment, variable, '\0'))
            if (variable.rfind("XDG_RUNTIME_DIR=", 0) == 0)
                itsRuntime = variable;
        if (itsRuntime == ownRuntime)
            found.push_back(pid_t(std::stol(pid)));
    }
    return found;
}

AudioServerKeeper::AudioServerKeeper(std::string program, std::vector<std::string> arguments, Report report)
    : program_(std::move(program))
    , arguments_(std::move(arguments))
    , report_(std::move(report))
    , stop_(::eventfd(0, EFD_CLOEXEC))
    , thread_([this] { run(); })
{
}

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
            if (running != child_)
                continue;
            int status = 0;
            ::waitpid(child_, &status, 0);
            child_ = -1;
            if (steady_clock::now() - spawned < kSettled) {
                say("the audio server " + program_ + " ends right after it starts (" + describeEnd(status)
                    + "): starting it again less and less often");
                wait();
            } else {
                pause = seconds(1);
                said.clear();
            }
            continue;
        }
        std::vector<std::string> args{program_};
        args.insert(args.end(), arguments_.begin(), arguments_.end());
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = -1;
        if (const int error = ::posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ);
            error != 0) {
            say("the audio server " + program_ + " cannot be started: " + std::strerror(error)
                + " (the virtual microphone is missing until it runs; trying again less and less often)");
            cannotStart = true;
            wait();
            continue;
        }
        child_ = pid;
        spawned = steady_clock::now();
        starts_.fetch_add(1);
        if (cannotStart)
            say("the audio server " + program_ + " started");
        cannotStart = false;
    }
}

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
