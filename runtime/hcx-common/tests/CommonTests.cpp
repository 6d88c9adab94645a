/*
 * Tests UTF-8 validation against byte sequences with known valid prefixes, then environment
 * reading through an injected reader and through the real process environment, and finally the
 * version string.
 */
#include "hcx/common/Environment.h"
#include "hcx/common/Utf8.h"
#include "hcx/common/Version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace hcx {
namespace {

TEST(Utf8, ValidPrefixStopsAtTheFirstMalformedSequence)
{
    // The prefix counts bytes, not characters: the mixed case is 2 + 2 + 2 + 1 + 3 + 1 + 4 = 15. A
    // broken sequence contributes none of its bytes, so "a" followed by two bytes of a three-byte
    // form gives 1.
    struct Case {
        std::string bytes;
        std::size_t prefix;
    } const cases[] = {
        {"plain", 5},
        {"", 0},
        {"\xc3\xa9", 2}, // é
        {"gr\xc3\xbc\xc3\x9f \xe2\x82\xac \xf0\x9f\x8e\xa7", 15},
        {"\xf0\x9f\x8e\xa4", 4}, // U+1F3A4
        {"ab\x80", 2}, // stray continuation
        {"\xc3", 0}, // truncated
        {"a\xe2\x82", 1}, // truncated
        {"\xc0\xaf", 0}, // overlong
        {"\xe0\x80\xaf", 0}, // overlong
        {"\xf0\x8f\xbf\xbf", 0}, // overlong
        {"x\xed\xa0\x80", 1}, // surrogate
        {"\xf4\x90\x80\x80", 0}, // above U+10FFFF
        {"\xff", 0},
        {std::string("a\0b", 3), 3}, // NUL is a character
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(utf8_valid_prefix(c.bytes), c.prefix);
        EXPECT_EQ(is_valid_utf8(c.bytes), c.prefix == c.bytes.size());
    }
}

TEST(Environment, UnicodeValuesOnlyAndAbsentWithoutAReader)
{
    const EnvironmentReader read = [](const char* name) -> std::optional<std::string> {
        // Copied into a std::string so that the comparisons below look at the text, not at pointer
        // values.
        const std::string n = name;
        if (n == "GOOD")
            return "caf\xc3\xa9";
        if (n == "EMPTY")
            return "";
        if (n == "BAD")
            return "caf\xe9";
        return std::nullopt;
    };
    EXPECT_EQ(read_unicode(read, "GOOD"), "caf\xc3\xa9");
    // A variable set to nothing is still present, which differs from the nullopt expected for BAD
    // and MISSING.
    EXPECT_EQ(read_unicode(read, "EMPTY"), "");
    EXPECT_EQ(read_unicode(read, "BAD"), std::nullopt);
    EXPECT_EQ(read_unicode(read, "MISSING"), std::nullopt);
    EXPECT_EQ(read_unicode(EnvironmentReader{}, "GOOD"), std::nullopt);

    ::setenv("HCX_COMMON_TEST_VARIABLE", "1", 1);
    EXPECT_EQ(read_process_environment("HCX_COMMON_TEST_VARIABLE"), "1");
    ::unsetenv("HCX_COMMON_TEST_VARIABLE");
    EXPECT_EQ(read_process_environment("HCX_COMMON_TEST_VARIABLE"), std::nullopt);
}

TEST(Version, IsTheReleasedOne)
{
    // The literal is kept apart from HCX_SDK_VERSION, so changing the build's version fails here
    // until both agree.
    EXPECT_STREQ(kSdkVersion, "0.17.0");
}

} // namespace
} // namespace hcx
