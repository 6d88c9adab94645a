#include "platform/audio/pipewire/AudioServerProcess.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>

extern char** environ;

namespace platform {

namespace fs = std::filesystem;

bool processNamed(const std::string& name)
{
    const std::string comm = name.substr(0, 15);
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "comm");
        std::string line;
        if (!std::getline(in, line) || line != comm)
            continue;
        // A cut name is confirmed by the program's own name.
        if (name.size() <= 15)
            return true;
        std::ifstream cmdline(entry.path() / "cmdline");
        std::string first;
        std::getline(cmdline, first, '\0');
        if (fs::path(first).filename() == name)
            return true;
    }
    return false;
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
        if (child_ <= 0 && !processNamed(fs::path(program_).filename().string())) {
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
    std::string program = "/usr/bin/killall";
    std::string name = kAudioServerProcessName;
    char* argv[] = {program.data(), name.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
        return {Outcome::Kind::finished, 1, "killall could not be started"};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return {Outcome::Kind::finished, 1, "killall could not be waited for"};
    const int exit = WIFEXITED(status) ? WEXITSTATUS(status) : 1;
    return {Outcome::Kind::finished, exit, exit == 0 ? std::string() : "No matching processes were found"};
}

} // namespace platform
