/*
 * Checks how facts about the host are derived from small text files, using files the test writes
 * instead of the machine's own. The fixture gives each test its own temporary folder, and file()
 * plants a file there and returns its path for the object under test. A path inside the folder
 * that was never created plays the host without that file.
 */
#include "platform/foundation/SystemInfo.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <fstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

class SystemInfoTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the trailing XXXXXX in place, so it needs a writable string, and root_
        // can take the name only after the call has succeeded.
        std::string pattern = (fs::temp_directory_path() / "hc-sysinfo-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }
    fs::path file(const std::string& name, const std::string& contents)
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before its path is handed out.
        std::ofstream(root_ / name, std::ios::binary) << contents;
        return root_ / name;
    }
    fs::path root_;
};

TEST_F(SystemInfoTest, ControlsAnswerLikeSysctlbyname)
{
    // With two processors listed, the first model name is the one expected back.
    LinuxSystemControls controls({
        file("product_name", "Standard PC (Q35 + ICH9, 2009)\n"),
        file("cpuinfo", "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n"
                        "processor\t: 1\nmodel name\t: Something Else\n"),
    });
    struct Case {
        const char* name;
        std::string value;
    };
    for (const Case& c : {Case{"hw.model", "Standard PC (Q35 + ICH9, 2009)"},
             Case{"machdep.cpu.brand_string", "Intel(R) Xeon(R) CPU @ 2.20GHz"}}) {
        SCOPED_TRACE(c.name);
        // A null buffer asks for the size alone. The hw.model text has 30 characters, so the size
        // is 31: a buffer length of 30 fails with ENOMEM and 31 succeeds.
        std::size_t size = 0;
        ASSERT_EQ(controls.sysctlbyname(c.name, nullptr, &size), 0);
        EXPECT_EQ(size, c.value.size() + 1); // the terminating NUL counts
        std::string buffer(size, 'x');
        std::size_t shortSize = size - 1;
        errno = 0;
        EXPECT_EQ(controls.sysctlbyname(c.name, buffer.data(), &shortSize), -1);
        EXPECT_EQ(errno, ENOMEM);
        ASSERT_EQ(controls.sysctlbyname(c.name, buffer.data(), &size), 0);
        EXPECT_EQ(buffer, c.value + '\0');
    }

    // An absent file and one holding only a line break must look the same to the caller: -1 with
    // ENOENT.
    LinuxSystemControls missing({root_ / "none", file("blank", "\n")});
    for (const char* name : {"hw.model", "machdep.cpu.brand_string", "kern.hostname"}) {
        SCOPED_TRACE(name);
        std::size_t size = 0;
        errno = 0;
        EXPECT_EQ(missing.sysctlbyname(name, nullptr, &size), -1);
        EXPECT_EQ(errno, ENOENT);
    }
}

TEST_F(SystemInfoTest, PlatformUuidFromConfigurationOrMachineId)
{
    struct Case {
        const char* name;
        std::optional<std::string> configured;
        std::optional<std::string> machineId; // file contents; none: no file
        std::optional<std::string> expected;
    };
    // An id of 32 hexadecimal digits is upper-cased and grouped 8-4-4-4-12, with or without a
    // final line break. Sixteen digits, or a z among them, give no UUID at all.
    const Case cases[] = {
        {"machine id", std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfda4\n", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"configured wins", "11111111-2222-3333-4444-555555555555", "3d1219c7c4c5404aaa1f6d2a48adfda4\n",
            "11111111-2222-3333-4444-555555555555"},
        {"empty configuration is none", "", "3d1219c7c4c5404aaa1f6d2a48adfda4", "3D1219C7-C4C5-404A-AA1F-6D2A48ADFDA4"},
        {"uninitialized id", std::nullopt, "uninitialized\n", std::nullopt},
        {"short id", std::nullopt, "3d1219c7c4c5404a\n", std::nullopt},
        {"not hexadecimal", std::nullopt, "3d1219c7c4c5404aaa1f6d2a48adfdzz\n", std::nullopt},
        {"no file", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path idFile = c.machineId ? file("machine-id", *c.machineId) : root_ / "absent";
        EXPECT_EQ(MachinePlatformUUID(c.configured, idFile).platformUUID(), c.expected);
    }
}

TEST_F(SystemInfoTest, NamesComeFromOsReleaseAndMachineInfo)
{
    SystemProcessInfo info(file("os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // what follows "(Linux " is left open.
    EXPECT_EQ(info.operatingSystemVersionString().rfind("Debian GNU/Linux 12 (bookworm) (Linux ", 0), 0u)
        << info.operatingSystemVersionString();
    EXPECT_NE(info.globallyUniqueString(), info.globallyUniqueString());

    EXPECT_EQ(SystemHost(file("machine-info", "CHASSIS=laptop\nPRETTY_HOSTNAME='Ana\xE2\x80\x99s laptop'\n")).localizedName(),
        "Ana\xE2\x80\x99s laptop");
    EXPECT_EQ(SystemHost(file("machine-info2", "CHASSIS=laptop\n")).localizedName(), std::nullopt);
    EXPECT_EQ(SystemHost(root_ / "absent").localizedName(), std::nullopt);
}

} // namespace
} // namespace platform
