/*
 * Tests atomic writing, reading and the per-user temporary folder against the real file system.
 * The fixture gives each test a fresh folder and removes it afterwards, so a test may list the
 * whole folder to prove that nothing was left behind. Tables of cases run the same checks over
 * different kinds of file, with the case name in the trace.
 */
#include "platform/foundation/Files.h"

#include "platform/foundation/testing/FifoWatchdog.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() replaces the X's in place, so it needs a writable string, and pattern holds
        // the real name afterwards.
        std::string pattern = (fs::temp_directory_path() / "hc-files-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ec;
        // Removing entries needs write and search permission on the folder, so the owner gets them
        // back first. Errors go to ec, since a throw here would fail a test for its clean-up.
        fs::permissions(root_, fs::perms::owner_all, ec);
        fs::remove_all(root_, ec);
    }

    static std::string read(const fs::path& p)
    {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static std::set<std::string> names(const fs::path& dir)
    {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.insert(e.path().filename().string());
        return out;
    }
    static mode_t mode(const fs::path& p)
    {
        // lstat() looks at a link itself and not its target. The mask drops the file type and
        // keeps the permission bits along with set-user-ID, set-group-ID and sticky, so an
        // unexpected special bit fails the comparison as well.
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }

    fs::path root_;
};

TEST_F(FilesTest, AtomicWriteCreatesOrReplacesWithOwnerOnlyModeAndLeavesNoTemporary)
{
    const fs::path target = root_ / "settings.plist";
    ASSERT_FALSE(writeFileAtomically(target, "first"));
    EXPECT_EQ(read(target), "first");
    EXPECT_EQ(mode(target), 0600u);

    // A world-readable file is replaced whole, by a new file with the new mode.
    fs::permissions(target, fs::perms(0644));
    // 1 << 20 is 1,048,576 bytes, far more than the five of "first", so a short write would show
    // in the comparison.
    const std::string big(1 << 20, 'x');
    ASSERT_FALSE(writeFileAtomically(target, big));
    EXPECT_EQ(read(target), big);
    EXPECT_EQ(mode(target), 0600u);
    EXPECT_EQ(names(root_), (std::set<std::string>{"settings.plist"}));
}

TEST_F(FilesTest, FailedAtomicWriteLeavesTheFolderAsItWas)
{
    // Destination is a folder: the rename fails after the bytes were written.
    fs::create_directory(root_ / "occupied");
    EXPECT_TRUE(writeFileAtomically(root_ / "occupied", "data"));
    EXPECT_EQ(names(root_), (std::set<std::string>{"occupied"}));
    // The listing above covers only the top level; this one shows that no temporary file ended up
    // inside the destination either.
    EXPECT_TRUE(fs::is_empty(root_ / "occupied"));

    // The folder does not exist: nothing is created anywhere.
    EXPECT_EQ(writeFileAtomically(root_ / "missing" / "f", "data"), std::errc::no_such_file_or_directory);
    EXPECT_EQ(names(root_), (std::set<std::string>{"occupied"}));
}

// What is read is a regular file, or a link to one; anything else fails at
// once: a FIFO nobody writes would hold the reader for good, and /dev/zero
// would never end.
TEST_F(FilesTest, ReadFileReadsOnlyARegularFile)
{
    std::ofstream(root_ / "general.log") << "a line\n";
    fs::create_symlink(root_ / "general.log", root_ / "link.log");
    fs::create_directory(root_ / "folder");
    ASSERT_EQ(::mkfifo((root_ / "fifo.log").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", root_ / "zero.log");
    struct Case {
        const char* name;
        fs::path path;
        std::error_code error;
    };
    const Case cases[] = {
        {"a regular file", root_ / "general.log", {}},
        {"a link to a regular file", root_ / "link.log", {}},
        {"a folder", root_ / "folder", std::make_error_code(std::errc::is_a_directory)},
        {"a FIFO", root_ / "fifo.log", std::make_error_code(std::errc::invalid_argument)},
        {"a link to /dev/zero", root_ / "zero.log", std::make_error_code(std::errc::invalid_argument)},
        {"missing", root_ / "none.log", std::make_error_code(std::errc::no_such_file_or_directory)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Made before the read so that it is already counting when the read might block. waited()
        // joins its thread, so the result is settled before the other checks run.
        platform::testing::FifoWatchdog watchdog(c.path);
        std::error_code ec;
        const std::string text = readFile(c.path, ec);
        EXPECT_FALSE(watchdog.waited()) << "the read waited for a writer";
        // Two error codes are equal only if their categories match too, so readFile() has to
        // report in the generic category that make_error_code() uses. The comparisons with a bare
        // std::errc elsewhere are looser and also accept a system error that maps to it.
        EXPECT_EQ(ec, c.error);
        EXPECT_EQ(text, c.error ? "" : "a line\n");
    }
}

TEST_F(FilesTest, UserTemporaryDirectoryIsPrivateAndRefusesForeignOrLooseFolders)
{
    // The expected name ends in the effective user id, for example "hushcaster-1000" for user
    // 1000.
    const fs::path expected = root_ / ("hushcaster-" + std::to_string(::geteuid()));
    MapEnvironment env{{"TMPDIR", root_.string()}};
    std::error_code ec;

    // Missing: created 0700. Present and private: reused.
    EXPECT_EQ(userTemporaryDirectory(env, ec), expected);
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(mode(expected), 0700u);
    EXPECT_EQ(userTemporaryDirectory(env, ec), expected);
    EXPECT_FALSE(ec);
    // The cases below plant their own entry under this name, so it must be free again.
    fs::remove(expected);

    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const fs::path elsewhere = root_ / "elsewhere";
    // Each case breaks one condition: 0755 lets group and others list and enter, and 0703 gives
    // others write and enter while the group has nothing. The link leads to a folder that is
    // itself 0700, so only the link can be the reason to refuse.
    Case refused[] = {
        {"group and others may enter", [&] { fs::create_directory(expected); fs::permissions(expected, fs::perms(0755)); }},
        {"others may write", [&] { fs::create_directory(expected); fs::permissions(expected, fs::perms(0703)); }},
        {"symbolic link to a private folder", [&] {
             fs::create_directory(elsewhere);
             fs::permissions(elsewhere, fs::perms(0700));
             fs::create_directory_symlink(elsewhere, expected);
         }},
        {"a plain file", [&] { std::ofstream(expected) << "x"; }},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.name);
        c.plant();
        EXPECT_EQ(userTemporaryDirectory(env, ec), fs::path());
        EXPECT_EQ(ec, std::errc::permission_denied);
        // remove() takes away a link and not its target, so the folder behind it needs a removal
        // of its own. Where a case made no such folder, remove_all() finds nothing and does no
        // harm.
        fs::remove(expected);
        fs::remove_all(elsewhere);
    }
}

TEST_F(FilesTest, UserTemporaryDirectoryRefusesAFolderOwnedBySomeoneElse)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to hand a folder to another user";
    // The test runs as user 0 here, hence the fixed suffix. Mode 0700 would be accepted, which
    // leaves the owner, changed to 12345 below, as the only ground for refusal.
    const fs::path planted = root_ / "hushcaster-0";
    fs::create_directory(planted);
    fs::permissions(planted, fs::perms(0700));
    ASSERT_EQ(::chown(planted.c_str(), 12345, 12345), 0);
    std::error_code ec;
    EXPECT_EQ(userTemporaryDirectory(MapEnvironment{{"TMPDIR", root_.string()}}, ec), fs::path());
    EXPECT_EQ(ec, std::errc::permission_denied);
}

} // namespace
} // namespace platform
