// The driver update end to end on a Linux desktop with PipeWire: the
// application's flow (signed like the application, run as an unprivileged
// user) reaches the helper daemon as the system's service, started as root
// from the helper's own systemd units on the first connection to its
// socket; the helper installs the newer driver into the plug-in folder the
// audio server reads and restarts the installed audio server; the
// server comes back with the new driver and publishes "Hushcaster" again.
#include "HelperFixture.h"
#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"

#include "platform/audio/pipewire/AudioServerProcess.h"
#include "platform/security/CodeSigner.h"
#include "platform/servicemanagement/Launchd.h"
#include "platform/servicemanagement/SystemdUnits.h"
#include "PipeWireTestSupport.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace hushcaster::testing {
namespace {

using ::testing::Contains;

class DriverUpdateOnPipeWireTest : public SignedAppTest {
public:
    void SetUp() override
    {
        SignedAppTest::SetUp();
        if (setUpStopped())
            return;
        // The system under root_: the helper's units as the package installs
        // them, its program where they name it, the application's trust folder.
        ASSERT_FALSE(installHelperService(HELPER_PROGRAM).empty());

        // The application as the tests sign it, with the newer driver.
        program_ = installSignedApplication(APP_PROGRAM, APP_PROGRAM_LIBRARY);
        ASSERT_FALSE(HasFailure()) << "the application could not be signed";
        makeShippedDriver(resources() / "HushcasterMicrophone.driver", 7, pki_);
        // The installed driver: the same plug-in, an older revision.
        makeShippedDriver(installed(), 5, pki_);

        // The audio server, installed where the helper restarts it from (with
        // the plug-in host's library beside it), kept running as the
        // application keeps it.
        server_ = audioServer();
        fs::copy_file(AUDIO_SERVER_PROGRAM, server_);
        fs::copy_file(AUDIO_SERVER_LIBRARY, server_.parent_path() / fs::path(AUDIO_SERVER_LIBRARY).filename());
        keeper_ = std::make_unique<platform::AudioServerKeeper>(server_.string(),
            std::vector<std::string>{"--root", root_.string()});
        ASSERT_TRUE(platform::testing::waitUntil([] { return platform::testing::pipeWireNodeExists("Hushcaster"); }))
            << "the audio server did not publish the installed driver's device";
    }
    void TearDown() override
    {
        keeper_.reset();
        systemd_.reset();
        SignedAppTest::TearDown();
    }

    std::vector<std::string> serverPids() const
    {
        std::vector<std::string> pids;
        for (pid_t pid : platform::sessionProcessesNamed(server_.filename().string()))
            pids.push_back(std::to_string(pid));
        return pids;
    }

    // Runs the application's flow as nobody, reaching the helper as the
    // system's service; its output lines.
    std::vector<std::string> update()
    {
        std::vector<std::string> lines;
        std::istringstream split(runAsNobody(
            {program_.string(), "--root", root_.string(), resources().string(), "idle"}));
        for (std::string line; std::getline(split, line);)
            lines.push_back(line);
        return lines;
    }

    fs::path program_, server_;
    std::unique_ptr<platform::AudioServerKeeper> keeper_;
    std::shared_ptr<platform::Launchd> systemd_;
};

TEST_F(DriverUpdateOnPipeWireTest, TheHelperServiceInstallsTheNewerDriverAndTheAudioServerComesBackWithIt)
{
    // The administrator enabled the helper's socket (systemctl enable --now).
    systemd_ = enableHelperService();
    const auto before = serverPids();
    ASSERT_EQ(before.size(), 1u);

    const auto lines = update();
    EXPECT_THAT(lines, Contains("alert=Audio driver updated"));
    EXPECT_THAT(lines,
        Contains("log=CRIT DriverUpdater: driver updated (rev 7) via privileged helper; coreaudiod restarted"));
    EXPECT_THAT(lines, Contains("status=-"));
    EXPECT_EQ(driverRevision(installed()), 7);
    struct stat st {};
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u) << "installed by the root helper";

    // The restart ended the server; it came back, loaded the new driver and
    // published its device again.
    EXPECT_TRUE(platform::testing::waitUntil([&] {
        const auto now = serverPids();
        return now.size() == 1 && now != before && platform::testing::pipeWireNodeExists("Hushcaster");
    })) << "the audio server did not come back";
    EXPECT_EQ(keeper_->starts(), 2);
    for (const auto& line : lines)
        std::cout << "  " << line << "\n";
}

// Not enabled by the administrator: the application finds the installed
// service, asks for the approval the system needs, and installs nothing.
TEST_F(DriverUpdateOnPipeWireTest, AServiceTheAdministratorHasNotEnabledInstallsNothing)
{
    const auto lines = update();
    EXPECT_THAT(lines, Contains("alert=Allow Hushcaster to update its microphone driver"));
    EXPECT_EQ(driverRevision(installed()), 5);
    EXPECT_EQ(keeper_->starts(), 1);
}

} // namespace
} // namespace hushcaster::testing
