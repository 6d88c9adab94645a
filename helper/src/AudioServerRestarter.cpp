#include "hushcaster/helper/AudioServerRestarter.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>

namespace hushcaster {

KillallAudioServerRestarter::KillallAudioServerRestarter(std::string program, std::vector<std::string> arguments)
    : program_(std::move(program))
    , arguments_(std::move(arguments))
{
}

bool KillallAudioServerRestarter::restart()
{
    std::vector<char*> argv;
    argv.push_back(program_.data());
    for (auto& argument : arguments_)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    // The helper blocks its stop signals in every thread; what it starts
    // blocks none.
    posix_spawnattr_t attributes;
    ::posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attributes, &none);
    ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program_.c_str(), nullptr, &attributes, argv.data(), envp);
    ::posix_spawnattr_destroy(&attributes);
    if (spawned != 0)
        return false;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace hushcaster
