// hushcaster-audio-server: the audio server of a Linux desktop with
// PipeWire. It loads every driver bundle in the plug-in folder and publishes
// their devices on PipeWire ("Hushcaster": a virtual source that call
// applications record, and the sink the application plays into).
//
//   hushcaster-audio-server [--root DIR | --plug-ins DIR]
//
// The plug-in folder is the one the driver helper installs into
// (/Library/Audio/Plug-Ins/HAL under DIR with --root, "/" otherwise), or
// DIR itself with --plug-ins. It runs until it is ended (SIGTERM, SIGINT)
// or PipeWire goes away; the user's service manager or the application
// starts it again, which is how a restart after a driver update reaches it.
// One server serves a session (its XDG_RUNTIME_DIR): a second one, as when
// both started it again after a restart, waits until the first ends.
#include "hushcaster/audioserver/PlugInAudioServer.h"
#include "hushcaster/shared/DriverInstaller.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <string>

int main(int argc, char** argv)
{
    std::string folder = std::string(hushcaster::DriverInstaller::halPluginsDir);
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc) {
            folder = (std::filesystem::path(argv[++i]) / std::string(hushcaster::DriverInstaller::halPluginsDir).substr(1)).string();
        } else if (std::strcmp(argv[i], "--plug-ins") == 0 && i + 1 < argc) {
            folder = argv[++i];
        } else {
            std::cerr << "usage: hushcaster-audio-server [--root DIR | --plug-ins DIR]\n";
            return 2;
        }
    }

    // The signals that end the server are taken synchronously below.
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    sigaddset(&endSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    // The session's server lock, held for the process's life.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        const std::string lockPath = std::string(runtime) + "/hushcaster-audio-server.lock";
        const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lock < 0) {
            std::cerr << "hushcaster-audio-server: cannot open " << lockPath << ": " << std::strerror(errno) << "\n";
            return 1;
        }
        bool said = false;
        const timespec poll{0, 100'000'000};
        while (::flock(lock, LOCK_EX | LOCK_NB) != 0) {
            if (errno != EWOULDBLOCK && errno != EINTR) {
                std::cerr << "hushcaster-audio-server: cannot lock " << lockPath << ": " << std::strerror(errno)
                          << "\n";
                return 1;
            }
            if (!said) {
                std::cout << "hushcaster-audio-server: another server serves this session; waiting until it ends"
                          << std::endl;
                said = true;
            }
            if (sigtimedwait(&endSignals, nullptr, &poll) > 0)
                return 0;
        }
    }

    std::string error;
    auto connection = platform::PipeWireConnection::connect("hushcaster-audio-server", error);
    if (!connection) {
        std::cerr << "hushcaster-audio-server: " << error
                  << " (is PipeWire running in this session? XDG_RUNTIME_DIR is "
                  << (std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "unset") << ")\n";
        return 1;
    }
    int status = 0;
    {
        hushcaster::PlugInAudioServer server(*connection, folder);
        for (const std::string& problem : server.start())
            std::cerr << "hushcaster-audio-server: " << problem << "\n";
        const auto devices = server.devices();
        if (devices.empty())
            std::cerr << "hushcaster-audio-server: no device to publish from " << folder << "\n";
        for (const auto& d : devices)
            std::cout << "hushcaster-audio-server: published \"" << d.name << "\" (" << d.uid << ") from " << d.bundle
                      << "\n";
        std::cout.flush();

        const timespec tick{0, 250'000'000};
        while (true) {
            const int signal = sigtimedwait(&endSignals, nullptr, &tick);
            if (signal > 0)
                break;
            if (!connection->connected()) {
                std::cerr << "hushcaster-audio-server: PipeWire went away\n";
                status = 1;
                break;
            }
        }
    }
    connection.reset();
    return status;
}
