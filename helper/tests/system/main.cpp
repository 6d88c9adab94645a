// A system for the application's tests as separate processes, laid out as
// the driver update's two-process tests lay theirs out, and kept up until
// this program is ended:
//
//   helper-test-system FOLDER APPLICATION [LIBRARY...]
//
// Under FOLDER/root: the helper's systemd units, its program (signed as the
// helper) and the application's trust folder, as the package installs them;
// the installed driver, revision 5, where the helper installs it. Its socket
// is enabled (systemd's stand-in listens on it and starts the helper as root
// on the first connection). In FOLDER/app: APPLICATION signed as the
// application, with the LIBRARY files beside it, and in its resources the
// driver it ships, revision 7. Everything is signed by an authority made
// here, which the helper built for tests trusts while this program runs
// (one such system at a time). Run as root; the folders are readable by
// every user, so the application may run as another.
//
// Prints "ready" once the system is up, and runs until SIGTERM or SIGINT,
// when it stops the helper. Exit status 0; 1 when the system could not be
// laid out; 2 on bad usage.
#include "HelperFixture.h"
#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/CodeSigner.h"
#include "platform/servicemanagement/Launchd.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>

namespace fs = std::filesystem;
using namespace hushcaster;

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::cerr << "usage: helper-test-system FOLDER APPLICATION [LIBRARY...]\n";
        return 2;
    }
    if (::geteuid() != 0) {
        std::cerr << "helper-test-system: the helper installs as root\n";
        return 1;
    }
    sigset_t endSignals;
    sigemptyset(&endSignals);
    sigaddset(&endSignals, SIGTERM);
    sigaddset(&endSignals, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &endSignals, nullptr);

    const fs::path folder = fs::absolute(argv[1]);
    platform::testing::TestPKI pki;
    const int lock = hushcaster::testing::takeTestTrustFolder(pki);
    if (lock < 0) {
        std::cerr << "helper-test-system: the test trust folder could not be taken\n";
        return 1;
    }
    std::shared_ptr<platform::Launchd> systemd;
    try {
        const fs::path root = folder / "root", app = folder / "app";
        fs::create_directories(root);
        fs::create_directories(app);
        for (const auto& made : {folder, root, app})
            ::chmod(made.c_str(), 0755);
        hushcaster::testing::installHelperServiceUnder(root, HELPER_PROGRAM, pki);
        hushcaster::testing::writeShippedDriver(root / fs::path(std::string(DriverInstaller::installedDriverPath)).relative_path(), 5,
            pki);

        const fs::path executable = app / fs::path(argv[2]).filename();
        fs::copy_file(argv[2], executable);
        for (int i = 3; i < argc; ++i)
            fs::copy_file(argv[i], app / fs::path(argv[i]).filename());
        if (platform::signCode(executable, "zip.Vellik.Hushcaster", pki.leaf().get()))
            throw std::runtime_error("the application could not be signed");
        hushcaster::testing::writeShippedDriver(app / "resources/HushcasterMicrophone.driver", 7, pki);

        // The administrator enabled the helper's socket (systemctl enable --now).
        systemd = std::make_shared<platform::Launchd>(root / "run/hushcaster/system-domain");
        systemd->enableSystemService(root, std::string(DriverInstaller::machServiceName));
    } catch (const std::exception& e) {
        std::cerr << "helper-test-system: " << e.what() << "\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    int signal = 0;
    ::sigwait(&endSignals, &signal);
    systemd.reset();
    ::close(lock);
    return 0;
}
