/*
 * Tests the unit reader and SystemdDaemonService on a made-up file system below a temporary root.
 * The fixture writes unit files into one of the searched folders and can bind a real listening
 * socket under the same root. The status can thus be led from notFound through requiresApproval to
 * enabled and back by changing only files, owners and modes. The enabled part needs root, because
 * the socket must belong to uid 0.
 */
#include "platform/servicemanagement/SystemdUnits.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Names the unit files as well as the socket file that listen() creates. It must equal the last
// part of the path in kSocketUnit, or status() would look for another socket.
constexpr const char* kName = "zip.Vellik.HushcasterDriverHelper";

class SystemdUnitsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hcx-systemd-XXXXXX";
        root_ = ::mkdtemp(pattern);
        // The third folder in the reader's search order; the two before it do not exist under this
        // root, so they are passed over.
        units_ = root_ / "lib/systemd/system";
        fs::create_directories(units_);
    }
    void TearDown() override
    {
        // The descriptors are kept until here so that the sockets go on listening for the whole
        // test.
        for (int fd : sockets_)
            ::close(fd);
        fs::remove_all(root_);
    }
    void writeUnits(const std::string& socket, const std::string& service)
    {
        // Each temporary stream closes at the end of its statement, so both files are complete
        // before they are read. Existing ones are overwritten, which lets a loop reuse the same
        // names.
        std::ofstream(units_ / (std::string(kName) + ".socket")) << socket;
        std::ofstream(units_ / (std::string(kName) + ".service")) << service;
    }
    // A listening socket at the path under root, in a folder of the given mode.
    void listen(const std::string& folder, mode_t mode)
    {
        // The umask would strip write bits from a folder created here, so chmod sets the exact
        // mode afterwards.
        fs::create_directories(root_ / folder);
        ::chmod((root_ / folder).c_str(), mode);
        const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (root_ / folder / kName).string();
        // copy() adds no terminator; the zeroed address supplies it.
        path.copy(address.sun_path, sizeof address.sun_path - 1);
        // Binding creates the socket file, owned by the user running the test. A failed assertion
        // leaves only this helper, not the calling test.
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(fd, 4), 0);
        sockets_.push_back(fd);
    }

    fs::path root_, units_;
    std::vector<int> sockets_;
};

// The comment line and the blanks around the equals sign are deliberate: the reader has to skip
// the one and trim the others.
const std::string kSocketUnit = "[Unit]\nDescription=x\n\n[Socket]\n# a comment\nListenSequentialPacket = "
                                "/run/hcx/domain/zip.Vellik.HushcasterDriverHelper\nSocketMode=0666\n";
const std::string kServiceUnit = "[Service]\nExecStart=/usr/libexec/hcx/helper --flag\nUser=root\n";

TEST_F(SystemdUnitsTest, TheUnitsGiveTheSocketAndTheProgram)
{
    writeUnits(kSocketUnit, kServiceUnit);
    std::string error;
    const auto service = readSystemdSocketService(root_, kName, error);
    ASSERT_TRUE(service) << error;
    EXPECT_EQ(service->socketPath, "/run/hcx/domain/zip.Vellik.HushcasterDriverHelper");
    EXPECT_EQ(service->execStart, (std::vector<std::string>{"/usr/libexec/hcx/helper", "--flag"}));
}

TEST_F(SystemdUnitsTest, UnitsWithoutAnAbsoluteSocketOrProgramAreRefused)
{
    // In order: another key, the right key in the wrong section, a relative socket path, a
    // relative program, and ExecStart outside [Service]. Each case spoils one unit and leaves the
    // other valid.
    const struct {
        std::string socket, service;
    } cases[] = {
        {"[Socket]\nListenStream=/run/hcx/domain/x\n", kServiceUnit},
        {"[Service]\nListenSequentialPacket=/run/hcx/domain/x\n", kServiceUnit},
        {"[Socket]\nListenSequentialPacket=run/hcx/domain/x\n", kServiceUnit},
        {kSocketUnit, "[Service]\nExecStart=helper\n"},
        {kSocketUnit, "[Unit]\nExecStart=/usr/libexec/hcx/helper\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.socket + " / " + c.service);
        writeUnits(c.socket, c.service);
        std::string error;
        EXPECT_FALSE(readSystemdSocketService(root_, kName, error));
        EXPECT_FALSE(error.empty());
        // The service reports the same refusal as notFound, without the reason.
        EXPECT_EQ(SystemdDaemonService(root_, kName).status(), SMAppServiceStatus::notFound);
    }
}

TEST_F(SystemdUnitsTest, TheServiceIsEnabledOnlyWhileRootsSocketListensInRootsFolder)
{
    SystemdDaemonService service(root_, kName);
    EXPECT_EQ(service.status(), SMAppServiceStatus::notFound);
    EXPECT_NO_THROW(service.unregisterService()) << "nothing installed: nothing to remove";
    EXPECT_THROW(service.registerService(), SMAppServiceError);

    writeUnits(kSocketUnit, kServiceUnit);
    // The units are readable now, but no socket exists under root_.
    EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval) << "installed, not enabled";
    try {
        service.registerService();
        ADD_FAILURE() << "an application cannot enable a system service";
    } catch (const SMAppServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("systemctl enable --now zip.Vellik.HushcasterDriverHelper.socket"),
            std::string::npos)
            << e.what();
    }

    // Sockets made by listen() belong to whoever runs the test, so without root the status could
    // not become enabled.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the service's socket belongs to root";
    // Anyone may write the folder: a socket there is nobody's service.
    listen("run/hcx/domain", 01777);
    // The socket is root's and listening; the folder's write bit for others alone holds the status
    // back. Mode 0755 on the same folder then turns it to enabled.
    EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval);
    ::chmod((root_ / "run/hcx/domain").c_str(), 0755);
    EXPECT_EQ(service.status(), SMAppServiceStatus::enabled);
    EXPECT_NO_THROW(service.registerService());
    EXPECT_THROW(service.unregisterService(), SMAppServiceError) << "stopping it is the administrator's";
    // A user's socket in its place is no service of the system.
    ASSERT_EQ(::lchown((root_ / "run/hcx/domain" / kName).c_str(), 65534, 65534), 0);
    // The folder is still in order, so the socket's changed owner alone takes the status back.
    EXPECT_EQ(service.status(), SMAppServiceStatus::requiresApproval);
}

} // namespace
} // namespace platform
