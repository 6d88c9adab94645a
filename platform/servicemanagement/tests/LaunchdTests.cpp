/*
 * Runs Launchd and LaunchDaemonService against a throwaway application bundle whose daemon is a
 * small shell script. The fixture writes the script and its property list, then opens a Launchd on
 * a domain folder beside the bundle. Tests register and approve the service, connect to the Unix
 * socket that appears in the domain folder, and poll for the process. The file the script writes
 * shows which arguments, umask and environment it was given.
 */
#include "platform/servicemanagement/Launchd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Everything lives under base_: the bundle, the domain folder with its sockets, and the script's
// "started" file. Removing base_ therefore cleans up the files of a test.
class LaunchdTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp fills in the X characters in place, so this must be a writable array and not a
        // string literal.
        char pattern[] = "/tmp/hcx-launchd-XXXXXX";
        base_ = ::mkdtemp(pattern);
        app_ = base_ / "Hushcaster.app";
        fs::create_directories(app_ / "Contents/Library/LaunchDaemons");
        fs::create_directories(app_ / "Contents/MacOS");
        const fs::path program = app_ / "Contents/MacOS/daemon";
        // Records how it was started, then idles.
        std::ofstream(program) << "#!/bin/sh\necho \"$@|$(umask)|$FOO\" > " << (base_ / "started").string()
                               << "\nexec sleep 30\n";
        ::chmod(program.c_str(), 0755);
        writeDefinition("MacOS/daemon");
        launchd_ = std::make_shared<Launchd>(base_ / "domain");
    }
    void TearDown() override
    {
        // Let go of the Launchd first, as its domain folder is among the files deleted next.
        launchd_.reset();
        fs::remove_all(base_);
    }
    void writeDefinition(const std::string& program)
    {
        // The program is given relative to the bundle, after "Contents/". The first of the
        // ProgramArguments stands for the program's own name and does not reach the script as an
        // argument.
        std::ofstream(app_ / "Contents/Library/LaunchDaemons/zip.Vellik.Test.plist", std::ios::trunc)
            << "<plist version=\"1.0\"><dict><key>Label</key><string>zip.Vellik.Test</string>"
               "<key>BundleProgram</key><string>Contents/"
            << program
            << "</string><key>MachServices</key><dict><key>zip.Vellik.Test</key><true/></dict>"
               "<key>ProgramArguments</key><array><string>ignored</string><string>--root</string><string>/x</string></array>"
               "</dict></plist>";
    }
    int connectToService()
    {
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // Copying one byte less than the size leaves the last byte of the zeroed address as
        // terminator.
        std::strncpy(address.sun_path, (base_ / "domain/zip.Vellik.Test").c_str(), sizeof address.sun_path - 1);
        // A failed connection marks the test as failed but does not stop it. The caller owns the
        // descriptor either way and closes it.
        EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        return s;
    }
    // Polls up to 500 times, 10 ms apart, so about five seconds before giving up. Passing a pid as
    // other skips that process, which may still be reported shortly after it was killed.
    std::optional<pid_t> waitForProcess(std::optional<pid_t> other = std::nullopt)
    {
        for (int i = 0; i < 500; ++i) {
            auto pid = launchd_->runningProcess("zip.Vellik.Test");
            if (pid && pid != other)
                return pid;
            std::this_thread::sleep_for(10ms);
        }
        return std::nullopt;
    }

    fs::path base_, app_;
    std::shared_ptr<Launchd> launchd_;
};

TEST_F(LaunchdTest, RegistrationWaitsForApproval)
{
    LaunchDaemonService service(launchd_, app_, "zip.Vellik.Test.plist");
    EXPECT_EQ(service.status(), SMAppServiceStatus::notRegistered);
    EXPECT_THROW(service.unregisterService(), SMAppServiceError);
    // The first registration throws and yet has an effect: the status moves from notRegistered to
    // requiresApproval.
    EXPECT_THROW(service.registerService(), SMAppServiceError);
    EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval);
    launchd_->approve("zip.Vellik.Test");
    EXPECT_EQ(service.status(), SMAppServiceStatus::enabled);
    // Registering a service that is already enabled is no error.
    EXPECT_NO_THROW(service.registerService());
    EXPECT_TRUE(fs::exists(base_ / "domain/zip.Vellik.Test"));
    service.unregisterService();
    EXPECT_EQ(service.status(), SMAppServiceStatus::notRegistered);
    EXPECT_FALSE(fs::exists(base_ / "domain/zip.Vellik.Test"));
    // Approval outlives the registration.
    EXPECT_NO_THROW(service.registerService());
    EXPECT_EQ(service.status(), SMAppServiceStatus::enabled);

    EXPECT_EQ(LaunchDaemonService(launchd_, app_, "missing.plist").status(), SMAppServiceStatus::notFound);
    EXPECT_THROW(LaunchDaemonService(launchd_, app_, "missing.plist").registerService(), SMAppServiceError);
    // This path leads back to the existing definition, but only a plain file name is accepted.
    EXPECT_EQ(LaunchDaemonService(launchd_, app_, "../LaunchDaemons/zip.Vellik.Test.plist").status(),
        SMAppServiceStatus::notFound);
}

TEST_F(LaunchdTest, DefinitionMustStayInsideTheBundle)
{
    // Contents/../../../bin/sh climbs from Contents to the bundle, to base_ and then to /tmp, so
    // it ends outside the bundle.
    writeDefinition("../../../bin/sh");
    LaunchDaemonService service(launchd_, app_, "zip.Vellik.Test.plist");
    EXPECT_EQ(service.status(), SMAppServiceStatus::notFound);
    EXPECT_THROW(service.registerService(), SMAppServiceError);
}

TEST_F(LaunchdTest, StartsOnFirstConnectionAndAgainAfterExit)
{
    // Approved ahead of time, so the registration on the next line does not throw.
    launchd_->approve("zip.Vellik.Test");
    LaunchDaemonService(launchd_, app_, "zip.Vellik.Test.plist").registerService();
    // Gives a job that starts too early the time to show up.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(launchd_->runningProcess("zip.Vellik.Test"), std::nullopt) << "nothing runs before a connection";

    const int first = connectToService();
    const auto pid = waitForProcess();
    ASSERT_TRUE(pid.has_value());
    // The job writes its line after creating the file: read until it is whole.
    std::string line;
    for (int i = 0; i < 500; ++i) {
        std::ifstream in(base_ / "started");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (const auto end = text.find('\n'); end != std::string::npos) {
            line = text.substr(0, end);
            break;
        }
        std::this_thread::sleep_for(10ms);
    }
    // The fields are the arguments joined by a blank, the umask, and $FOO, which is empty because
    // the job has no such variable.
    EXPECT_EQ(line, "--root /x|0022|") << "arguments, umask, clean environment";

    ::kill(*pid, SIGKILL);
    ::close(first);
    const int second = connectToService();
    // Passing the old pid makes this wait for a new process and not accept the one just killed.
    const auto again = waitForProcess(pid);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(*again, *pid);
    ::close(second);
}

} // namespace
} // namespace platform
