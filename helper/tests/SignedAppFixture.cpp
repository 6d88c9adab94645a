#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/CodeSigner.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace hushcaster::testing {

namespace fs = std::filesystem;

void SignedAppTest::SetUp()
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper installs as root";
    const std::string lockPath = std::string(HUSHCASTER_TEST_TRUST_DIR) + ".lock";
    lockFd_ = ::open(lockPath.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
    ASSERT_GE(lockFd_, 0);
    ASSERT_EQ(::flock(lockFd_, LOCK_EX), 0);
    pki_.writeTrustFolder(HUSHCASTER_TEST_TRUST_DIR);

    char pattern[] = "/tmp/hcx-signed-app-XXXXXX";
    base_ = ::mkdtemp(pattern);
    ::chmod(base_.c_str(), 0755);
    app_ = base_ / "Hushcaster.app";
    root_ = base_ / "root";
    fs::create_directories(root_);
    for (const char* dir : {"Contents/Library/LaunchServices", "Contents/Library/LaunchDaemons", "Contents/MacOS",
             "Contents/Resources"})
        fs::create_directories(app_ / dir);

    helper_ = app_ / "Contents/Library/LaunchServices/HushcasterDriverHelper";
    fs::copy_file(HELPER_PROGRAM, helper_);
    ASSERT_FALSE(platform::signCode(helper_, DriverInstaller::machServiceName, pki_.leaf().get()));

    std::ofstream(app_ / "Contents/Library/LaunchDaemons" / std::string(DriverInstaller::daemonPlistName))
        << "<plist version=\"1.0\"><dict><key>Label</key><string>" << kLabel
        << "</string><key>BundleProgram</key><string>Contents/Library/LaunchServices/HushcasterDriverHelper</string>"
           "<key>MachServices</key><dict><key>"
        << DriverInstaller::machServiceName
        << "</key><true/></dict><key>ProgramArguments</key><array><string>HushcasterDriverHelper</string>"
           "<string>--root</string><string>"
        << root_.string() << "</string></array></dict></plist>";

    launchd_ = std::make_shared<platform::Launchd>(base_ / "system-domain");
    platform::LaunchDaemonService service(launchd_, app_, std::string(DriverInstaller::daemonPlistName));
    EXPECT_THROW(service.registerService(), platform::SMAppServiceError);
    EXPECT_EQ(service.status(), platform::SMAppServiceStatus::requiresApproval);
    launchd_->approve(kLabel);
    ASSERT_NO_THROW(service.registerService());
    ASSERT_EQ(service.status(), platform::SMAppServiceStatus::enabled);
}

void SignedAppTest::TearDown()
{
    launchd_.reset();
    if (!base_.empty())
        fs::remove_all(base_);
    if (lockFd_ >= 0)
        ::close(lockFd_);
}

} // namespace hushcaster::testing
