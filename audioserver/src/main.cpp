// hushcaster-audio-server: the audio server of a Linux desktop with
// PipeWire. It loads every driver bundle in the plug-in folder and publishes
// their devices on PipeWire ("Hushcaster": a virtual source that call
// applications record, and the sink the application plays into).
//
//   hushcaster-audio-server [--root DIR | --plug-ins DIR]
//
// The plug-in folder is the one the driver helper installs into
// (/Library/Audio/Plug-Ins/HAL under DIR with --root, "/" otherwise), or
// DIR itself with --plug-ins. It runs until it is ended (SIGTERM, SIGINT);
// the user's service manager or the application starts it again, which is
// how a restart after a driver update reaches it. Without PipeWire it waits
// for it; when PipeWire goes away it unloads its drivers and, once PipeWire
// is back, loads and publishes them anew (as a restart would).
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
#include <utility>

namespace {

// "[2026-12-14T23:45:07.123Z]": the time in UTC as the application's log
// lines begin.
std::string utcStamp()
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    gmtime_r(&now.tv_sec, &utc);
    char text[40];
    const std::size_t n = std::strftime(text, sizeof text, "[%Y-%m-%dT%H:%M:%S", &utc);
    std::snprintf(text + n, sizeof text - n, ".%03ldZ]", now.tv_nsec / 1'000'000);
    return text;
}

} // namespace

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
    // PipeWire gone: raised by the connection's thread (and blocked there,
    // as everywhere), taken here.
    sigset_t wakeSignals = endSignals;
    sigaddset(&wakeSignals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &wakeSignals, nullptr);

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

    const auto runtimeFolder = [] {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        return std::string(runtime ? runtime : "unset");
    };
    bool waitingSaid = false;
    while (true) {
        std::string error;
        auto connection = platform::PipeWireConnection::daemonReachable()
            ? platform::PipeWireConnection::connect("hushcaster-audio-server", error)
            : nullptr;
        if (!connection) {
            if (!waitingSaid)
                std::cerr << "hushcaster-audio-server: no PipeWire answers"
                          << (error.empty() ? std::string() : " (" + error + ")") << "; XDG_RUNTIME_DIR is "
                          << runtimeFolder() << "; waiting for it" << std::endl;
            waitingSaid = true;
            // Looked for again every second: a plain connect to its socket.
            const timespec second{1, 0};
            if (sigtimedwait(&endSignals, nullptr, &second) > 0)
                return 0;
            continue;
        }
        waitingSaid = false;
        connection->setDisconnectHandler([] { ::kill(::getpid(), SIGUSR1); });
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

        // Nothing to do until a signal ends the server or PipeWire goes,
        // but every 30 s, while the device's streams run, a line of their
        // cycles that took half a period or more (and how many of those
        // were the server's own work): a long run of the device's node on
        // PipeWire is otherwise not told the machine's from the server's.
        auto counted = server.streamCycles();
        const timespec window{30, 0};
        while (connection->connected()) {
            const int signal = sigtimedwait(&wakeSignals, nullptr, &window);
            if (signal > 0 && signal != SIGUSR1)
                return 0;
            if (signal < 0 && errno == EAGAIN) {
                auto now = server.streamCycles();
                if (const std::string line = hushcaster::PlugInAudioServer::slowCyclesSince(now, counted);
                    !line.empty())
                    std::cout << utcStamp() << " hushcaster-audio-server: slow cycles in 30 s: " << line << std::endl;
                counted = std::move(now);
            }
        }
        std::cerr << "hushcaster-audio-server: PipeWire went away; publishing again once it is back" << std::endl;
    }
}
