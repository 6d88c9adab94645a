#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"

#include "platform/foundation/Files.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <set>

namespace platform {
namespace {

using Value = UserDefaults::Value;
using Data = UserDefaults::Data;

TEST(UserDefaults, TypedReadersFollowTheDocumentedRules)
{
    struct Case {
        const char* name;
        std::optional<Value> stored;
        bool boolean;
        std::optional<bool> asBool;
        std::optional<std::string> string;
        bool isData;
    };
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
        EXPECT_TRUE(defaults.journal().empty());
    }
}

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
    Data bytes{0, 1, 2, 0xFE, 0xFF, '{', '"'};
    {
        FileUserDefaults defaults(file);
        defaults.set("b", true);
        defaults.set("i", std::int64_t(-42));
        defaults.set("d", 2.5);
        defaults.set("s", std::string("Hushcaster_UID"));
        defaults.set("data", bytes);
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
    const Case cases[] = {
        {"not JSON", "{ not json", "not a JSON object"},
        {"not an object", "[1, 2]", "not a JSON object"},
        {"too large", "{\"k\": \"" + std::string(FileUserDefaults::kMaxFileBytes, 'x') + "\"}", "bytes, more than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(file.parent_path());
        ASSERT_FALSE(createDirectories(file.parent_path()));
        std::vector<std::string> reports;
        const auto report = [&](std::string_view m) { reports.emplace_back(m); };
        for (int launch = 0; launch < 2; ++launch) {
            ASSERT_FALSE(writeFileAtomically(file, c.contents + std::to_string(launch)));
            FileUserDefaults defaults(file, report);
            EXPECT_EQ(defaults.object("k"), std::nullopt);
            EXPECT_TRUE(defaults.lostStoredValues());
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
        FileUserDefaults untouched(file);
    }
    EXPECT_TRUE(std::filesystem::exists(file));
    auto aside = file;
    aside += ".corrupt";
    EXPECT_FALSE(std::filesystem::exists(aside));
    FileUserDefaults read(file);
    EXPECT_FALSE(read.boolean("k"));
    EXPECT_TRUE(std::filesystem::exists(aside));
}

TEST_F(FileDefaults, EntriesOfUnknownShapeAreKeptAsTheyWere)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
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
    EXPECT_EQ(written, nlohmann::json::parse(
        R"({"list":[1,2],"null":null,"bad data":{"data":"***"},"obj":{"a":1},"ok":"yes","new":1})"));
}

TEST_F(FileDefaults, ALinkedFileIsWrittenThroughItsLink)
{
    const auto real = dir / "dotfiles" / "hushcaster.json";
    ASSERT_FALSE(createDirectories(real.parent_path()));
    ASSERT_FALSE(writeFileAtomically(real, R"({"old":true})"));
    ASSERT_FALSE(createDirectories(file.parent_path()));
    std::filesystem::create_symlink("../dotfiles/hushcaster.json", file);
    {
        FileUserDefaults defaults(file);
        EXPECT_EQ(defaults.object("old"), Value(true));
        defaults.set("k", std::string("v"));
        EXPECT_FALSE(defaults.lastWriteError());
    }
    EXPECT_TRUE(std::filesystem::is_symlink(file));
    EXPECT_EQ(FileUserDefaults(real).string("k"), "v");
}

// Text that is not UTF-8 (a device name from any plug-in) is skipped, once
// reported, and every other write goes on.
TEST_F(FileDefaults, TextThatIsNotUtf8IsSkippedAndTheStoreStaysUsable)
{
    std::vector<std::string> reports;
    FileUserDefaults defaults(file, [&](std::string_view m) { reports.emplace_back(m); });
    defaults.set("uid", std::string("good"));
    defaults.set("uid", std::string("bad \xff name"));
    defaults.set("uid", std::string("bad \xc3 again"));
    defaults.set("other", true);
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
    defaults.set("k", std::string("v"));
    defaults.set("k", std::string("w"));
    EXPECT_TRUE(defaults.lastWriteError());
    EXPECT_EQ(defaults.string("k"), "w");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].starts_with("the settings could not be saved to " + file.string())) << reports[0];

    // Writable again, then failing again: reported again.
    std::filesystem::remove(dir / "prefs");
    defaults.set("k", std::string("x"));
    EXPECT_FALSE(defaults.lastWriteError());
    std::filesystem::remove_all(dir / "prefs");
    ASSERT_FALSE(writeFileAtomically(dir / "prefs", "x"));
    defaults.set("k", std::string("y"));
    EXPECT_EQ(reports.size(), 2u);
}

TEST(UUID, HasTheUpperCaseVersion4TextForm)
{
    const std::regex form("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto text = newUUIDString();
        EXPECT_TRUE(std::regex_match(text, form)) << text;
        seen.insert(text);
    }
    EXPECT_EQ(seen.size(), 100u);
}

} // namespace
} // namespace platform
