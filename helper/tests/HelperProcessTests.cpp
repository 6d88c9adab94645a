// The helper as a real daemon: started on demand by the stand-in launcher,
// talked to by a separate client process, both signed at test time.
#include "HelperFixture.h"
#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/CodeSigner.h"
#include "platform/servicemanagement/Launchd.h"

#include <gtest/gtest.h>

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <poll.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

namespace hushcaster::testing {
namespace {

using platform::testing::TestPKI;

class HelperProcessTest : public SignedAppTest {
public:
    void SetUp() override
    {
        SignedAppTest::SetUp();
        if (setUpStopped())
            return;
        client_ = makeClient("signed", [&](const fs::path& p) {
            return platform::signCode(p, "zip.Vellik.Hushcaster", pki_.leaf().get());
        });

        // The shipped driver: the real plug-in bundle, given a revision and
        // signed, where root put it: the installed application's resources.
        shipped_ = resources() / "HushcasterMicrophone.driver";
        makeShippedDriver(shipped_, 7, pki_);
    }

    fs::path makeClient(const std::string& name, const std::function<std::error_code(const fs::path&)>& sign)
    {
        std::string safe = name;
        std::replace(safe.begin(), safe.end(), ' ', '-');
        const fs::path folder = base_ / ("client-" + safe);
        fs::create_directories(folder);
        const fs::path program = folder / "Hushcaster";
        fs::copy_file(CLIENT_PROGRAM, program);
        EXPECT_FALSE(sign(program));
        return program;
    }

    // Runs the client as nobody, as the application runs, against the
    // helper in domain (the stand-in launcher's by default).
    std::string run(const fs::path& client, const std::string& arguments, fs::path domain = {},
        std::vector<std::string> environment = {})
    {
        if (domain.empty())
            domain = base_ / "system-domain";
        std::vector<std::string> words{client.string(), "--trust=" + clientTrust_.string(), domain.string()};
        std::istringstream split(arguments);
        for (std::string word; split >> word;)
            words.push_back(word);
        return runAsNobody(std::move(words), std::move(environment));
    }
    std::string install(const fs::path& client, const fs::path& bundle, int revision, const fs::path& domain = {})
    {
        return run(client, "install " + bundle.string() + " " + std::to_string(revision), domain);
    }

    void installPrevious()
    {
        writeDriver(installed(), {.revision = "<integer>5</integer>", .marker = "v5"}, pki_);
    }

    // A signed driver in a folder of nobody's, as an attacker would offer it.
    fs::path attackerDriver(const std::string& name)
    {
        const fs::path folder = base_ / ("attacker-" + name);
        fs::remove_all(folder);
        const fs::path bundle = folder / "HushcasterMicrophone.driver";
        makeShippedDriver(bundle, 7, pki_);
        for (const auto& item : fs::recursive_directory_iterator(folder))
            ::lchown(item.path().c_str(), 65534, 65534);
        ::chown(folder.c_str(), 65534, 65534);
        return bundle;
    }

    // An install run by the client on a thread of its own, so that the test
    // can act while the helper waits at a checkpoint.
    std::future<std::string> installLater(const fs::path& bundle, int revision, const fs::path& domain = {})
    {
        return std::async(std::launch::async,
            [this, bundle, revision, domain] { return install(client_, bundle, revision, domain); });
    }

    // A signed driver root put among the application's resources.
    fs::path rootsDriver(const std::string& name, std::int64_t revision = 7)
    {
        const fs::path bundle = resources() / (name + ".driver");
        fs::remove_all(bundle);
        makeShippedDriver(bundle, revision, pki_);
        return bundle;
    }

    // The staging folder of the install under way.
    fs::path stagingFolder() const
    {
        for (const auto& item : fs::directory_iterator(installed().parent_path()))
            if (item.path().filename().string().rfind("HushcasterMicrophone.driver.incoming-", 0) == 0)
                return item.path();
        return {};
    }

