/*
 * Checks how a driver bundle's revision is read, how its signature is judged, how the shipped copy
 * is located, and how shipped and installed revisions lead to an update decision. The fixture
 * gives each of its tests a temporary root, where small bundles are built from property list text
 * or bytes and passed to the functions under test. A revision of 0 is the answer for input that
 * cannot be used, so the revision table mostly separates real numbers from 0. The first test reads
 * the built bundle at HUSHCASTER_DRIVER_BUNDLE instead, so that bundle has to exist before the
 * tests run.
 */
#include "hushcaster/shared/DriverBundle.h"

#include "platform/security/CodeSigner.h"
#include "platform/security/TestPKI.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;

class DriverBundleTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the X characters in place, so this must be a writable array and not a
        // pointer to a string literal.
        char pattern[] = "/tmp/hcx-shared-XXXXXX";
        root_ = ::mkdtemp(pattern);
    }
    void TearDown() override { fs::remove_all(root_); }

    // Makes a folder with nothing but Contents/Info.plist, holding `info` unchanged. Calls that
    // share a name reuse the folder and replace only that file; whatever else an earlier call's
    // user put there stays.
    fs::path bundleWithInfo(const std::string& info, const std::string& name = "HushcasterMicrophone.driver")
    {
        const fs::path bundle = root_ / name;
        fs::create_directories(bundle / "Contents");
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a caller can read the file.
        std::ofstream(bundle / "Contents/Info.plist", std::ios::binary | std::ios::trunc) << info;
        return bundle;
    }
    // `value` goes in unescaped as the revision's node, so the caller passes a whole typed element
    // and can choose its type as well as its content.
    static std::string xml(const std::string& value)
    {
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
               "<key>CFBundleIdentifier</key><string>zip.Vellik.HushcasterMicrophone</string>"
               "<key>HushcasterDriverRevision</key>"
            + value + "</dict></plist>";
    }
    // Takes over `value`: once set in the dictionary, the node is released with it by plist_free,
    // so the caller must not free it.
    static std::string binary(plist_t value)
    {
        plist_t dict = plist_new_dict();
        plist_dict_set_item(dict, "HushcasterDriverRevision", value);
        char* data = nullptr;
        uint32_t length = 0;
        plist_to_bin(dict, &data, &length);
        // The explicit length matters because the binary form can hold zero bytes, which would end
        // a C string early. The copy is made before the library's buffer is freed.
        std::string out(data, length);
        plist_to_bin_free(data);
        plist_free(dict);
        return out;
    }

    fs::path root_;
};

// Driver maintenance installs only a shipped driver with a revision of at
// least 1; the build stamps it into the bundle's property list.
TEST(ShippedDriver, TheBuiltBundleCarriesAUsableRevision)
{
    EXPECT_GE(driverRevision(HUSHCASTER_DRIVER_BUNDLE), 1);
}

