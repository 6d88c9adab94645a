#include "platform/audio/pipewire/AudioServerProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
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

AudioServerKeeper::AudioServerKeeper(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program)), arguments_(std::move(arguments)), thread_([this] { run(); })
{
}

AudioServerKeeper::~AudioServerKeeper()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
    if (child_ > 0) {
        ::kill(child_, SIGTERM);
        int status = 0;
        ::waitpid(child_, &status, 0);
    }
}

void AudioServerKeeper::run()
{
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        if (child_ > 0) {
            int status = 0;
            if (::waitpid(child_, &status, WNOHANG) == child_)
                child_ = -1;
        }
        if (child_ <= 0 && sessionProcessesNamed(fs::path(program_).filename().string()).empty()) {
            std::vector<std::string> args{program_};
            args.insert(args.end(), arguments_.begin(), arguments_.end());
            std::vector<char*> argv;
            for (auto& a : args)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            pid_t pid = -1;
            if (::posix_spawn(&pid, program_.c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
                child_ = pid;
                starts_.fetch_add(1);
            }
        }
        wake_.wait_for(lock, std::chrono::seconds(1), [&] { return stopping_; });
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
