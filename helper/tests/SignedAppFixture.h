#pragma once

// An application bundle in a temporary tree holding the signed helper daemon
// and its launch-daemon definition, registered with the stand-in launcher and
// approved. The tree is a folder of its own below a root-owned one
// (HUSHCASTER_TEST_SYSTEMS_DIR), and the helper's root (root_) lies in it:
// its trust folder, the folder it installs drivers from and the audio server
// it restarts are this test's own, so tests running at once never meet. The
// helper installs as root: without root the test is skipped.

#include "platform/security/TestPKI.h"
#include "platform/servicemanagement/Launchd.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace hushcaster::testing {

class SignedAppTest : public ::testing::Test {
public:
    static constexpr const char* kLabel = "zip.Vellik.HushcasterDriverHelper";

    void SetUp() override;
    void TearDown() override;
    // Whether SetUp skipped or failed, so a derived SetUp stops too.
    bool setUpStopped() const { return IsSkipped() || HasFatalFailure(); }
    // Copies program, with the shared library it loads beside it, into the
    // bundle as the application's executable, signed as the application.
    std::filesystem::path installSignedApplication(const std::filesystem::path& program,
        const std::filesystem::path& library);
    std::filesystem::path installed() const
    {
        return root_ / "Library/Audio/Plug-Ins/HAL/HushcasterMicrophone.driver";
    }
    // The only folder the helper installs drivers from (the installed
    // application's resources) and the audio server it restarts, under root_.
    std::filesystem::path resources() const;
    std::filesystem::path audioServer() const;

    // The helper as its package installs it on a Linux system under root_:
    // its systemd units (prefix /usr), program (signed as the helper) where
    // they name it, and the application's trust folder. Returns the
    // program's path.
    std::filesystem::path installHelperService(const std::filesystem::path& program);
    // An upgrade of the package: program (signed) takes the installed
    // program's name complete, as a package manager puts it in place.
    void upgradeHelperService(const std::filesystem::path& program);
    // systemd once the administrator has enabled the helper's socket
    // (systemctl enable --now); its folder of sockets.
    std::shared_ptr<platform::Launchd> enableHelperService();
    std::filesystem::path serviceDomain() const { return root_ / "run/hushcaster/system-domain"; }
    // The record the helper service keeps of its process there.
    std::filesystem::path processRecord(pid_t pid) const
    {
        return serviceDomain() / ".processes" / std::to_string(pid);
    }
    // The helper service's process once it has recorded itself (20 s at most).
    std::optional<pid_t> recordedHelper(const platform::Launchd& systemd) const;

    platform::testing::TestPKI pki_;
    // The temporary tree, the application bundle in it, the helper's root and
    // the signed helper program inside the bundle.
    std::filesystem::path base_, app_, root_, helper_;
    // The trust folder of the helper and of the programs run as nobody,
    // inside the temporary tree: the build's own may lie where nobody can
    // look (a root's home).
    std::filesystem::path clientTrust_;
    std::shared_ptr<platform::Launchd> launchd_;
};

// The same pieces outside a test, for a program that lays out a system for
// the application's tests (helper-test-system):
// a new folder of root's (0755) below HUSHCASTER_TEST_SYSTEMS_DIR, which it
// makes root's and writable by nobody else; throws std::runtime_error when
// it cannot.
std::filesystem::path makeTestSystemFolder();
// installHelperService for a system under root (with its trust folder);
// throws std::runtime_error when it cannot.
std::filesystem::path installHelperServiceUnder(const std::filesystem::path& root, const std::filesystem::path& program,
    platform::testing::TestPKI& pki);

// In a forked child: drops to nobody, with no groups (only calls a forked
// child of a threaded process may make); false when it cannot.
bool becomeNobody();
// All a descriptor gives until its writers close it; closed then.
std::string readToEnd(int fd);

// Runs a program (words[0], with the rest as its arguments) as nobody, with
// no groups and an empty environment, as the application runs beside the
// root helper: it cannot look into the helper's process, and the helper sees
// a client of another user. The build tree is out of its sight. Returns its standard output without the last
// newline, or "exit STATUS" when it did not exit with 0. environment: the
// program's whole environment ("NAME=value" each).
std::string runAsNobody(std::vector<std::string> words, std::vector<std::string> environment = {});

} // namespace hushcaster::testing
