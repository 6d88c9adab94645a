#pragma once

#include <sys/types.h>

#include <filesystem>

namespace hushcaster {

// Restarts the audio server so that it loads the newly installed driver.
// Threads: any; blocks until the restart request has finished.
class AudioServerRestarter {
public:
    virtual ~AudioServerRestarter() = default;
    // True only when the restart was done.
    virtual bool restart() = 0;
};

// The helper's "killall coreaudiod": ends (SIGTERM) every process that runs
// the installed audio server, whichever user runs it; each user's service
// manager (or the application) starts its server again, which loads the
// driver just installed. A process counts only by the file its executable
// is (/proc/PID/exe: device and inode), and that file only when it lies at
// program with every folder above it belonging to root (or owner) and
// writable by nobody else: never by a name, which any process can give
// itself. Each process is held by a pidfd from before its executable is
// compared until it is signalled, so a pid reused meanwhile is never hit.
// True only when at least one was signalled (killall fails when it finds
// none).
class InstalledAudioServerRestarter final : public AudioServerRestarter {
public:
    explicit InstalledAudioServerRestarter(std::filesystem::path program, uid_t owner = 0);
    bool restart() override;

private:
    std::filesystem::path program_;
    uid_t owner_;
};

} // namespace hushcaster
