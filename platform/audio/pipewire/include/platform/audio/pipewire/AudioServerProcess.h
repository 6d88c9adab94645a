#pragma once

// The audio server process of a Linux desktop with PipeWire
// (hushcaster-audio-server), seen from the application.
//
// AudioServerKeeper keeps one running while it lives: when no process of
// that name serves the session (none was started by the user's service
// manager, or it was ended to restart it), it starts the program as its
// child. On a thread of its own it waits for the server it found or started
// to end (it looks at the session's processes only then, and polls
// nothing), and ends the child it started when destroyed; that child ends
// with the application however the application ends (a forced exit, a
// crash, SIGKILL), as the kernel signals it then. A program that
// cannot be started, or a server that ends within seconds of its start, is
// said and tried again later, less and less often (up to once a minute).
//
// AudioServerRestartShell is the administrator shell of such a system: the
// one administrator command it knows, "/usr/bin/killall coreaudiod", ends
// the session's audio server (it runs as the user: no privilege is needed);
// its keeper, or the user's service manager, starts it again, and it loads
// the installed drivers anew. Every other command is refused.

#include "platform/system/AppleScript.h"

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace platform {

inline constexpr const char* kAudioServerProcessName = "hushcaster-audio-server";

// The processes of this name (its command name, which the kernel cuts to
// 15 characters, and its program's file name) that serve this session: run
// by this user, with this process's XDG_RUNTIME_DIR (the audio servers of
// other users and of other PipeWire daemons are not this session's).
std::vector<pid_t> sessionProcessesNamed(const std::string& name);

class AudioServerKeeper {
public:
    // What the keeper has to say for the application's log; called on its
    // thread.
    using Report = std::function<void(const std::string& message)>;

    AudioServerKeeper(std::string program, std::vector<std::string> arguments, Report report = {});
    ~AudioServerKeeper();
    AudioServerKeeper(const AudioServerKeeper&) = delete;
    AudioServerKeeper& operator=(const AudioServerKeeper&) = delete;

    // Servers this keeper started so far.
    int starts() const { return starts_.load(); }

private:
    void run();
    // Waits until the process ends (true) or the keeper stops, or until
    // timeout when one is given (false).
    bool waitFor(pid_t pid, int timeoutMilliseconds);
    const std::string program_;
    const std::vector<std::string> arguments_;
    const Report report_;
    // Written to when the keeper stops (an eventfd).
    int stop_ = -1;
    std::atomic<bool> stopping_{false};
    pid_t child_ = -1;
    std::atomic<int> starts_{0};
    std::thread thread_;
};

class AudioServerRestartShell final : public AdministratorShell {
public:
    static constexpr const char* kRestartCommand = "/usr/bin/killall coreaudiod";

    explicit AudioServerRestartShell(std::function<bool()> authenticate = [] { return true; })
        : authenticate_(std::move(authenticate))
    {
    }
    Outcome run(const std::string& command) override;

private:
    std::function<bool()> authenticate_;
};

} // namespace platform
