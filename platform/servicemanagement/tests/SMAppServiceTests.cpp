/*
 * Checks AutostartLoginItem against real files in a temporary folder: the exact text of the entry,
 * its removal, the hidden state, the quoting of Exec and the error on a failed write. Each test
 * builds its own item on a path below that folder, so the autostart entries of the user running
 * the tests stay untouched.
 */
#include "platform/servicemanagement/SMAppService.h"

#include "platform/foundation/Files.h"

#include <gtest/gtest.h>

#include <unistd.h>

namespace platform {
namespace {

class LoginItem : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hushcaster-autostart-XXXXXX";
        // mkdtemp writes the final name into pattern, which is why dir is set only afterwards.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
};

TEST_F(LoginItem, RegisterWritesAnAutostartEntryAndUnregisterRemovesIt)
{
    // The "autostart" folder does not exist yet, so registering has to create it. The blank in the
    // program's path shows that Exec is quoted.
    AutostartLoginItem item(dir / "autostart" / "hushcaster.desktop", "Hushcaster", "/opt/Hush caster/bin/hushcaster");
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    item.registerService();
    EXPECT_EQ(item.status(), SMAppServiceStatus::enabled);
    std::error_code ec;
    EXPECT_EQ(readFile(dir / "autostart" / "hushcaster.desktop", ec),
        "[Desktop Entry]\nType=Application\nName=Hushcaster\nExec=\"/opt/Hush caster/bin/hushcaster\"\n"
        "X-GNOME-Autostart-enabled=true\n");
    item.registerService(); // again: still one entry
    item.unregisterService();
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
    item.unregisterService(); // nothing to remove is no error
}

TEST_F(LoginItem, TheMainApplicationStartsThisProgramFromTheUsersAutostartFolder)
{
    // XDG_CONFIG_HOME takes precedence over the folder below HOME, so the entry lands in the
    // temporary folder and /home/u need not exist.
    MapEnvironment env{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", dir.string()}};
    auto item = AutostartLoginItem::mainApp(env, "zip.Vellik.Hushcaster", "Hushcaster");
    item.registerService();
    std::error_code ec;
    auto text = readFile(dir / "autostart" / "zip.Vellik.Hushcaster.desktop", ec);
    // The link is read in this same process, so it names the same test binary that mainApp()
    // found.
    EXPECT_NE(text.find("Exec=" + AutostartLoginItem::quotedExec(std::filesystem::read_symlink("/proc/self/exe"))),
        std::string::npos);
}

TEST_F(LoginItem, AnEntryTheUserHidIsNotEnabled)
{
    AutostartLoginItem item(dir / "hushcaster.desktop", "Hushcaster", "/usr/bin/hushcaster");
    item.registerService();
    // The call returns an error code, which is false on success. The entry is otherwise unchanged,
    // so the Hidden line alone turns the status.
    ASSERT_FALSE(writeFileAtomically(dir / "hushcaster.desktop", item.entryText() + "Hidden=true\n"));
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
}

TEST_F(LoginItem, ExecQuotesEveryCharacterTheShellWouldRead)
{
    // Read back as the Desktop Entry rules read it: string escapes, then quoting.
    struct Case {
        const char* path;
        const char* exec;
    };
    // In the second case $ becomes \$ by quoting and \\$ by escaping, while the single backslash
    // before c grows to four. In the last case the path holds a real line break and tab, and the
    // raw string expects a backslash and a letter for each.
    const Case cases[] = {
        {"/opt/Hush caster/bin/hushcaster", R"("/opt/Hush caster/bin/hushcaster")"},
        {R"(/a/$(rm -rf)/`x`/"q"/b\c)", R"("/a/\\$(rm -rf)/\\`x\\`/\\"q\\"/b\\\\c")"},
        {"/opt/100%/%f", R"("/opt/100%%/%%f")"},
        {"/opt/a\nb\tc", R"("/opt/a\nb\tc")"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(AutostartLoginItem::quotedExec(c.path), c.exec) << c.path;
}

TEST_F(LoginItem, AFailedRegistrationThrowsADescription)
{
    // A plain file where the folder belongs makes creating it fail even for root, whom missing
    // permissions would not stop.
    ASSERT_FALSE(writeFileAtomically(dir / "autostart", "a file where the folder goes"));
    AutostartLoginItem item(dir / "autostart" / "hushcaster.desktop", "Hushcaster", "/usr/bin/hushcaster");
    try {
        item.registerService();
        FAIL() << "no error";
    } catch (const SMAppServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("The login item could not be registered"), std::string::npos);
    }
    // The entry cannot be read below a plain file, and a failed read counts as not registered.
    EXPECT_EQ(item.status(), SMAppServiceStatus::notRegistered);
}

} // namespace
} // namespace platform
