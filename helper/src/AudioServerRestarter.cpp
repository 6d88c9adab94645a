/*
 * Ends the running audio server by sending SIGTERM to processes whose executable is the installed
 * program. The device and inode that statOwnedAlongTheWay reports for that program are compared
 * with those behind a process's /proc exe entry, so a process is picked by its file and not by its
 * name.
 */
#include "hushcaster/helper/AudioServerRestarter.h"

#include "hushcaster/helper/FileOperations.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

namespace hushcaster {

InstalledAudioServerRestarter::InstalledAudioServerRestarter(std::filesystem::path program, uid_t owner)
    : program_(std::move(program))
    , owner_(owner)
{
}

bool InstalledAudioServerRestarter::restart()
{
    const auto server = statOwnedAlongTheWay(program_, owner_);
    if (!server || !S_ISREG(server->st_mode))
        return false;
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> proc(::opendir("/proc"));
    if (!proc)
        return false;
    // Becomes true once at least one process took the signal; with no such process running the
    // result is false, which the installer reports beside an otherwise successful install.
    bool signalled = false;
    while (const dirent* entry = ::readdir(proc.get())) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // A name such as self gives 0, and 12x stops at the x, so neither is taken for a pid.
        if (pid <= 0 || *end != '\0' || pid == ::getpid())
            continue;
        // Held first, compared next: a pid reused after this open names
        // another process than the one the descriptor holds, and signalling
        // a process that has ended fails.
        const int pidFd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
        if (pidFd < 0)
            continue;
        struct stat running {};
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        if (::stat(exe.c_str(), &running) == 0 && running.st_dev == server->st_dev && running.st_ino == server->st_ino
            && ::syscall(SYS_pidfd_send_signal, pidFd, SIGTERM, nullptr, 0) == 0)
            signalled = true;
        ::close(pidFd);
    }
    return signalled;
}

} // namespace hushcaster
