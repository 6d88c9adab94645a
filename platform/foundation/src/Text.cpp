/*
 * Checks and repairs UTF-8, formats times as ISO 8601 in UTC, and measures JSON nesting without
 * parsing. Both UTF-8 functions walk the input through sequenceLength, which judges one sequence
 * at a time: validation stops at the first bad one, while lossy decoding replaces it and goes on.
 */
#include "platform/foundation/Text.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace platform {
namespace {

// Length of the well-formed UTF-8 sequence at the start of s, or 0 when it
// is ill-formed; *subpart receives how many leading bytes form a maximal
// subpart of a valid sequence (at least 1) in that case.
std::size_t sequenceLength(std::string_view s, std::size_t* subpart)
{
    // Reads s[0] unconditionally, so s must not be empty; both callers loop only while bytes
    // remain.
    const auto b0 = static_cast<std::uint8_t>(s[0]);
    *subpart = 1;
    if (b0 < 0x80)
        return 1;
    std::size_t need;
    std::uint8_t lo = 0x80, hi = 0xBF;
    // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 3;
        // The second byte has tighter bounds after some lead bytes: 0xE0 and 0xF0 would otherwise
        // allow overlong forms, 0xED the surrogates, and 0xF4 values above U+10FFFF.
        if (b0 == 0xE0)
            lo = 0xA0;
        else if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 4;
        if (b0 == 0xF0)
            lo = 0x90;
        else if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t i = 1; i < need; ++i) {
        if (i >= s.size())
            return 0;
        const auto b = static_cast<std::uint8_t>(s[i]);
        const std::uint8_t min = i == 1 ? lo : 0x80;
        const std::uint8_t max = i == 1 ? hi : 0xBF;
        if (b < min || b > max)
            return 0;
        *subpart = i + 1;
    }
    return need;
}

} // namespace

bool isValidUtf8(std::string_view bytes)
{
    while (!bytes.empty()) {
        std::size_t subpart;
        std::size_t n = sequenceLength(bytes, &subpart);
        if (n == 0)
            return false;
        bytes.remove_prefix(n);
    }
    return true;
}

std::string decodeUtf8Lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    while (!bytes.empty()) {
        std::size_t subpart;
        std::size_t n = sequenceLength(bytes, &subpart);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            // Skips only the bytes that formed a valid beginning: for E2 82 41 that is two bytes,
            // giving one replacement character and then "A".
            bytes.remove_prefix(subpart);
        } else {
            out.append(bytes.substr(0, n));
            bytes.remove_prefix(n);
        }
    }
    return out;
}

std::string formatISO8601(std::chrono::system_clock::time_point time, ISO8601Precision precision)
{
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time).time_since_epoch().count();
    // Division truncates towards zero, so times before 1970 are shifted to round down and keep
    // millis within 0 to 999. For ms = -1 this gives second -1 and 999 milliseconds, which is
    // 1969-12-31T23:59:59.999Z.
    const auto seconds = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
    const auto millis = static_cast<int>(ms - static_cast<long long>(seconds) * 1000);
    std::tm tm{};
    gmtime_r(&seconds, &tm);
    char buffer[64];
    if (precision == ISO8601Precision::milliseconds)
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    else
        std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900,
            tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return buffer;
}

bool isJSONNestedDeeperThan(std::string_view text, std::size_t maxDepth)
{
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (char c : text) {
        // Brackets inside strings do not count, and an escaped quote does not end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With maxDepth 1, "[[1]]" is reported at its second bracket, before the rest is
            // scanned.
            if (++depth > maxDepth)
                return true;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return false;
}

} // namespace platform
