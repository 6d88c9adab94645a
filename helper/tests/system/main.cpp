// A system for the application's tests as separate processes, laid out as
// the driver update's two-process tests lay theirs out, and kept up until
// this program is ended:
//
//   helper-test-system FOLDER APPLICATION [LIBRARY...]
//
// The system lies in a new folder of root's below the tests' root-owned one
// (as every folder above what the helper installs from must), which FOLDER
// is made a link to, and which goes when this program ends. Under its root:
// the helper's systemd units, its program (signed as the helper) and the
// trust folder, as the package installs them; the installed driver,
// revision 5, where the helper installs it; APPLICATION signed as the
// application, installed in the product's bin folder with the LIBRARY files
// beside it, and in the installed application's resources the driver it
// ships, revision 7. Its socket is enabled (systemd's stand-in listens on it
// and starts the helper as root on the first connection). Everything is
// signed by an authority made here. Run as root; the folders are readable
// by every user, so the application may run as another.
//
// Prints "root=DIR", "application=PATH", "resources=DIR" and
// "audio-server=PATH" (where the helper restarts the audio server from;
// nothing is there until the caller puts it), then "ready" once the system
// is up, and runs until SIGTERM or SIGINT, when it stops the helper. Exit
// status 0; 1 when the system could not be laid out; 2 on bad usage.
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

    const fs::path link = fs::absolute(argv[1]);
    platform::testing::TestPKI pki;
    std::shared_ptr<platform::Launchd> systemd;
    fs::path folder;
    const auto underRoot = [](const fs::path& root, const char* absolute) {
        return root / fs::path(absolute).relative_path();
    };
    try {
        folder = hushcaster::testing::makeTestSystemFolder();
        fs::create_symlink(folder, link);
        const fs::path root = folder / "root";
        const fs::path resources = underRoot(root, HUSHCASTER_DRIVER_SOURCE_DIR);
        const fs::path server = underRoot(root, HUSHCASTER_AUDIO_SERVER_PROGRAM);
        fs::create_directories(resources);
        fs::create_directories(server.parent_path());
        hushcaster::testing::installHelperServiceUnder(root, HELPER_PROGRAM, pki);
        hushcaster::testing::writeShippedDriver(underRoot(root, DriverInstaller::installedDriverPath.data()), 5, pki);

        const fs::path executable = server.parent_path() / fs::path(argv[2]).filename();
        fs::copy_file(argv[2], executable);
        for (int i = 3; i < argc; ++i)
            fs::copy_file(argv[i], executable.parent_path() / fs::path(argv[i]).filename());
        if (platform::signCode(executable, "zip.Vellik.Hushcaster", pki.leaf().get()))
            throw std::runtime_error("the application could not be signed");
        hushcaster::testing::writeShippedDriver(resources / "HushcasterMicrophone.driver", 7, pki);

        // The administrator enabled the helper's socket (systemctl enable --now).
        systemd = std::make_shared<platform::Launchd>(root / "run/hushcaster/system-domain");
        systemd->enableSystemService(root, std::string(DriverInstaller::machServiceName));
        std::cout << "root=" << root.string() << "\napplication=" << executable.string()
                  << "\nresources=" << resources.string() << "\naudio-server=" << server.string() << "\n";
    } catch (const std::exception& e) {
        std::cerr << "helper-test-system: " << e.what() << "\n";
        if (!folder.empty())
            fs::remove_all(folder);
        return 1;
    }
    std::cout << "ready" << std::endl;
    int signal = 0;
    ::sigwait(&endSignals, &signal);
    systemd.reset();
    fs::remove_all(folder);
    return 0;
}
