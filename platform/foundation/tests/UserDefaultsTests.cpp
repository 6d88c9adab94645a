/*
 * Exercises the settings store at two levels: the typed readers on an in-memory recording store,
 * and the JSON file store on real files in a temporary folder. Most file tests plant something at
 * the settings path, open a store, read to trigger loading, write, and then open a second store on
 * the same path to see what a relaunch would find. Reports collected through the callback and the
 * files left on disk are checked along the way. Some tests fork, either to drop root's rights or
 * to have two processes write at once. The last test checks the text form of new UUIDs.
 */
#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"

#include "platform/foundation/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <regex>
#include <set>

namespace platform {
namespace {

using Value = UserDefaults::Value;
using Data = UserDefaults::Data;

TEST(UserDefaults, TypedReadersFollowTheDocumentedRules)
{
    // boolean() and asBool() deliberately differ. The first always answers, taking absence as
    // false; the second answers only for values that plainly are a truth value. The integer 2 is
    // true for boolean() but nothing for asBool().
    struct Case {
        const char* name;
        std::optional<Value> stored;
        bool boolean;
        std::optional<bool> asBool;
        std::optional<std::string> string;
        bool isData;
    };
    // Strings are judged by their text for boolean(): "YES", "7" and even "  true" with leading
    // spaces are true, while "no", "0" and "" are false. No string counts for asBool(). Raw data
    // stays data, even when its single byte is the character 1.
    const Case cases[] = {
        {"absent", std::nullopt, false, std::nullopt, std::nullopt, false},
        {"true", Value(true), true, true, "1", false},
        {"false", Value(false), false, false, "0", false},
        {"integer 1", Value(std::int64_t(1)), true, true, "1", false},
        {"integer 0", Value(std::int64_t(0)), false, false, "0", false},
        {"integer 2", Value(std::int64_t(2)), true, std::nullopt, "2", false},
        {"double 0.5", Value(0.5), true, std::nullopt, "0.5", false},
        {"string YES", Value(std::string("YES")), true, std::nullopt, "YES", false},
        {"string  true", Value(std::string("  true")), true, std::nullopt, "  true", false},
        {"string 7", Value(std::string("7")), true, std::nullopt, "7", false},
        {"string no", Value(std::string("no")), false, std::nullopt, "no", false},
        {"string 0", Value(std::string("0")), false, std::nullopt, "0", false},
        {"empty string", Value(std::string()), false, std::nullopt, "", false},
        {"data", Value(Data{'1'}), false, std::nullopt, std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::RecordingUserDefaults defaults;
        if (c.stored)
            defaults.seed("k", *c.stored);
        EXPECT_EQ(defaults.boolean("k"), c.boolean);
        EXPECT_EQ(UserDefaults::asBool(defaults.object("k")), c.asBool);
        EXPECT_EQ(defaults.string("k"), c.string);
        EXPECT_EQ(defaults.data("k").has_value(), c.isData);
        // Neither seeding nor any of the readers may leave an entry in the journal.
        EXPECT_TRUE(defaults.journal().empty());
    }
}

// Gives each test an empty temporary folder and a settings path one level below it. The prefs
// folder is not created here, so a test that plants a file must create it first, and the others
// check that the store does so itself.
class FileDefaults : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hushcaster-defaults-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        file = dir / "prefs" / "zip.Vellik.Hushcaster.json";
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    std::filesystem::path dir;
    std::filesystem::path file;
};

TEST_F(FileDefaults, EveryKindSurvivesARelaunch)
{
    // NUL, bytes that are not valid UTF-8, and characters with a meaning in JSON: the data must
    // come back unchanged although the file is JSON text.
    Data bytes{0, 1, 2, 0xFE, 0xFF, '{', '"'};
    {
        FileUserDefaults defaults(file);
        defaults.set("b", true);
        defaults.set("i", std::int64_t(-42));
        defaults.set("d", 2.5);
        defaults.set("s", std::string("Hushcaster_UID"));
        defaults.set("data", bytes);
        // Set and then removed, to show that a removal reaches the file as well as the memory.
        defaults.set("gone", std::string("x"));
        defaults.removeObject("gone");
        EXPECT_FALSE(defaults.lastWriteError());
    }
    FileUserDefaults relaunched(file);
    EXPECT_EQ(relaunched.object("b"), Value(true));
    EXPECT_EQ(relaunched.object("i"), Value(std::int64_t(-42)));
    EXPECT_EQ(relaunched.object("d"), Value(2.5));
    EXPECT_EQ(relaunched.string("s"), "Hushcaster_UID");
    EXPECT_EQ(relaunched.data("data"), bytes);
    EXPECT_EQ(relaunched.object("gone"), std::nullopt);

    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    // Settings are private to the user: the mask drops the file type bits, leaving read and write
    // for the owner on the file and owner-only access on the folder the store created.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(file.parent_path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
}

// A file the store cannot use is kept, every time, beside a fresh start; the
// next launch does not take the empty store for a first one.
TEST_F(FileDefaults, AnUnusableFileIsKeptAsideAndReported)
{
    struct Case {
        const char* name;
        std::string contents;
        const char* reason;
    };
    // The last text puts kMaxFileBytes characters inside its quotes, so the surrounding JSON alone
    // takes it past the size bound.
    const Case cases[] = {
        {"not JSON", "{ not json", "not a JSON object"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"too large", "{\"k\": \"" + std::string(FileUserDefaults::kMaxFileBytes, 'x') + "\"}", "bytes, more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        // The file helpers return an error that converts to true on failure, so ASSERT_FALSE here
        // means the step succeeded.
        ASSERT_FALSE(createDirectories(file.parent_path()));
        std::vector<std::string> reports;
        const auto report = [&](std::string_view m) { reports.emplace_back(m); };
        // Each launch finds a different damaged file, told apart by the digit at its end. The
        // first must be kept as ".corrupt" and the second as ".corrupt.1", so a later backup never
        // replaces an earlier one.
        for (int launch = 0; launch < 2; ++launch) {
            ASSERT_FALSE(writeFileAtomically(file, c.contents + std::to_string(launch)));
            FileUserDefaults defaults(file, report);
            EXPECT_EQ(defaults.object("k"), std::nullopt);
            EXPECT_TRUE(defaults.lostStoredValues());
            // The write starts a fresh file at the settings path. After the second launch it stays
            // there, and the relaunch below reads it.
            defaults.set("k", true);
        }
        std::error_code ec;
        auto aside = file;
        aside += ".corrupt";
        EXPECT_EQ(readFile(aside, ec), c.contents + "0");
        aside += ".1";
        EXPECT_EQ(readFile(aside, ec), c.contents + "1") << "the first backup was replaced";
        ASSERT_EQ(reports.size(), 2u);
        EXPECT_NE(reports[1].find(c.reason), std::string::npos) << reports[1];
        EXPECT_NE(reports[1].find("kept as " + aside.string()), std::string::npos) << reports[1];
        // The loss is reported by the launch that met the damaged file; once a good file is in
        // place, the next launch starts without that mark.
        FileUserDefaults relaunched(file);
        EXPECT_EQ(relaunched.object("k"), Value(true));
        EXPECT_FALSE(relaunched.lostStoredValues());
    }
}

// A launch that reads no setting (a passive one) leaves the file as it is,
// even one the store would set aside.
TEST_F(FileDefaults, NothingIsReadOrMovedBeforeTheFirstAccess)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
    ASSERT_FALSE(writeFileAtomically(file, "{ not json"));
    {
        // Construction and destruction alone must not touch the disk.
        FileUserDefaults untouched(file);
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    auto aside = file;
    aside += ".corrupt";
    EXPECT_FALSE(std::filesystem::exists(aside));
    FileUserDefaults read(file);
    // This read is the first access, so it is what loads the file and moves it aside.
    EXPECT_FALSE(read.boolean("k"));
    EXPECT_TRUE(std::filesystem::exists(aside));
}

TEST_F(FileDefaults, EntriesOfUnknownShapeAreKeptAsTheyWere)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
    // Only "ok" has a shape the store understands. The others read as absent but must survive a
    // rewrite, since dropping them would destroy entries the store merely cannot interpret. "gone"
    // is such an entry too, and removing it by name must still work.
    ASSERT_FALSE(writeFileAtomically(file,
        R"({"list":[1,2],"null":null,"bad data":{"data":"***"},"obj":{"a":1},"ok":"yes","gone":[3]})"));
    {
        FileUserDefaults defaults(file);
        for (const char* key : {"list", "null", "bad data", "obj"})
            EXPECT_EQ(defaults.object(key), std::nullopt) << key;
        EXPECT_EQ(defaults.string("ok"), "yes");
        defaults.set("new", std::int64_t(1));
        defaults.removeObject("gone");
    }
    std::error_code ec;
    const auto written = nlohmann::json::parse(readFile(file, ec));
    // Parsed values are compared, so key order and spacing in the file do not matter.
    EXPECT_EQ(written, nlohmann::json::parse(
        R"({"list":[1,2],"null":null,"bad data":{"data":"***"},"obj":{"a":1},"ok":"yes","new":1})"));
}

TEST_F(FileDefaults, ALinkedFileIsWrittenThroughItsLink)
{
    const auto real = dir / "dotfiles" / "hushcaster.json";
    ASSERT_FALSE(createDirectories(real.parent_path()));
    ASSERT_FALSE(writeFileAtomically(real, R"({"old":true})"));
    ASSERT_FALSE(createDirectories(file.parent_path()));
    // The relative target is resolved from the folder holding the link, so it leads from prefs to
    // dotfiles/hushcaster.json.
    std::filesystem::create_symlink("../dotfiles/hushcaster.json", file);
    {
        FileUserDefaults defaults(file);
        EXPECT_EQ(defaults.object("old"), Value(true));
        defaults.set("k", std::string("v"));
        EXPECT_FALSE(defaults.lastWriteError());
    }
    // Renaming a new file onto the link's own path would have replaced the link and left the real
    // file with its old content.
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(FileUserDefaults(real).string("k"), "v");
}

// Text that is not UTF-8 (a device name from any plug-in) is skipped, once
// reported, and every other write goes on.
TEST_F(FileDefaults, TextThatIsNotUtf8IsSkippedAndTheStoreStaysUsable)
{
    std::vector<std::string> reports;
    FileUserDefaults defaults(file, [&](std::string_view m) { reports.emplace_back(m); });
    // The good value is stored first, so a rejected one has something to destroy: "uid" must stay
    // "good" both in memory and in the file.
    defaults.set("uid", std::string("good"));
    defaults.set("uid", std::string("bad \xff name"));
    defaults.set("uid", std::string("bad \xc3 again"));
    defaults.set("other", true);
    // Skipping a text is not a failed write, so no error remains, and the two rejected values give
    // a single report.
    EXPECT_FALSE(defaults.lastWriteError());
    EXPECT_EQ(defaults.string("uid"), "good");
    EXPECT_EQ(reports, std::vector<std::string>{"the setting uid was not saved: its text is not valid UTF-8"});
    FileUserDefaults relaunched(file);
    EXPECT_EQ(relaunched.string("uid"), "good");
    EXPECT_EQ(relaunched.object("other"), Value(true));
}

TEST_F(FileDefaults, AFailedWriteKeepsTheValueInMemoryAndIsReportedOncePerCause)
{
    // The folder cannot be created: a file is in its way.
    ASSERT_FALSE(writeFileAtomically(dir / "prefs", "x"));
    std::vector<std::string> reports;
    FileUserDefaults defaults(file, [&](std::string_view m) { reports.emplace_back(m); });
    // Both writes fail for the same cause: the newer value "w" is kept in memory, but only the
    // first failure is reported.
    defaults.set("k", std::string("v"));
    defaults.set("k", std::string("w"));
    EXPECT_TRUE(defaults.lastWriteError());
    EXPECT_EQ(defaults.string("k"), "w");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("the settings could not be saved to " + file.string())) << reports[0];

