/*
 * Builds a throwaway system folder for each test and puts a signed application, its helper and a
 * trust folder in it, all signed from one test PKI. SetUp lays out the bundle and takes the daemon
 * through registration and approval, so a test body starts with an enabled service. The same
 * helper can also be installed as a systemd service under root_, and it must be installed before
 * it can be upgraded, because the upgrade finds the program through the installed units. The
 * functions at the end run a program as an unprivileged user and capture its output. Making the
 * folder and changing user both need root.
 */
#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/CodeManifest.h"
#include "platform/security/CodeSigner.h"
#include "platform/servicemanagement/SystemdUnits.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>

namespace hushcaster::testing {

namespace fs = std::filesystem;

// Throws unless the base folder is a real directory owned by root and closed to writes by group
// and others. The mkdir result is ignored because the folder may be left from an earlier run; the
// lstat check decides either way, and lstat also refuses a symbolic link.
fs::path makeTestSystemFolder()
{
    const fs::path base = HUSHCASTER_TEST_SYSTEMS_DIR;
    ::mkdir(base.c_str(), 0755);
    struct stat st {};
    if (::lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0
        || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error(base.string() + " is not a folder of root's that nobody else may write");
    // mkdtemp rewrites the X characters in place, so pattern holds the real path afterwards. It
    // creates the folder with mode 0700, and the chmod opens it so that processes of other users
    // can reach what is inside.
    std::string pattern = (base / "system-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no folder could be made in " + base.string());
    ::chmod(pattern.c_str(), 0755);
    return pattern;
}

// Fills in the unit templates, then reads them back through readSystemdSocketService, so the
// program lands where the unit's own start command points. Throws on failure, and copy_file also
// throws if a program is already installed there.
fs::path installHelperServiceUnder(const fs::path& root, const fs::path& program, platform::testing::TestPKI& pki)
{
    const std::string name(DriverInstaller::machServiceName);
    fs::create_directories(root / "lib/systemd/system");
    for (const char* unit : {".socket", ".service"}) {
        std::ifstream in(fs::path(HELPER_UNITS) / (name + unit));
        std::string text((std::istreambuf_iterator<char>(in)), {});
        // Ends because the replacement text does not contain the placeholder.
        for (std::size_t at; (at = text.find("@HUSHCASTER_PREFIX@")) != std::string::npos;)
            text.replace(at, std::strlen("@HUSHCASTER_PREFIX@"), "/usr");
        // The temporary stream closes at the end of this statement, so the unit is written out
        // before it is read back below.
        std::ofstream(root / "lib/systemd/system" / (name + unit)) << text;
    }
    std::string error;
    const auto units = platform::readSystemdSocketService(root, name, error);
    if (!units)
        throw std::runtime_error(error);
    // relative_path drops the leading slash. Joining an absolute path would discard root:
    // "/t/root" / "/usr/x" is "/usr/x", but with "usr/x" it is "/t/root/usr/x".
    const fs::path installed = root / fs::path(units->execStart.front()).relative_path();
    fs::create_directories(installed.parent_path());
    fs::copy_file(program, installed);
    // signCode returns an error value, so true means that signing failed.
    if (platform::signCode(installed, name, pki.leaf().get()))
        throw std::runtime_error("the helper " + installed.string() + " could not be signed");
    pki.writeTrustFolder(root / fs::path(HUSHCASTER_TRUST_DIR).relative_path());
    return installed;
}

void SignedAppTest::SetUp()
{
    // A skip returns before base_ is set, which TearDown allows for.
    if (::geteuid() != 0)
        GTEST_SKIP() << "the helper installs as root";
    try {
        base_ = makeTestSystemFolder();
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
    app_ = base_ / "Hushcaster.app";
    root_ = base_ / "root";
    clientTrust_ = root_ / fs::path(HUSHCASTER_TRUST_DIR).relative_path();
    pki_.writeTrustFolder(clientTrust_);
    fs::create_directories(resources());
    fs::create_directories(audioServer().parent_path());
    for (const char* dir : {"Contents/Library/LaunchServices", "Contents/Library/LaunchDaemons", "Contents/MacOS",
             "Contents/Resources"})
        fs::create_directories(app_ / dir);

    helper_ = app_ / "Contents/Library/LaunchServices/HushcasterDriverHelper";
    fs::copy_file(HELPER_PROGRAM, helper_);
    ASSERT_FALSE(platform::signCode(helper_, DriverInstaller::machServiceName, pki_.leaf().get()));

    // The label written here must be kLabel, since the approval below goes by it. The --root
    // argument points the helper at this test's root_.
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
    // The first registration is expected to throw and leave the service waiting for approval. Only
    // after approve does the second call succeed, so the order of these steps matters.
    EXPECT_THROW(service.registerService(), platform::SMAppServiceError);
    EXPECT_EQ(service.status(), platform::SMAppServiceStatus::requiresApproval);
    launchd_->approve(kLabel);
    ASSERT_NO_THROW(service.registerService());
    ASSERT_EQ(service.status(), platform::SMAppServiceStatus::enabled);
}

fs::path SignedAppTest::resources() const
{
    return root_ / fs::path(HUSHCASTER_DRIVER_SOURCE_DIR).relative_path();
}

fs::path SignedAppTest::audioServer() const
{
    return root_ / fs::path(HUSHCASTER_AUDIO_SERVER_PROGRAM).relative_path();
}

fs::path SignedAppTest::installSignedApplication(const fs::path& program, const fs::path& library)
{
    const fs::path executable = app_ / "Contents/MacOS/Hushcaster";
    fs::copy_file(program, executable);
    fs::copy_file(library, executable.parent_path() / library.filename());
    // A signing failure is recorded without stopping here, so the path is returned even then.
    EXPECT_FALSE(platform::signCode(executable, "zip.Vellik.Hushcaster", pki_.leaf().get()));
    return executable;
}

// Turns an exception into a recorded test failure and returns an empty path, which callers must be
// ready for.
fs::path SignedAppTest::installHelperService(const fs::path& program)
{
    try {
        return installHelperServiceUnder(root_, program, pki_);
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        return {};
    }
}

void SignedAppTest::upgradeHelperService(const fs::path& program)
{
    const std::string name(DriverInstaller::machServiceName);
    std::string error;
    const auto units = platform::readSystemdSocketService(root_, name, error);
    ASSERT_TRUE(units) << error;
    const fs::path installed = root_ / fs::path(units->execStart.front()).relative_path();
    // Signed under its own name in a folder beside, then moved in.
    const fs::path incoming = installed.parent_path() / ".upgrade" / installed.filename();
    fs::create_directories(incoming.parent_path());
    fs::copy_file(program, incoming);
    ASSERT_FALSE(platform::signCode(incoming, name, pki_.leaf().get()));
    const auto signature = [](const fs::path& code) {
        return platform::SignatureLocation::of(code, false).resources.parent_path();
    };
    // The old signature folder has to go first, since a directory cannot be renamed onto one that
    // is not empty. Renaming the program replaces the file without writing into it, so a helper
    // still running keeps its old one.
    fs::remove_all(signature(installed));
    fs::rename(signature(incoming), signature(installed));
    fs::rename(incoming, installed);
    // Removes only an empty folder and throws if anything was left in it.
    fs::remove(incoming.parent_path());
}

std::shared_ptr<platform::Launchd> SignedAppTest::enableHelperService()
{
    auto systemd = std::make_shared<platform::Launchd>(serviceDomain());
    systemd->enableSystemService(root_, std::string(DriverInstaller::machServiceName));
    return systemd;
}

std::optional<pid_t> SignedAppTest::recordedHelper(const platform::Launchd& systemd) const
{
    // Polls every 10 ms, 2000 times, so it gives up after about 20 seconds. The pid is asked for
    // anew each round, and both a running process and its record are required.
    for (int i = 0; i < 2000; ++i) {
        if (const auto pid = systemd.runningProcess(kLabel); pid && fs::exists(processRecord(*pid)))
            return pid;
        ::usleep(10000);
    }
    return std::nullopt;
}

void SignedAppTest::TearDown()
{
    // Lets go of the launchd domain before its folder under base_ is deleted.
    launchd_.reset();
    if (!base_.empty())
        fs::remove_all(base_);
}

// The user id goes last, because giving up root also gives up the right to change groups.
// setgroups replaces root's supplementary groups, which setgid alone would keep.
bool becomeNobody()
{
    const gid_t none[] = {65534};
    return ::setgroups(1, none) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

// Takes over fd and closes it. Blocks until all write ends are closed, and a read error ends the
// text like end of file.
std::string readToEnd(int fd)
{
    std::string text;
    char buffer[512];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// words[0] must be a path, as execve does no PATH search, and environment is the program's whole
// environment. The result is standard output less one trailing newline, or "exit " and the wait
// status on failure.
std::string runAsNobody(std::vector<std::string> words, std::vector<std::string> environment)
{
    std::vector<char*> argv;
    for (auto& w : words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    int out[2];
    // Close-on-exec keeps both pipe ends out of the program; the copy dup2 makes on descriptor 1
    // does not inherit the flag and stays open.
    if (::pipe2(out, O_CLOEXEC) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        // The build tree may lie where nobody cannot look (a root's home):
        // hidden here on every machine, so nothing the program needs may
        // come from it. Where mount namespaces are not allowed it stays.
        if (::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0)
            ::mount("tmpfs", HUSHCASTER_BUILD_TREE, "tmpfs", 0, "mode=0700");
        // Comes after the mount, which needs root.
        if (!becomeNobody())
            ::_exit(126);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // Read before waiting: a child that filled the pipe would otherwise block forever. The
    // parent's own write end is closed above, or the end would never come.
    std::string text = readToEnd(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    // The number is the raw status, not the exit code: a failed execve exits with 127 and shows as
    // 127 * 256 = 32512, while death by signal 9 without a core dump shows as 9.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "exit " + std::to_string(status);
}

} // namespace hushcaster::testing
