#pragma once

#include "platform/foundation/Environment.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform {

// One running copy of an application per name, as the desktop's launcher
// keeps one: a later launch hands over to the running copy, which is asked
// to come forward (the reopen event), and ends.
//
// The running copy holds an exclusive lock on "<folder>/<name>.lock" for its
// whole life (the system drops it when the process ends, however it ends) and
// listens on the Unix socket "<folder>/<name>.socket". A launch that cannot
// take the lock connects to that socket, asks for a reopen and waits for the
// answer. Only processes of the same user are answered.
//
// Threads: claim, fd, takeReopenRequests and destruction on the main thread.
class SingleInstance {
public:
    enum class Outcome {
        // This process is the running copy: keep the instance for its life.
        primary,
        // The running copy has come forward: this launch ends.
        handedOver,
        // A running copy holds the lock but did not answer in time (it
        // hangs, or is still starting): this launch ends too, or there
        // would be two.
        unanswered,
        // Neither the lock nor the socket could be made (folder, path
        // length): the launch goes on alone, unguarded.
        unavailable,
    };
    struct Launch {
        Outcome outcome;
        std::unique_ptr<SingleInstance> instance; // for primary only
        std::string detail;                       // why, for the last two outcomes
    };

    // Blocks for at most patience (the running copy's answer).
    static Launch claim(const std::filesystem::path& folder, std::string_view name,
        std::chrono::milliseconds patience = std::chrono::seconds(5));

    // The user's private folder for the lock and the socket: $XDG_RUNTIME_DIR
    // when it names a folder, else the user's private temporary folder
    // (empty when neither is usable).
    static std::filesystem::path runtimeFolder(const Environment& env);

    // A name for the copy that uses settingsFile: two launches with different
    // settings (test runs, other homes) are different copies.
    static std::string nameFor(std::string_view domain, const std::filesystem::path& settingsFile);

    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Readable when a launch is waiting.
    int fd() const { return listener_; }
    // Answers the launches that are waiting and returns how many asked for a
    // reopen; never blocks for long (a peer gets a second to ask).
    int takeReopenRequests();

private:
    SingleInstance(int lock, int listener, std::filesystem::path socket);

    int lock_ = -1;
    int listener_ = -1;
    std::filesystem::path socket_;
};

} // namespace platform