    fs::path client_, shipped_;
};

// Stops the helper's next install at the named points until released; the
// other points pass at once.
class Checkpoints {
public:
    Checkpoints(const fs::path& root, std::vector<std::string> held) : folder_(root / ".checkpoints")
    {
        fs::create_directories(folder_);
        for (const char* point : {"signature-checked", "staged"})
            if (std::find(held.begin(), held.end(), point) == held.end())
                release(point);
    }
    ~Checkpoints()
    {
        std::error_code ec;
        fs::remove_all(folder_, ec);
    }
    // Whether the helper reached point within 20 s.
    bool reached(const std::string& point) const
    {
        for (int i = 0; i < 4000; ++i) {
            if (fs::exists(folder_ / (point + ".reached")))
                return true;
            ::usleep(5000);
        }
        return false;
    }
    void release(const std::string& point) const { std::ofstream(folder_ / (point + ".go")); }

private:
    fs::path folder_;
};

// No coreaudiod runs during the tests: killall finds nothing and the helper
// says so, with the driver installed.
const std::string kInstalledWithoutRestart
    = "ok=1 revision=7 message=installed but coreaudiod restart returned non-zero";

TEST_F(HelperProcessTest, SignedApplicationInstallsTheShippedDriver)
{
    installPrevious();
    EXPECT_EQ(launchd_->runningProcess(kLabel), std::nullopt);
    EXPECT_EQ(install(client_, shipped_, 7), kInstalledWithoutRestart);
    EXPECT_TRUE(launchd_->runningProcess(kLabel).has_value()) << "started on the first connection";
    EXPECT_EQ(driverRevision(installed()), 7);
    struct stat st {};
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_TRUE(fs::exists(installed() / "Contents/Linux/HushcasterMicrophone.so"));
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
}

TEST_F(HelperProcessTest, ClientsThatAreNotTheSignedApplicationAreCutOff)
{
    installPrevious();
    struct Case {
        const char* name;
        std::function<std::error_code(const fs::path&)> sign;
    };
    const Case cases[] = {
        {"unsigned", [](const fs::path&) { return std::error_code(); }},
        {"ad hoc", [](const fs::path& p) { return platform::signCode(p, "zip.Vellik.Hushcaster", nullptr); }},
        {"tampered",
            [&](const fs::path& p) {
                auto ec = platform::signCode(p, "zip.Vellik.Hushcaster", pki_.leaf().get());
                std::ofstream(p, std::ios::app | std::ios::binary) << '\0';
                return ec;
            }},
        {"another identifier",
            [&](const fs::path& p) { return platform::signCode(p, "zip.Vellik.HushcasterDriverHelper", pki_.leaf().get()); }},
        {"another team",
            [&](const fs::path& p) {
                return platform::signCode(p, "zip.Vellik.Hushcaster", pki_.leaf({.organizationalUnit = "ZZZZZZZZZZ"}).get());
            }},
        {"foreign authority",
            [&](const fs::path& p) {
                return platform::signCode(p, "zip.Vellik.Hushcaster", pki_.leaf({.foreignRoot = true}).get());
            }},
    };
    std::optional<pid_t> helperPid;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path client = makeClient(c.name, c.sign);
        EXPECT_EQ(install(client, shipped_, 7), "error=4097") << "cut off without a reply";
        if (!helperPid)
            helperPid = launchd_->runningProcess(kLabel);
        EXPECT_EQ(launchd_->runningProcess(kLabel), helperPid) << "the daemon keeps running";
    }
    EXPECT_EQ(driverRevision(installed()), 5);
    // A client hanging up mid-reply costs the daemon a failed write, never
    // its life: it ignores the broken-pipe signal.
    ASSERT_TRUE(helperPid);
    ASSERT_EQ(::kill(*helperPid, SIGPIPE), 0);
    // The signed application is still served afterwards.
    EXPECT_EQ(install(client_, shipped_, 7), kInstalledWithoutRestart);
    EXPECT_EQ(launchd_->runningProcess(kLabel), helperPid);
}

TEST_F(HelperProcessTest, ApplicationRefusesAnImpostorHelper)
{
    installPrevious();
    ASSERT_FALSE(platform::signCode(helper_, "zip.Vellik.Hushcaster", pki_.leaf().get()));
    EXPECT_EQ(install(client_, shipped_, 7), "error=4102");
    EXPECT_EQ(driverRevision(installed()), 5);
}

TEST_F(HelperProcessTest, UnsafeBundlesAreRefused)
{
    installPrevious();
    struct Case {
        const char* name;
        std::function<fs::path(HelperProcessTest&)> prepare;
        int revision;
        std::string reply;
    };
    const Case cases[] = {
        {"tampered",
            [](HelperProcessTest& t) {
                const fs::path b = t.rootsDriver("tampered");
                std::ofstream(b / "Contents/Resources/AudioCore.icns", std::ios::app) << "!";
                return b;
            },
            7, "ok=0 revision=- message=driver signature validation failed"},
        {"symlinked",
            [](HelperProcessTest& t) {
                const fs::path b = t.resources() / "linked.driver";
                fs::create_symlink(t.shipped_, b);
                return b;
            },
            7, "ok=0 revision=- message=source is not a .driver bundle: *"},
        {"world-writable",
            [](HelperProcessTest& t) {
                const fs::path b = t.rootsDriver("writable");
                ::chmod((b / "Contents/Resources/AudioCore.icns").c_str(), 0666);
                return b;
            },
            7, "ok=0 revision=- message=source bundle has an unsafe item: Contents/Resources/AudioCore.icns"},
        {"older", [](HelperProcessTest& t) { return t.rootsDriver("older", 4); }, 4,
            "ok=0 revision=- message=driver downgrade refused: installed revision 5 is newer than 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path bundle = c.prepare(*this);
        const std::string reply = install(client_, bundle, c.revision);
        if (c.reply.back() == '*')
            EXPECT_EQ(reply.substr(0, c.reply.size() - 1), c.reply.substr(0, c.reply.size() - 1));
        else
            EXPECT_EQ(reply, c.reply);
        EXPECT_EQ(driverRevision(installed()), 5);
        EXPECT_EQ(driverMarker(installed()), "v5");
    }
}

// What is staged belongs to root and is hidden from everyone else until it
// is in place: a set-user-ID file of the source never becomes a root-owned
// program anyone may run, and no staged folder can be swapped by its user.
TEST_F(HelperProcessTest, StagedCopyIsPrivateWhileItIsStaged)
{
    installPrevious();
    const fs::path bundle = rootsDriver("setuid");
    const fs::path program = bundle / "Contents/Linux/HushcasterMicrophone.so";
    ::chmod(program.c_str(), 04755);
    Checkpoints checkpoints(root_, {"staged"});
    auto reply = installLater(bundle, 7);
    ASSERT_TRUE(checkpoints.reached("staged")) << reply.get();
    const fs::path staging = stagingFolder();
    ASSERT_FALSE(staging.empty());
    struct stat st {};
    ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(st.st_uid, 0u);
    for (const auto& item : fs::recursive_directory_iterator(staging)) {
        SCOPED_TRACE(item.path().string());
        ASSERT_EQ(::lstat(item.path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07077, 0u) << "no set-id, sticky, group or other bits";
        EXPECT_EQ(st.st_uid, 0u);
    }
    const fs::path stagedProgram = staging / "Contents/Linux/HushcasterMicrophone.so";
    EXPECT_NE(runAsNobody({"/bin/cat", stagedProgram.string()}), "plug-in v7");
    EXPECT_NE(runAsNobody({"/bin/mv", (staging / "Contents").string(), (base_ / "taken").string()}), "");
    checkpoints.release("staged");
    EXPECT_EQ(reply.get(), kInstalledWithoutRestart);
    ASSERT_EQ(::lstat((installed() / "Contents/Linux/HushcasterMicrophone.so").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::lstat(installed().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The source changes after its code check (only root can change it now):
// what the copy meets is compared with the signed manifest as it is read,
// and the copy stops at the first item that differs; nothing is read past
// the limits, nothing waits on a FIFO.
TEST_F(HelperProcessTest, SourceChangedAfterItsCheckIsRefused)
{
    installPrevious();
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string reply;
    };
    const std::string copyFailed = "ok=0 revision=- message=install copy failed: couldn\u2019t copy ";
    const Case cases[] = {
        {"content swapped",
            [](const fs::path& b) { std::ofstream(b / "Contents/Resources/AudioCore.icns", std::ios::trunc) << "ICON"; },
            copyFailed + "\u201cAudioCore.icns\u201d: not the size the signed manifest lists"},
        {"file added",
            [](const fs::path& b) { std::ofstream(b / "Contents/Resources/added") << "x"; },
            copyFailed + "\u201cadded\u201d: not in the signed manifest"},
        {"oversized item",
            [](const fs::path& b) {
                ASSERT_EQ(::truncate((b / "Contents/Resources/AudioCore.icns").c_str(), 2ll << 30), 0);
            },
            copyFailed + "\u201cAudioCore.icns\u201d: the bundle is larger than a driver may be"},
        {"FIFO in place of a file",
            [](const fs::path& b) {
                fs::remove(b / "Contents/Resources/AudioCore.icns");
                ASSERT_EQ(::mkfifo((b / "Contents/Resources/AudioCore.icns").c_str(), 0666), 0);
            },
            "ok=0 revision=- message=source bundle has an unsafe item: Contents/Resources/AudioCore.icns"},
        {"FIFO in place of Info.plist",
            [](const fs::path& b) {
                fs::remove(b / "Contents/Info.plist");
                ASSERT_EQ(::mkfifo((b / "Contents/Info.plist").c_str(), 0666), 0);
            },
            "ok=0 revision=- message=driver revision mismatch: expected 7, source has 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string folder = c.name;
        std::replace(folder.begin(), folder.end(), ' ', '-');
        const fs::path bundle = rootsDriver(folder);
        Checkpoints checkpoints(root_, {"signature-checked"});
        auto reply = installLater(bundle, 7);
        ASSERT_TRUE(checkpoints.reached("signature-checked")) << reply.get();
        c.change(bundle);
        checkpoints.release("signature-checked");
        EXPECT_EQ(reply.get(), c.reply);
        EXPECT_EQ(driverMarker(installed()), "v5");
        std::vector<std::string> hal;
        for (const auto& item : fs::directory_iterator(installed().parent_path()))
            hal.push_back(item.path().filename().string());
        EXPECT_EQ(hal, std::vector<std::string>{"HushcasterMicrophone.driver"});
    }
}

// A revocation published while the helper runs counts from the next check.
TEST_F(HelperProcessTest, RevocationCountsWithoutARestart)
{
    installPrevious();
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
    const auto helper = launchd_->runningProcess(kLabel);
    const fs::path bundle = rootsDriver("revoked");
    ASSERT_FALSE(platform::signCode(bundle, "zip.Vellik.HushcasterMicrophone", pki_.leaf({.revoked = true}).get()));
    pki_.writeTrustFolder(clientTrust_);
    EXPECT_EQ(install(client_, bundle, 7), "ok=0 revision=- message=driver signature validation failed");
    EXPECT_EQ(launchd_->runningProcess(kLabel), helper) << "the same helper process";
    EXPECT_EQ(driverMarker(installed()), "v5");
}

// A signed process the attacker steers: its connection is served only to
// itself, after it has echoed the hello.
TEST_F(HelperProcessTest, RequestsNotFromTheCheckedProcessAreNotServed)
{
    installPrevious();
    const fs::path bundle = attackerDriver("steered");
    struct Case {
        const char* mode;
        const char* why;
    };
    for (const Case& c : {Case{"handoff", "a child sends on the checked process's socket"},
             Case{"early", "the request was written before the hello"}}) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(run(client_, std::string(c.mode) + " " + bundle.string() + " 7"), "closed");
        EXPECT_EQ(driverMarker(installed()), "v5");
    }
    EXPECT_EQ(install(client_, shipped_, 7), kInstalledWithoutRestart) << "the helper still serves the application";
}

// Code of the attacker's user inside the signed application cannot be told
// apart from the application: the helper serves it. Whatever it asks, the
// helper installs only what root put among the installed application's
// resources, never a driver from the attacker's folder (signed, yet its
// owner could change it under the helper), nor anything a name with a NUL
// would make another item of.
TEST_F(HelperProcessTest, ServedAttackerCodeInstallsOnlyWhatRootPutInPlace)
{
    installPrevious();
    const fs::path own = attackerDriver("own");
    // The attacker's folder, with a copy of the signed program and its
    // signature, and a library that hides its own LD_PRELOAD.
    const fs::path folder = base_ / "attacker-tools";
    fs::create_directories(folder);
    const fs::path copy = folder / client_.filename();
    fs::copy_file(client_, copy);
    fs::copy(client_.string() + ".hcxsig", copy.string() + ".hcxsig", fs::copy_options::recursive);
    const fs::path library = folder / "libhide.so";
    fs::copy_file(PRELOAD_LIBRARY, library);
    for (const auto& item : fs::recursive_directory_iterator(folder))
        ::lchown(item.path().c_str(), 65534, 65534);
    ::chown(folder.c_str(), 65534, 65534);

    struct Way {
        const char* name;
        fs::path program;
        std::vector<std::string> environment;
    };
    const Way ways[] = {
        // (Under AddressSanitizer the program refuses a library preloaded
        // ahead of its runtime unless told it may run so.)
        {"a library preloaded into the signed program, hidden from its environment", client_,
            {"LD_PRELOAD=" + library.string(), "ASAN_OPTIONS=verify_asan_link_order=0"}},
        {"a copy of the signed program in the attacker's folder", copy, {}},
    };
    const std::string outside = "ok=0 revision=- message=source is not in the installed application's root-owned resources: ";
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        EXPECT_EQ(run(way.program, "version", {}, way.environment), "version=" HUSHCASTER_BUILD_NUMBER)
            << "served: the helper cannot tell this code from the application's";
        auto install = [&](const std::string& path) {
            return run(way.program, "install " + path + " 7", {}, way.environment);
        };
        EXPECT_EQ(install(own.string()), outside + own.string());
        EXPECT_EQ(install("/etc%00.driver"), "ok=0 revision=- message=source is not a .driver bundle: /etc");
        EXPECT_EQ(driverMarker(installed()), "v5");
    }
    EXPECT_EQ(install(client_, shipped_, 7), kInstalledWithoutRestart) << "what root put in place is installed";
}

// A copy of the signed program grown to a sparse terabyte, its signature
// beside it: the helper refuses it by its size, before hashing anything
// (hashing it would keep root busy for hours), and serves the application
// meanwhile.
TEST_F(HelperProcessTest, HugeCopyOfTheSignedProgramIsRefusedUnread)
{
    const fs::path folder = base_ / "attacker-huge";
    fs::create_directories(folder);
    const fs::path copy = folder / client_.filename();
    fs::copy_file(client_, copy);
    fs::copy(client_.string() + ".hcxsig", copy.string() + ".hcxsig", fs::copy_options::recursive);
    ASSERT_EQ(::truncate(copy.c_str(), 1ll << 40), 0);
    for (const auto& item : fs::recursive_directory_iterator(folder))
        ::lchown(item.path().c_str(), 65534, 65534);
    ::chown(folder.c_str(), 65534, 65534);
    auto huge = std::async(std::launch::async, [&] { return run(copy, "version"); });
    EXPECT_EQ(huge.get(), "error=4097");
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
}

// The signed client's command line for a word, as the tests below run it by
// hand in a forked child: made before the fork, so that the child only
// executes it (with no environment).
class ClientCommand {
public:
    ClientCommand(const fs::path& client, const fs::path& trust, const fs::path& domain, const char* word)
        : words_{client.string(), "--trust=" + trust.string(), domain.string(), word}
    {
        for (auto& w : words_)
            argv_.push_back(w.data());
        argv_.push_back(nullptr);
    }
    ClientCommand(const ClientCommand&) = delete;
    ClientCommand& operator=(const ClientCommand&) = delete;

    [[noreturn]] void exec()
    {
        char* envp[] = {nullptr};
        ::execve(argv_[0], argv_.data(), envp);
        ::_exit(127);
    }

private:
    std::vector<std::string> words_;
    std::vector<char*> argv_;
};

// The signed program in a user and PID namespace of its own, where its
// user is root and may forge the credentials its messages carry: refused
// before the hello. (It speaks the protocol by hand: the application's own
// checks of the helper fail first in there.)
TEST_F(HelperProcessTest, ClientInAnotherNamespaceIsRefused)
{
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ClientCommand command(client_, clientTrust_, base_ / "system-domain", "version-raw");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        if (!becomeNobody())
            ::_exit(126);
        if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0)
            ::_exit(77); // the kernel allows no namespaces to this user
        const pid_t inside = ::fork(); // the first process of the new PID namespace
        if (inside == 0)
            command.exec();
        int status = 0;
        ::waitpid(inside, &status, 0);
        ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 125);
    }
    ::close(out[1]);
    const std::string text = readToEnd(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 77)
        GTEST_SKIP() << "this kernel lets no unprivileged user make a user namespace";
    EXPECT_EQ(text, "refused\n");
    EXPECT_EQ(run(client_, "version-raw"), "version=" HUSHCASTER_BUILD_NUMBER) << "served outside it";
}

// Only the installed audio server is restarted, and only by an install that
// changed the driver: a process of another user that merely calls itself
// the audio server is left alone, and asking for the installed revision
// again changes nothing and ends no one's server.
TEST_F(HelperProcessTest, OnlyTheInstalledAudioServerIsRestartedAndOnlyForANewDriver)
{
    installPrevious();
    // sleep stands in for the server: root put it where the audio server is
    // installed; the impostor is the same program under the server's name in
    // another user's folder.
    fs::copy_file("/bin/sleep", audioServer());
    const fs::path impostor = base_ / "attacker-server" / audioServer().filename();
    fs::create_directories(impostor.parent_path());
    fs::copy_file("/bin/sleep", impostor);
    ::chown(impostor.parent_path().c_str(), 65534, 65534);
    ::chown(impostor.c_str(), 65534, 65534);
    // Runs program as nobody; returns once the process runs it.
    const auto start = [](const fs::path& program) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            if (!becomeNobody())
                ::_exit(126);
            ::execl(program.c_str(), program.c_str(), "600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        struct stat file {}, running {};
        ::stat(program.c_str(), &file);
        const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
        for (int i = 0; i < 2000; ++i) {
            if (::stat(exe.c_str(), &running) == 0 && running.st_ino == file.st_ino && running.st_dev == file.st_dev)
                break;
            ::usleep(5000);
        }
        return pid;
    };
    const pid_t server = start(audioServer()), other = start(impostor);
    EXPECT_EQ(install(client_, shipped_, 7), "ok=1 revision=7 message=-");
    int status = 0;
    EXPECT_EQ(::waitpid(server, &status, 0), server);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the installed server was ended";
    EXPECT_EQ(::waitpid(other, &status, WNOHANG), 0) << "the impostor runs on";

    const pid_t again = start(audioServer());
    EXPECT_EQ(install(client_, shipped_, 7),
        "ok=1 revision=7 message=driver revision 7 is already installed; nothing was changed");
    EXPECT_EQ(::waitpid(again, &status, WNOHANG), 0) << "no restart for nothing";
    for (pid_t pid : {other, again}) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// The signed program started under a tracer (which may have changed its
// code) is refused before the hello.
TEST_F(HelperProcessTest, TracedClientIsRefused)
{
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ClientCommand command(client_, clientTrust_, base_ / "system-domain", "version");
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(out[1], 1);
        if (!becomeNobody() || ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0)
            ::_exit(126);
        command.exec();
    }
    ::close(out[1]);
    int status = 0;
    // Let the tracee run on, still traced, until it exits.
    while (::waitpid(child, &status, 0) == child && WIFSTOPPED(status))
        ::ptrace(PTRACE_CONT, child, nullptr, WSTOPSIG(status) == SIGTRAP ? 0 : WSTOPSIG(status));
    EXPECT_EQ(readToEnd(out[0]), "error=4097\n");
}

// A signed client that other processes of its user may still attach to is
// refused: it has not made itself non-dumpable as the application does.
TEST_F(HelperProcessTest, DumpableClientIsRefused)
{
    EXPECT_EQ(run(client_, "version-dumpable"), "error=4097");
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
}

// Connections that do not authenticate cost the helper nothing for long: a
// signed client that never echoes the hello is cut off after the time-out
// (two seconds in the test build), and hundreds of connections from another
// program are closed as they come; the application is served while their
// other ends are still held.
TEST_F(HelperProcessTest, ConnectionsThatDoNotAuthenticateAreCutOff)
{
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
    EXPECT_EQ(run(client_, "idle"), "closed after hello");

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const std::string socketPath = (base_ / "system-domain" / kLabel).string();
    const pid_t flood = ::fork();
    if (flood == 0) {
        ::close(ready[0]);
        if (!becomeNobody())
            ::_exit(126);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
        std::vector<int> held;
        for (int i = 0; i < 600; ++i) {
            const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
            if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0)
                held.push_back(s);
            else if (s >= 0)
                ::close(s);
        }
        // Waits (20 s at most) until the helper has hung up on every one,
        // then keeps its own ends open.
        std::vector<pollfd> watched;
        for (int s : held)
            watched.push_back({s, POLLIN, 0});
        for (int waited = 0; waited < 2000 && !watched.empty(); ++waited) {
            ::poll(watched.data(), watched.size(), 10);
            std::erase_if(watched, [](const pollfd& p) {
                if (p.revents & POLLHUP)
                    return true;
                char buffer[512];
                return (p.revents & POLLIN) != 0 && ::recv(p.fd, buffer, sizeof buffer, MSG_DONTWAIT) == 0;
            });
        }
        char done = watched.empty() ? 1 : 0;
        [[maybe_unused]] ssize_t n = ::write(ready[1], &done, 1);
        ::pause(); // holds every connection until the test ends it
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 1) << "the helper hung up on every connection of the flood";
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER) << "served while they are held";
    ::kill(flood, SIGKILL);
    ::waitpid(flood, nullptr, 0);
    ::close(ready[0]);
}

