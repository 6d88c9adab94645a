/*
 * Checks the message codec from both directions: what encode writes, decode must read back
 * unchanged, while damaged frames and oversized input must be refused. Refusal shows as an empty
 * optional rather than an exception. The damaged frames are built from encode's own output, so
 * they depend on encode working. Type conformance is checked separately on bare values.
 */
#include "platform/xpc/XPCMessage.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(XPCMessageTest, RoundTripsEveryValueType)
{
    // The id has eight different bytes, so a reordered or dropped one shows up. The int64 minimum
    // is written as a subtraction because 9223372036854775808 does not fit a signed 64-bit
    // literal.
    const XPCMessage message{XPCMessage::Kind::reply, 0x0102030405060708ull, "installDriverFromPath:expectedRevision:reply:",
        {XPCValue{}, XPCValue{std::string("/path/ü")}, XPCValue{std::int64_t{-9223372036854775807 - 1}}, XPCValue{true},
            XPCValue{false}, XPCValue{std::string()}}};
    const auto bytes = encode(message);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_EQ(decode(*bytes), message);
}

TEST(XPCMessageTest, RefusesMalformedFrames)
{
    const std::string good = *encode({XPCMessage::Kind::request, 7, "sel", {XPCValue{std::string("ab")}}});
    // Patches a copy, so good stays valid and each case built this way alters one byte.
    auto with = [&](std::size_t at, char byte) {
        std::string copy = good;
        copy[at] = byte;
        return copy;
    };
    // Layout: magic 0-3, version 4, kind 5, id 6-13, selector length 14-15,
    // selector 16-18, count 19, tag 20, string length 21-24, bytes 25-26.
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The last case has a one-byte selector, which puts its count at offset 17: substr keeps bytes
    // 0-16, then count 1, tag 3 and payload 2 are appended.
    const Case cases[] = {
        {"empty", ""},
        {"bad magic", with(0, 'X')},
        {"other version", with(4, 2)},
        {"kind zero", with(5, 0)},
        {"kind four", with(5, 4)},
        {"selector longer than frame", with(14, 100)},
        {"count beyond values", with(19, 2)},
        {"unknown tag", with(20, 9)},
        {"string longer than frame", with(21, 50)},
        {"invalid UTF-8", with(25, static_cast<char>(0xC0))},
        {"trailing byte", good + "x"},
        {"truncated", good.substr(0, good.size() - 1)},
        {"bool not 0 or 1", encode({XPCMessage::Kind::request, 1, "s", {XPCValue{true}}})->substr(0, 17) + "\x01\x03\x02"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(decode(c.bytes).has_value());
    }
}

TEST(XPCMessageTest, LimitsAreEnforcedOnBothSides)
{
    EXPECT_FALSE(encode({XPCMessage::Kind::request, 1, "s", {XPCValue{std::string(kXPCMaxStringSize + 1, 'a')}}}));
    EXPECT_FALSE(encode({XPCMessage::Kind::request, 1, std::string(kXPCMaxSelectorSize + 1, 's'), {}}));
    EXPECT_FALSE(encode({XPCMessage::Kind::request, 1, "s", std::vector<XPCValue>(kXPCMaxValues + 1)}));
    EXPECT_FALSE(decode(std::string(kXPCMaxMessageSize + 1, 'H')));
}

TEST(XPCMessageTest, TypesConform)
{
    // An empty XPCValue stands for an absent string, so only the optional type accepts it.
    EXPECT_TRUE(conforms(XPCValue{}, XPCType::optionalString));
    EXPECT_FALSE(conforms(XPCValue{}, XPCType::string));
    EXPECT_TRUE(conforms(XPCValue{std::string("a")}, XPCType::optionalString));
    EXPECT_FALSE(conforms(XPCValue{std::int64_t{1}}, XPCType::boolean));
    EXPECT_FALSE(conforms(XPCValue{true}, XPCType::int64));
}

} // namespace
} // namespace platform
