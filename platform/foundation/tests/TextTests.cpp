/*
 * Pins down two text conversions with tables of inputs and exact outputs. For UTF-8, each byte
 * string goes through both the validity check and the lossy decoder, so the two cannot drift apart
 * on what counts as malformed. For dates, time points are rendered as UTC text at either
 * precision.
 */
#include "platform/foundation/Text.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(Utf8, ValidityAndLossyDecodingAgreeOnEveryForm)
{
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    // A cut-off sequence whose bytes so far were possible gives one replacement: E2 8F at the end
    // becomes a single U+FFFD. Bytes that could never begin a valid sequence together are replaced
    // one by one, so C0 AF gives two and F4 90 80 80 gives four.
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ascii", "abc\n", true, "abc\n"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x8F\x8E\xF0\x9F\x8E\xA4", true, "\xC3\xA9\xE2\x8F\x8E\xF0\x9F\x8E\xA4"},
        {"lone continuation", "a\x80z", false, "a" + fffd + "z"},
        {"overlong slash", "\xC0\xAF", false, fffd + fffd},
        {"overlong three-byte", "\xE0\x80\x80", false, fffd + fffd + fffd},
        {"surrogate", "\xED\xA0\x80", false, fffd + fffd + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},
        {"truncated at the end is one replacement", "ok\xE2\x8F", false, "ok" + fffd},
        {"truncated before ascii", "\xF0\x9F\x8E" "A", false, fffd + "A"},
        {"latin-1 byte", "caf\xE9", false, "caf" + fffd},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(isValidUtf8(c.bytes), c.valid);
        EXPECT_EQ(decodeUtf8Lossy(c.bytes), c.lossy);
    }
}

TEST(ISO8601, RendersUtcWithOrWithoutMillisecondsTruncated)
{
    using namespace std::chrono;
    struct Case {
        system_clock::time_point time;
        ISO8601Precision precision;
        const char* text;
    };
    const auto t = sys_days{year{2026} / 12 / 31} + 23h + 59min + 59s + 999ms + 900us;
    // Rounding would carry 23:59:59.9999 into 2027, hence the expected .999. One millisecond
    // before the epoch must round down to the previous second, giving 23:59:59.999 in 1969.
    const Case cases[] = {
        {system_clock::time_point{}, ISO8601Precision::milliseconds, "1970-01-01T00:00:00.000Z"},
        {t, ISO8601Precision::milliseconds, "2026-12-31T23:59:59.999Z"},
        {t, ISO8601Precision::seconds, "2026-12-31T23:59:59Z"},
        {sys_days{year{2024} / 2 / 29} + 7ms, ISO8601Precision::milliseconds, "2024-02-29T00:00:00.007Z"},
        {system_clock::time_point{} - 1ms, ISO8601Precision::milliseconds, "1969-12-31T23:59:59.999Z"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(formatISO8601(c.time, c.precision), c.text);
    }
}

} // namespace
} // namespace platform