TEST_F(HelperProcessTest, DaemonStartsAgainAfterItExits)
{
    EXPECT_EQ(install(client_, shipped_, 7), kInstalledWithoutRestart);
    const auto first = launchd_->runningProcess(kLabel);
    ASSERT_TRUE(first.has_value());
    // Gone before the next client comes (a helper still serves a request
    // that reaches it as it is stopped).
    ASSERT_EQ(::kill(*first, SIGTERM), 0);
    for (int i = 0; i < 2000 && launchd_->runningProcess(kLabel) == first; ++i)
        ::usleep(10000);
    ASSERT_NE(launchd_->runningProcess(kLabel), first);
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
    const auto second = launchd_->runningProcess(kLabel);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
}

// The helper as the system's service (systemd), which keeps no record of
// the programs it starts: the helper's own.
class HelperServiceTest : public HelperProcessTest {
public:
    static void writeRecord(const fs::path& path, unsigned long long started)
    {
        std::ofstream(path) << "program /usr/libexec/hushcaster/HushcasterDriverHelper\nstarted " << started << "\n";
    }
};

// An upgrade replaces the helper's program while it installs: the install it
// serves ends as it would have, and the next client is served by the new
// build, which the service started in its place.
TEST_F(HelperServiceTest, AHelperReplacedByAnUpgradeFinishesItsWorkAndHandsOver)
{
    installPrevious();
    ASSERT_FALSE(installHelperService(EARLIER_HELPER_PROGRAM).empty());
    const auto systemd = enableHelperService();
    EXPECT_EQ(run(client_, "version", serviceDomain()), "version=" HUSHCASTER_BUILD_NUMBER "-earlier");
    const auto earlier = recordedHelper(*systemd);
    ASSERT_TRUE(earlier);

    Checkpoints checkpoints(root_, {"staged"});
    auto reply = installLater(shipped_, 7, serviceDomain());
    ASSERT_TRUE(checkpoints.reached("staged")) << reply.get();
    upgradeHelperService(HELPER_PROGRAM);
    auto version = std::async(std::launch::async, [&] { return run(client_, "version", serviceDomain()); });
    checkpoints.release("staged");
    EXPECT_EQ(reply.get(), kInstalledWithoutRestart);
    EXPECT_EQ(version.get(), "version=" HUSHCASTER_BUILD_NUMBER);
    EXPECT_EQ(driverRevision(installed()), 7);

    const auto now = recordedHelper(*systemd);
    ASSERT_TRUE(now);
    EXPECT_NE(*now, *earlier);
    EXPECT_FALSE(fs::exists(processRecord(*earlier))) << "the earlier helper removed its record as it ended";
    // Without an upgrade the helper keeps serving.
    EXPECT_EQ(run(client_, "version", serviceDomain()), "version=" HUSHCASTER_BUILD_NUMBER);
    EXPECT_EQ(systemd->runningProcess(kLabel), now);
}