    // Writable again, then failing again: reported again.
    std::filesystem::remove(dir / "prefs");
    // A successful write clears the error and also the memory of having reported it, so the same
    // cause counts as new when it returns.
    defaults.set("k", std::string("x"));
    EXPECT_FALSE(defaults.lastWriteError());
    std::filesystem::remove_all(dir / "prefs");
    ASSERT_FALSE(writeFileAtomically(dir / "prefs", "x"));
    defaults.set("k", std::string("y"));
    EXPECT_EQ(reports.size(), 2u);
}

// Whatever recurses over a parsed value (printing it back, copying it) must
// never meet the nesting a hostile file can hold: past the bound the file is
// refused at parse time, like any unreadable one.
TEST_F(FileDefaults, ADocumentIsReadOnlyUpToTheNestingBound)
{
    struct Case {
        std::size_t depth; // of the whole document, its top object included
        bool read;
    };
    // The bound is inclusive: a document nested exactly kMaxNesting deep is read, and one level
    // more is refused.
    const Case cases[] = {
        {200000, false},
        {UserDefaults::kMaxNesting + 1, false},
        {UserDefaults::kMaxNesting, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        std::filesystem::remove_all(file.parent_path());
        ASSERT_FALSE(createDirectories(file.parent_path()));
        // The outer object is itself one level, so depth - 1 arrays go inside it. A depth of 3
        // gives {"ok":true,"deep":[[]]}.
        const std::string text = R"({"ok":true,"deep":)" + std::string(c.depth - 1, '[') + std::string(c.depth - 1, ']') + "}";
        ASSERT_FALSE(writeFileAtomically(file, text));
        std::vector<std::string> reports;
        {
            FileUserDefaults defaults(file, [&](std::string_view m) { reports.emplace_back(m); });
            EXPECT_EQ(defaults.object("ok").has_value(), c.read);
            EXPECT_EQ(defaults.lostStoredValues(), !c.read);
            // Writing makes the store print the whole document again, so the accepted nesting has
            // to survive parsing and printing alike.
            defaults.set("k", true);
            EXPECT_FALSE(defaults.lastWriteError());
        }
        std::error_code ec;
        if (c.read) {
            auto expected = nlohmann::json::parse(text);
            expected["k"] = true;
            EXPECT_EQ(nlohmann::json::parse(readFile(file, ec)), expected) << "the nested entry was not kept";
            EXPECT_TRUE(reports.empty());
        } else {
            // A refused file is kept byte for byte under the new name, with one report that names
            // the nesting as the reason.
            auto aside = file;
            aside += ".corrupt";
            EXPECT_EQ(readFile(aside, ec), text);
            EXPECT_EQ(reports.size(), 1u);
            for (const auto& report : reports)
                EXPECT_NE(report.find("levels deep"), std::string::npos) << report;
            EXPECT_EQ(FileUserDefaults(file).object("k"), Value(true));
        }
    }
}

// Only a regular file is read, and only through a link to one: anything else
// at the settings path is moved aside as it is (a link as the link), and what
// a link points to is never opened for long, moved or replaced.
TEST_F(FileDefaults, WhatIsNoRegularFileIsMovedAsideNeverWhatALinkLeadsTo)
{
    struct Case {
        const char* name;
        // Run only after the folders have been cleared, because each case plants its own object at
        // the same path. The ASSERT macros inside return from the lambda alone, not from the test.
        std::function<void()> plant;
        std::filesystem::file_type asideType;
    };
    const auto folder = dir / "Documents";
    const auto pipe = dir / "pipe";
    const Case cases[] = {
        {"a link to a folder",
            [&] {
                ASSERT_FALSE(createDirectories(folder));
                ASSERT_FALSE(writeFileAtomically(folder / "letter.txt", "Dear"));
                std::filesystem::create_symlink(folder, file);
            },
            std::filesystem::file_type::symlink},
        {"a link loop",
            [&] {
                // The two links name each other, so following either never reaches a file.
                std::filesystem::create_symlink(file.filename().string() + ".other", file);
                std::filesystem::create_symlink(file.filename(), file.string() + ".other");
            },
            std::filesystem::file_type::symlink},
        {"a folder", [&] { ASSERT_FALSE(createDirectories(file)); }, std::filesystem::file_type::directory},
        {"a pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::filesystem::file_type::fifo},
        {"a link to a pipe",
            [&] {
                ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
                std::filesystem::create_symlink(pipe, file);
            },
            std::filesystem::file_type::symlink},
        {"a link to an endless device", [&] { std::filesystem::create_symlink("/dev/zero", file); },
            std::filesystem::file_type::symlink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        // The link targets lie outside the prefs folder and have to be cleared separately, or the
        // next mkfifo would fail on an existing name.
        std::filesystem::remove_all(folder);
        std::filesystem::remove(pipe);
        ASSERT_FALSE(createDirectories(file.parent_path()));
        c.plant();
        std::vector<std::string> reports;
        {
            FileUserDefaults defaults(file, [&](std::string_view m) { reports.emplace_back(m); });
            // Opening a pipe for reading normally blocks until a writer appears, and /dev/zero has
            // no end, so merely getting an answer here is part of the test.
            EXPECT_EQ(defaults.object("k"), std::nullopt);
            EXPECT_TRUE(defaults.lostStoredValues());
            defaults.set("k", true);
            EXPECT_FALSE(defaults.lastWriteError());
        }
        EXPECT_EQ(reports.size(), 1u);
        for (const auto& report : reports)
            EXPECT_NE(report.find("kept as " + file.string() + ".corrupt"), std::string::npos) << report;
        // symlink_status does not follow links, so it shows that the link itself was moved rather
        // than its target. The same call on the settings path shows that a regular file, not a
        // link, took its place.
        EXPECT_EQ(std::filesystem::symlink_status(file.string() + ".corrupt").type(), c.asideType);
        EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular);
        EXPECT_EQ(FileUserDefaults(file).object("k"), Value(true));
        if (std::string_view(c.name) == "a link to a folder") {
            std::error_code ec;
            EXPECT_EQ(readFile(folder / "letter.txt", ec), "Dear") << "the folder linked to was moved";
        }
    }
}

// Runs check where root's right to read anything does not apply: in a child
// process that has become nobody when the tests run as root, here otherwise.
// Returns what check found wrong (empty: nothing).
std::string asUserWithoutPrivileges(const std::function<std::string()>& check)
{
    // File permissions already bind an ordinary user, so the check can run in this process.
    if (::geteuid() != 0)
        return check();
    // Carries the child's findings back, as a forked child shares no later memory changes with its
    // parent.
    int fds[2];
    if (::pipe(fds) != 0)
        return "no pipe";
    const pid_t pid = ::fork();
    // The child leaves through _exit. Returning would make it run the rest of the test and the
    // fixture's TearDown, which would delete the folder under the parent.
    if (pid == 0) {
        ::close(fds[0]);
        const uid_t nobody = 65534;
        // The groups go first and the user last: once setuid has given up root, the process could
        // no longer change its groups.
        const std::string found = ::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0
            ? check()
            : "the privileges could not be dropped";
        (void)!::write(fds[1], found.data(), found.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string found;
    char buffer[512];
    // Reads until end of file, which comes only when every write end is closed; the parent
    // therefore closes its own copy first. Reading before waiting also keeps a child with a long
    // message from blocking on a full pipe.
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;)
        found.append(buffer, std::size_t(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child that crashed may have written nothing, which would otherwise look like a check that
    // found no fault.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        found += " (the check's process ended abnormally)";
    return found;
}

// A file the user may not read is no damaged file: it is neither moved aside
// nor written over, and each write says why it failed.
TEST_F(FileDefaults, AFileThatMayNotBeReadIsLeftAsItIs)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
    ASSERT_FALSE(writeFileAtomically(file, R"({"k":"kept"})"));
    // The folders are open to everyone: only the file itself is closed.
    std::filesystem::permissions(dir, std::filesystem::perms::all);
    // The other user must be able to enter both folders, and creating or renaming files there must
    // be allowed too. What fails is then due to the file's own mode.
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::all);
    std::filesystem::permissions(file, std::filesystem::perms::none);

    // Findings are collected as text, because a failed EXPECT in a forked child would not be
    // counted by the parent's test run.
    const std::string found = asUserWithoutPrivileges([&] {
        std::vector<std::string> reports;
        FileUserDefaults defaults(file, [&](std::string_view m) { reports.emplace_back(m); });
        std::string found;
        if (defaults.object("k"))
            found += "a value was read; ";
        // Values exist but could not be loaded, so the store must not pass for a first launch,
        // even though nothing was moved aside.
        if (!defaults.lostStoredValues())
            found += "the store takes itself for a first launch; ";
        defaults.set("k", std::string("new"));
        // Two error codes are equal only if number and category both match; this one belongs to
        // the generic category.
        if (defaults.lastWriteError() != std::make_error_code(std::errc::permission_denied))
            found += "the write did not fail with the read's error: " + defaults.lastWriteError().message() + "; ";
        if (defaults.string("k") != "new")
            found += "the value was not kept in memory; ";
        if (reports.empty() || reports[0].find("could not be read (Permission denied)") == std::string::npos)
            found += "not reported: " + (reports.empty() ? std::string("nothing") : reports[0]);
        return found;
    });
    EXPECT_EQ(found, "");
    // The owner gets read access back so that the test can compare the content when it does not
    // run as root.
    std::filesystem::permissions(file, std::filesystem::perms::owner_read);
    std::error_code ec;
    EXPECT_EQ(readFile(file, ec), R"({"k":"kept"})");
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".corrupt")) << "labelled corrupt";
}

// A writer killed between writing its temporary file and renaming it leaves
// the file behind; the next write, under the lock, removes it and only it.
TEST_F(FileDefaults, TemporaryFilesOfKilledWritersAreRemoved)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
    const auto folder = file.parent_path();
    // A temporary file is named with a leading dot, the settings file's name, ".tmp-" and six
    // characters, as in ".zip.Vellik.Hushcaster.json.tmp-Ab12Cd".
    const std::string own = "." + file.filename().string() + ".tmp-";
    const std::filesystem::path stale = folder / (own + "Ab12Cd");
    // Near misses that must stay: a suffix of five characters, the temporary file of another
    // settings file, and a name without the leading dot.
    const std::filesystem::path others[] = {folder / (own + "Ab12C"), folder / ".other.json.tmp-Ab12Cd",
        folder / (file.filename().string() + ".tmp-Ab12Cd")};
    for (const auto& path : others)
        ASSERT_FALSE(writeFileAtomically(path, "{}"));
    ASSERT_FALSE(writeFileAtomically(stale, R"({"half":)"));
    FileUserDefaults defaults(file);
    // Cleaning up is part of a write, so one change is enough to remove the stale file.
    defaults.set("k", true);
    EXPECT_FALSE(std::filesystem::exists(stale));
    for (const auto& path : others)
        EXPECT_TRUE(std::filesystem::exists(path)) << path;
}

// Two stores on one file (two processes of the user): each change lands on
// what the other saved, instead of the whole file as one read it at start.
TEST_F(FileDefaults, StoresSharingAFileKeepEachOthersChanges)
{
    FileUserDefaults first(file);
    FileUserDefaults second(file);
    first.set("gone", true);
    // Makes the second store load the file while it holds only "gone", so its copy is out of date
    // once "a" is written.
    EXPECT_EQ(second.object("a"), std::nullopt); // read before the first one's changes
    first.set("a", std::int64_t(1));
    // Writing back the second store's old copy would lose "a". It has to read the file again, add
    // "b" to what it finds and save that.
    second.set("b", std::int64_t(2));
    first.removeObject("gone");
    first.set("a", std::int64_t(3));
    FileUserDefaults relaunched(file);
    EXPECT_EQ(relaunched.object("a"), Value(std::int64_t(3)));
    EXPECT_EQ(relaunched.object("b"), Value(std::int64_t(2)));
    EXPECT_EQ(relaunched.object("gone"), std::nullopt);
    // Each has read the other's changes with its own write.
    EXPECT_EQ(first.object("b"), Value(std::int64_t(2)));
}

// Two processes writing at once: the re-read and the write of each change
// happen under the lock, so no change is lost between another's read and
// write.
TEST_F(FileDefaults, WritersInTwoProcessesLoseNoChange)
{
    const int changes = 40;
    // Each process builds its own store inside this function, after the fork, so neither inherits
    // the other's loaded values or open files.
    const auto write = [&](const std::string& prefix) {
        FileUserDefaults defaults(file);
        for (int i = 0; i < changes; ++i)
            defaults.set(prefix + std::to_string(i), std::int64_t(i));
    };
    const pid_t pid = ::fork();
    if (pid == 0) {
        write("child");
        ::_exit(0);
    }
    // A failed fork returns -1; the child never gets here, as it ends right after its writes.
    ASSERT_GT(pid, 0);
    write("parent");
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The prefixes keep the keys apart, so all 80 entries must be present; a missing one means
    // that one process overwrote the other's change.
    FileUserDefaults written(file);
    for (const char* prefix : {"child", "parent"})
        for (int i = 0; i < changes; ++i)
            EXPECT_EQ(written.object(prefix + std::to_string(i)), Value(std::int64_t(i))) << prefix << i;
}

TEST(UUID, HasTheUpperCaseVersion4TextForm)
{
    // The third group starts with the version digit 4, and the fourth with 8, 9, A or B, which
    // marks the standard variant.
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = newUUIDString();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    // A set drops duplicates, so 100 entries mean that no text was repeated.
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace platform