// Accepted are an integer node, or a text that consists entirely of at most one sign and ASCII
// digits within the int64 range. "7a" therefore gives 0 and not 7, as a parser that stops at the
// first bad character would, and 9223372036854775808, one past INT64_MAX, gives 0 and is not
// clamped.
TEST_F(DriverBundleTest, RevisionRule)
{
    struct Case {
        const char* name;
        std::string info;
        std::int64_t expected;
    };
    // Negative revisions come back as read; it is driverUpdateNeed that turns a shipped -1 down.
    // The type counts as well as the value: a real of 5.0 gives 0 where the integer 5 gives 5.
    const Case cases[] = {
        {"text 12", xml("<string>12</string>"), 12},
        {"text +7", xml("<string>+7</string>"), 7},
        {"text -3", xml("<string>-3</string>"), -3},
        {"leading space", xml("<string> 7</string>"), 0},
        {"trailing letter", xml("<string>7a</string>"), 0},
        {"lone plus", xml("<string>+</string>"), 0},
        {"lone minus", xml("<string>-</string>"), 0},
        {"two signs", xml("<string>+-3</string>"), 0},
        {"empty text", xml("<string></string>"), 0},
        {"hex text", xml("<string>0x10</string>"), 0},
        {"non-ASCII digits", xml("<string>\xd9\xa3</string>"), 0},
        {"largest", xml("<string>9223372036854775807</string>"), INT64_MAX},
        {"beyond the range", xml("<string>9223372036854775808</string>"), 0},
        {"smallest", xml("<string>-9223372036854775808</string>"), INT64_MIN},
        {"below the range", xml("<string>-9223372036854775809</string>"), 0},
        {"integer 5", xml("<integer>5</integer>"), 5},
        {"negative integer", xml("<integer>-4</integer>"), -4},
        {"date", xml("<date>2026-01-01T00:00:00Z</date>"), 0},
        {"array", xml("<array><integer>5</integer></array>"), 0},
        {"real", xml("<real>5.0</real>"), 0},
        {"boolean", xml("<true/>"), 0},
        {"binary integer", binary(plist_new_uint(9)), 9},
        {"binary text", binary(plist_new_string("11")), 11},
        {"binary date", binary(plist_new_date(0, 0)), 0},
        {"binary array", binary(plist_new_array()), 0},
        {"missing key", "<plist version=\"1.0\"><dict><key>Other</key><integer>5</integer></dict></plist>", 0},
        {"array root", "<plist version=\"1.0\"><array><integer>5</integer></array></plist>", 0},
        {"garbage", "not a property list", 0},
        {"empty file", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(driverRevision(bundleWithInfo(c.info)), c.expected);
    }
    // A missing bundle and a bundle without Info.plist give the same 0 as an unusable revision, so
    // the number alone does not tell a caller which of them it met.
    EXPECT_EQ(driverRevision(root_ / "Missing.driver"), 0);
    fs::create_directories(root_ / "Empty.driver/Contents");
    EXPECT_EQ(driverRevision(root_ / "Empty.driver"), 0);
}

// A FIFO (or device) in place of Info.plist reads as no revision and never
// blocks the reader; the read runs in a child process that must end within
// ten seconds.
TEST_F(DriverBundleTest, SpecialFileInPlaceOfInfoPlistReadsZeroWithoutWaiting)
{
    const fs::path bundle = root_ / "HushcasterMicrophone.driver";
    fs::create_directories(bundle / "Contents");
    // Opening a FIFO for reading normally blocks until a writer opens it, and no writer ever comes
    // here.
    ASSERT_EQ(::mkfifo((bundle / "Contents/Info.plist").c_str(), 0666), 0);
    const pid_t child = ::fork();
    // The child answers through its exit status alone. _exit keeps it from running the test
    // program's exit handlers or flushing output buffers copied by the fork.
    if (child == 0)
        ::_exit(driverRevision(bundle) == 0 ? 0 : 1);
    int status = -1;
    // 2000 polls of 5 ms make up the ten seconds. waitpid returns 0 while the child runs; when it
    // returns the child's id, `status` is filled, the child is reaped and the loop ends.
    for (int i = 0; i < 2000 && ::waitpid(child, &status, WNOHANG) == 0; ++i)
        ::usleep(5000);
    // For a child already reaped in the loop this call returns -1, so the branch is entered only
    // when the child is still running. A child that ended just after the last poll is reaped here
    // and fills `status`.
    if (::waitpid(child, &status, WNOHANG) == 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        FAIL() << "the revision read waits on the FIFO";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Both the identifier and the team in the leaf certificate must match. The "other team" case
// changes only the organizational unit, and the ad hoc case keeps the right identifier but has no
// certificate, so each shows one condition on its own.
TEST_F(DriverBundleTest, DriverCodeCheck)
{
    platform::testing::TestPKI pki;
    // The trust folder must be written before TrustStore::load reads it on the next line.
    pki.writeTrustFolder(root_ / "trust");
    const platform::CodeVerifier verifier(platform::TrustStore::load(root_ / "trust"));
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> sign;
        bool passes;
    };
    const Case cases[] = {
        {"signed as the driver",
            [&](const fs::path& b) { platform::signCode(b, "zip.Vellik.HushcasterMicrophone", pki.leaf().get()); }, true},
        {"right team, other identifier",
            [&](const fs::path& b) { platform::signCode(b, "zip.Vellik.Hushcaster", pki.leaf().get()); }, false},
        {"other team",
            [&](const fs::path& b) {
                platform::signCode(b, "zip.Vellik.HushcasterMicrophone", pki.leaf({.organizationalUnit = "ZZZZZZZZZZ"}).get());
            },
            false},
        {"ad hoc", [&](const fs::path& b) { platform::signCode(b, "zip.Vellik.HushcasterMicrophone", nullptr); }, false},
        {"unsigned", [](const fs::path&) {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a folder of its own. With a shared one, the unsigned case would still
        // find the signature that the ad hoc case left behind.
        const fs::path bundle = bundleWithInfo(xml("<integer>3</integer>"), std::string(c.name) + ".driver");
        c.sign(bundle);
        EXPECT_EQ(passesDriverCodeCheck(bundle, verifier), c.passes);
    }
    EXPECT_FALSE(passesDriverCodeCheck(root_ / "missing.driver", verifier));
}

TEST_F(DriverBundleTest, ShippedDriverIsFoundInTheResourceFolder)
{
    const fs::path resources = root_ / "Hushcaster.app/Contents/Resources";
    fs::create_directories(resources);
    const platform::Bundle app("zip.Vellik.Hushcaster", {}, resources);
    EXPECT_EQ(shippedDriverPath(app), std::nullopt);
    // A bundle is a folder: the lookup by name and extension finds no file,
    // the item in the resource folder is found.
    fs::create_directories(resources / "HushcasterMicrophone.driver/Contents");
    EXPECT_EQ(shippedDriverPath(app), (resources / "HushcasterMicrophone.driver").string());
    EXPECT_EQ(shippedDriverPath(platform::Bundle("zip.Vellik.Hushcaster", {}, std::nullopt)), std::nullopt);
}

// The rules apply in order: no shipped driver, then a shipped revision below 1, and only then the
// comparison. An installed revision that is equal or newer stays, so 7 against 9 is current and
// nothing is downgraded, while an installed 0 counts as older than any usable revision, so 3
// against 0 needs an update.
TEST(DriverUpdateNeedTest, ShippedAgainstInstalled)
{
    struct Case {
        bool found;
        std::int64_t shipped, installed;
        DriverUpdateNeed expected;
    };
    const Case cases[] = {
        {false, 0, 0, DriverUpdateNeed::noShippedDriver},
        {true, 0, 5, DriverUpdateNeed::shippedUnusable},
        {true, -1, 0, DriverUpdateNeed::shippedUnusable},
        {true, 3, 0, DriverUpdateNeed::updateNeeded},
        {true, 7, 9, DriverUpdateNeed::current},
        {true, 7, 7, DriverUpdateNeed::current},
        {true, 7, 6, DriverUpdateNeed::updateNeeded},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.shipped) + " vs " + std::to_string(c.installed));
        EXPECT_EQ(driverUpdateNeed(c.found, c.shipped, c.installed), c.expected);
    }
}

} // namespace
} // namespace hushcaster