// One record per helper start: each helper removes its own as it stops, and
// removes at its start those that name no running process (helpers killed
// or crashed); a record of a running process stays.
TEST_F(HelperServiceTest, ProcessRecordsDoNotOutliveTheirHelpers)
{
    ASSERT_FALSE(installHelperService(HELPER_PROGRAM).empty());
    const auto systemd = enableHelperService();
    fs::create_directories(serviceDomain() / ".processes");
    const pid_t ended = ::fork();
    if (ended == 0)
        ::_exit(0);
    ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
    writeRecord(processRecord(ended), 1);
    const auto parentStarted = platform::processStartTime(::getppid());
    const auto ownStarted = platform::processStartTime(::getpid());
    ASSERT_TRUE(parentStarted && ownStarted);
    writeRecord(processRecord(::getpid()), *ownStarted + 1); // the pid now runs another process
    writeRecord(processRecord(::getppid()), *parentStarted);

    EXPECT_EQ(run(client_, "version", serviceDomain()), "version=" HUSHCASTER_BUILD_NUMBER);
    const auto helper = recordedHelper(*systemd);
    ASSERT_TRUE(helper);
    EXPECT_FALSE(fs::exists(processRecord(ended)));
    EXPECT_FALSE(fs::exists(processRecord(::getpid())));
    EXPECT_TRUE(fs::exists(processRecord(::getppid())));

    // Stopped by the service manager (systemctl stop).
    ASSERT_EQ(::kill(*helper, SIGTERM), 0);
    for (int i = 0; i < 2000 && systemd->runningProcess(kLabel); ++i)
        ::usleep(10000);
    EXPECT_EQ(systemd->runningProcess(kLabel), std::nullopt);
    EXPECT_FALSE(fs::exists(processRecord(*helper)));
    EXPECT_TRUE(fs::exists(processRecord(::getppid())));
}

} // namespace
} // namespace hushcaster::testing
