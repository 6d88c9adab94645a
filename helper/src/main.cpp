// HushcasterDriverHelper: the privileged daemon that installs the virtual
// microphone's driver. The service launcher starts it on the first connection
// to its service and hands it the listening socket as descriptor 3.
//
//   HushcasterDriverHelper [--root DIR]
//
// --root puts the system under DIR instead of "/"; only the launch-daemon
// definition passes it. Under that root, every place the helper acts on was
// fixed when it was built: its trust anchors, the folder it installs
// drivers from (the installed application's resources), the plug-in folder
// and the audio server it restarts.
#include "hushcaster/helper/ListenerDelegate.h"

#include "platform/foundation/Crypto.h"
#include "platform/xpc/XPCConnection.h"

#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

constexpr int kListeningSocket = 3;

#ifdef HUSHCASTER_TEST_CHECKPOINTS
// The build for two-process tests stops at each checkpoint of an install
// while the test acts: when <root>/.checkpoints is a folder, it creates
// "<point>.reached" there and waits (20 s at most) for "<point>.go".
void waitAtCheckpoint(const std::filesystem::path& root, const char* point)
{
    const std::filesystem::path folder = root / ".checkpoints";
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        return;
    std::FILE* reached = std::fopen((folder / (std::string(point) + ".reached")).c_str(), "w");
    if (reached)
        std::fclose(reached);
    const std::filesystem::path go = folder / (std::string(point) + ".go");
    for (int i = 0; i < 4000 && !std::filesystem::exists(go, ec); ++i)
        ::usleep(5000);
}
#endif

// Started by systemd, which keeps no record of the programs it starts: the
// helper records itself in its socket's folder, so that a client that may
// not look into a root process can still check which program it runs. Only
// root writes there (a client trusts no record that others could write).
// Records of helpers that ended without removing theirs (killed, crashed)
// are removed first. Nothing when the helper cannot record itself.
std::optional<platform::XPCServiceDomain> recordOwnProcess(int listeningSocket, const std::filesystem::path& program)
{
    sockaddr_un address{};
    socklen_t length = sizeof address;
    if (::geteuid() != 0 || ::getsockname(listeningSocket, reinterpret_cast<sockaddr*>(&address), &length) != 0
        || address.sun_family != AF_UNIX || address.sun_path[0] != '/')
        return std::nullopt;
    const std::filesystem::path socket(
        std::string(address.sun_path, ::strnlen(address.sun_path, sizeof address.sun_path)));
    const auto started = platform::processStartTime(::getpid());
    if (program.empty() || !started)
        return std::nullopt;
    const platform::XPCServiceDomain domain{socket.parent_path(), 0, nullptr};
    platform::removeStaleProcessRecords(domain);
    if (platform::writeProcessRecord(domain, ::getpid(), {program, *started}))
        return std::nullopt;
    return domain;
}

// The program file this process runs, as it was when the process started.
struct RunningProgram {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;

    static RunningProgram own()
    {
        RunningProgram program;
        std::error_code ec;
        struct stat running {};
        const auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (ec || ::stat("/proc/self/exe", &running) != 0)
            return program;
        return {path, running.st_dev, running.st_ino};
    }

    // An upgrade put another program in its place: a complete one (an
    // executable regular file, as a package manager or an install leaves
    // it), so that the service's next start runs it.
    bool replaced() const
    {
        struct stat now {};
        return !path.empty() && ::stat(path.c_str(), &now) == 0 && S_ISREG(now.st_mode) && (now.st_mode & S_IXUSR)
            && (now.st_dev != device || now.st_ino != inode);
    }
};

} // namespace

int main(int argc, char** argv)
{
    // A client that hangs up mid-reply must cost the helper a failed write,
    // never its life.
    ::signal(SIGPIPE, SIG_IGN);
    // Asked to stop (systemctl stop, the launcher), the helper ends on its
    // own terms: it takes its process record with it. Every thread inherits
    // the mask; one waits for the signals.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    const RunningProgram program = RunningProgram::own();
    auto environment = std::make_shared<hushcaster::InstallerEnvironment>();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--root") == 0 && i + 1 < argc && argv[i + 1][0] == '/'
            && std::filesystem::path(argv[i + 1]).lexically_normal() == argv[i + 1]) {
            environment->location.root = argv[++i];
        } else {
            std::fprintf(stderr, "usage: HushcasterDriverHelper [--root DIR]\n");
            return 2;
        }
    }
    const auto underRoot = [&](const char* absolute) {
        return environment->location.root / std::filesystem::path(absolute).relative_path();
    };
    environment->location.driverSourceFolder = underRoot(HUSHCASTER_DRIVER_SOURCE_DIR).lexically_normal();
    environment->files = std::make_shared<hushcaster::SystemFileOperations>();
    // Without its anchors the helper still answers, and every check fails.
    environment->verifier
        = std::make_shared<platform::CodeVerifier>(platform::TrustStore::load(underRoot(HUSHCASTER_TRUST_DIR)));
    // The audio server of this system, hushcaster-audio-server, as installed:
    // ended, it is started again by its user's service manager or by the
    // application, and loads the driver just installed.
    environment->restarter = std::make_shared<hushcaster::InstalledAudioServerRestarter>(
        underRoot(HUSHCASTER_AUDIO_SERVER_PROGRAM).lexically_normal());
#ifdef HUSHCASTER_HELPER_INSTALL_INTERVAL_MS
    environment->minimumInstallInterval = std::chrono::milliseconds(HUSHCASTER_HELPER_INSTALL_INTERVAL_MS);
#endif
    environment->info = hushcaster::helperInfoDictionary();
#ifdef HUSHCASTER_TEST_EARLIER_BUILD_NUMBER
    // The upgrade tests' helper of an earlier release.
    environment->info["CFBundleVersion"] = std::string(HUSHCASTER_TEST_EARLIER_BUILD_NUMBER);
#endif
    environment->makeUUID = platform::randomUUIDString;
#ifdef HUSHCASTER_TEST_CHECKPOINTS
    environment->checkpoint = [root = environment->location.root](const char* point) { waitAtCheckpoint(root, point); };
#endif

    static hushcaster::ListenerDelegate delegate(environment);
    platform::XPCListenerLimits limits;
#ifdef HUSHCASTER_HELPER_AUTHENTICATION_TIMEOUT_MS
    limits.authenticationTimeout = std::chrono::milliseconds(HUSHCASTER_HELPER_AUTHENTICATION_TIMEOUT_MS);
#endif
    static auto listener = platform::XPCListener::adopt(kListeningSocket, environment->verifier, limits);
    if (!listener) {
        std::fprintf(stderr, "HushcasterDriverHelper: no listening socket handed over\n");
        return 1;
    }
    const auto record = recordOwnProcess(kListeningSocket, program.path);
    listener->setDelegate([](const std::shared_ptr<platform::XPCConnection>& connection) {
        return delegate.shouldAcceptNewConnection(connection);
    });
    // After an upgrade the helper still running is the previous build: it
    // serves no new client, finishes what it serves and ends, and the
    // service's next start (on the waiting connection) runs the new build.
    listener->setHandOverCheck([&program] { return program.replaced(); });
    listener->resume();
    std::thread([&stopSignals] {
        int signal = 0;
        ::sigwait(&stopSignals, &signal);
        listener->invalidate();
    }).detach();
    listener->waitUntilEnded();
    if (record)
        platform::removeProcessRecord(*record, ::getpid());
    std::fflush(stderr);
    // Connections still open belong to threads that are not joined: end here,
    // without running static destructors under them.
    ::_exit(0);
}
