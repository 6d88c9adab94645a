// The helper as a real daemon: started on demand by the stand-in launcher,
// talked to by a separate client process, both signed at test time.
#include "HelperFixture.h"
#include "SignedAppFixture.h"

#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"

#include "platform/security/CodeSigner.h"
#include "platform/servicemanagement/Launchd.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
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

        // The shipped driver: the real plug-in bundle, given a revision and signed.
        shipped_ = app_ / "Contents/Resources/HushcasterMicrophone.driver";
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

    // Runs the client as nobody, as the application runs.
    std::string run(const fs::path& client, const std::string& arguments)
    {
        std::vector<std::string> words{client.string(), (base_ / "system-domain").string(), clientTrust_.string()};
        std::istringstream split(arguments);
        for (std::string word; split >> word;)
            words.push_back(word);
        return runAsNobody(std::move(words));
    }
    std::string install(const fs::path& client, const fs::path& bundle, int revision)
    {
        return run(client, "install " + bundle.string() + " " + std::to_string(revision));
    }

    void installPrevious()
    {
        writeDriver(installed(), {.revision = "<integer>5</integer>", .marker = "v5"}, pki_);
    }

    fs::path client_, shipped_;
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
                const fs::path b = t.base_ / "tampered/HushcasterMicrophone.driver";
                makeShippedDriver(b, 7, t.pki_);
                std::ofstream(b / "Contents/Resources/AudioCore.icns", std::ios::app) << "!";
                return b;
            },
            7, "ok=0 revision=- message=driver signature validation failed"},
        {"symlinked",
            [](HelperProcessTest& t) {
                const fs::path b = t.base_ / "linked/HushcasterMicrophone.driver";
                fs::create_directories(b.parent_path());
                fs::create_symlink(t.shipped_, b);
                return b;
            },
            7, "ok=0 revision=- message=source is not a .driver bundle: *"},
        {"world-writable",
            [](HelperProcessTest& t) {
                const fs::path b = t.base_ / "writable/HushcasterMicrophone.driver";
                makeShippedDriver(b, 7, t.pki_);
                ::chmod((b / "Contents/Resources/AudioCore.icns").c_str(), 0666);
                return b;
            },
            7, "ok=0 revision=- message=source bundle has an unsafe item: Contents/Resources/AudioCore.icns"},
        {"older",
            [](HelperProcessTest& t) {
                const fs::path b = t.base_ / "older/HushcasterMicrophone.driver";
                makeShippedDriver(b, 4, t.pki_);
                return b;
            },
            4, "ok=0 revision=- message=driver downgrade refused: installed revision 5 is newer than 4"},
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

TEST_F(HelperProcessTest, DaemonStartsAgainAfterItExits)
{
    EXPECT_EQ(install(client_, shipped_, 7), kInstalledWithoutRestart);
    const auto first = launchd_->runningProcess(kLabel);
    ASSERT_TRUE(first.has_value());
    ::kill(*first, SIGTERM);
    EXPECT_EQ(run(client_, "version"), "version=" HUSHCASTER_BUILD_NUMBER);
    const auto second = launchd_->runningProcess(kLabel);
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(*second, *first);
}

} // namespace
} // namespace hushcaster::testing
