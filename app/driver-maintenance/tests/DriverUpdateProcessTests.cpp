// The driver update end to end: the application's flow in a program signed
// like the application and run as an unprivileged user, the real helper
// daemon started on demand by the stand-in launcher, both signed at test time.
#include "HelperFixture.h"
#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/CodeSigner.h"
#include "platform/servicemanagement/Launchd.h"
#include "platform/xpc/XPCConnection.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace hushcaster::testing {
namespace {

using platform::testing::TestPKI;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

class DriverUpdateProcessTest : public SignedAppTest {
public:
    void SetUp() override
    {
        SignedAppTest::SetUp();
        if (setUpStopped())
            return;
        program_ = installSignedApplication(APP_PROGRAM, APP_PROGRAM_LIBRARY);
        ASSERT_FALSE(HasFailure()) << "the application could not be signed";
        // The shipped driver: the real plug-in bundle at revision 7, signed.
        makeShippedDriver(resources() / "HushcasterMicrophone.driver", 7, pki_);
        // The outdated installed driver.
        writeDriver(installed(), {.revision = "<integer>5</integer>", .marker = "v5"}, pki_);
    }

    // Runs the application's flow as nobody; its output lines, or the exit status.
    std::vector<std::string> update(const std::string& mode)
    {
        return update({(base_ / "system-domain").string(), clientTrust_.string(), resources().string(),
            installed().string(), mode});
    }
    std::vector<std::string> update(std::vector<std::string> arguments)
    {
        std::vector<std::string> words{program_.string()};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<std::string> lines;
        std::istringstream split(runAsNobody(std::move(words)));
        for (std::string line; std::getline(split, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path program_;
};

const std::string kAvailable = "Driver update available. Close apps using Hushcaster; the update waits until the "
                               "microphone is idle.";
const std::string kNotLoaded = "The new audio driver is installed but not loaded yet. Use Restart virtual mic in the "
                               "Audio settings.";
const std::string kAttempt = "log=CRIT DriverUpdater: installed driver rev 5 < bundled rev 7 — attempting privileged "
                             "update (interactive=true)";
// What the flow shows when the driver is installed and no audio server runs.
const std::vector<std::string> kInstalledNotLoaded = {"status=" + kNotLoaded,
    "alert=Install the microphone driver update now?", "alert=Audio driver installed but not loaded", kAttempt,
    "log=ERROR DriverUpdater: driver installed (rev 7) via privileged helper but not loaded: installed but "
    "coreaudiod restart returned non-zero",
    "note=" + kNotLoaded};

// No audio server runs during the tests, so the helper's restart finds
// nothing to restart: the new driver is in place but not loaded, and the
// application says so and offers to restart the virtual mic rather than
// saying the driver is active.
TEST_F(DriverUpdateProcessTest, AnOutdatedDriverIsReplacedWhileTheVirtualMicrophoneIsIdle)
{
    EXPECT_THAT(update("idle"), ElementsAreArray(kInstalledNotLoaded));
    EXPECT_EQ(driverRevision(installed()), 7);
    EXPECT_NE(driverMarker(installed()), "v5");
    struct stat st {};
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "installed by the root helper";
    EXPECT_TRUE(launchd_->runningProcess(kLabel).has_value()) << "started on demand";
}

TEST_F(DriverUpdateProcessTest, NothingIsInstalledWhileACallApplicationRecordsFromTheVirtualMicrophone)
{
    EXPECT_THAT(update("call"), ElementsAre("status=" + kAvailable, "note=" + kAvailable));
    EXPECT_EQ(driverRevision(installed()), 5);
    EXPECT_EQ(driverMarker(installed()), "v5");
    EXPECT_EQ(launchd_->runningProcess(kLabel), std::nullopt) << "the helper was never asked";
}

TEST_F(DriverUpdateProcessTest, TheUpdateWaitsForTheCallToEnd)
{
    const auto lines = update("call-ends");
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3], kAttempt);
    EXPECT_EQ(driverRevision(installed()), 7);
}

// A package upgrade leaves the earlier release's helper running as the
// system's service: the flow still reaches the new helper (the earlier one
// hands the connection over to the service's next start, which runs the new
// program), and installs.
TEST_F(DriverUpdateProcessTest, AHelperLeftRunningByAnUpgradeHandsOverToTheNewOne)
{
    ASSERT_FALSE(installHelperService(EARLIER_HELPER_PROGRAM).empty());
    const auto systemd = enableHelperService();
    // The earlier helper starts on a first connection and records itself.
    {
        auto poke = platform::XPCConnection::toService({serviceDomain(), 0, nullptr},
            std::string(DriverInstaller::machServiceName), 0);
        poke->resume();
        poke->invalidate();
    }
    const auto earlier = recordedHelper(*systemd);
    ASSERT_TRUE(earlier) << "the earlier helper did not start";

    upgradeHelperService(HELPER_PROGRAM);
    const auto lines = update({"--root", root_.string(), resources().string(), "idle"});
    EXPECT_THAT(lines, ElementsAreArray(kInstalledNotLoaded));
    EXPECT_EQ(driverRevision(installed()), 7);
    const auto now = systemd->runningProcess(kLabel);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, *earlier) << "the new helper served the update";
    EXPECT_FALSE(fs::exists(processRecord(*earlier))) << "the earlier helper took its process record with it";
}

} // namespace
} // namespace hushcaster::testing
