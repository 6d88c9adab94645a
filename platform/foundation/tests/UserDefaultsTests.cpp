#include "platform/foundation/UUID.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/foundation/testing/RecordingUserDefaults.h"

#include "platform/foundation/Files.h"

#include <gtest/gtest.h>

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

TEST_F(FileDefaults, AnUnreadableFileIsKeptAsideNotOverwritten)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
    ASSERT_FALSE(writeFileAtomically(file, "{ not json"));
    FileUserDefaults defaults(file);
    EXPECT_EQ(defaults.object("anything"), std::nullopt);
    defaults.set("k", true);

    std::error_code ec;
    auto aside = file;
    aside += ".corrupt";
    EXPECT_EQ(readFile(aside, ec), "{ not json");
    EXPECT_EQ(FileUserDefaults(file).object("k"), Value(true));
}

TEST_F(FileDefaults, EntriesOfUnknownShapeAreSkipped)
{
    ASSERT_FALSE(createDirectories(file.parent_path()));
    ASSERT_FALSE(writeFileAtomically(file,
        R"({"list":[1,2],"null":null,"bad data":{"data":"***"},"obj":{"a":1},"ok":"yes"})"));
    FileUserDefaults defaults(file);
    for (const char* key : {"list", "null", "bad data", "obj"})
        EXPECT_EQ(defaults.object(key), std::nullopt) << key;
    EXPECT_EQ(defaults.string("ok"), "yes");
}

TEST_F(FileDefaults, AFailedWriteKeepsTheValueInMemory)
{
    // The folder cannot be created: a file is in its way.
    ASSERT_FALSE(writeFileAtomically(dir / "prefs", "x"));
    FileUserDefaults defaults(file);
    defaults.set("k", std::string("v"));
    EXPECT_TRUE(defaults.lastWriteError());
    EXPECT_EQ(defaults.string("k"), "v");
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
