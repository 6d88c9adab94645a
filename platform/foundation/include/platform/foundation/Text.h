#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// Decodes bytes as UTF-8, replacing each maximal ill-formed subsequence with
// U+FFFD, as Foundation's String(decoding:as:) does.
std::string decodeUtf8Lossy(std::string_view bytes);

// True when the JSON text opens more than maxDepth arrays or objects inside
// one another. A cheap scan with no recursion, for refusing a document before
// a parser builds it: what a parser then does with a value (copy, compare,
// print) recurses once per level. Brackets inside strings do not count; text
// that is not JSON may be answered either way (its parse fails anyway).
bool isJSONNestedDeeperThan(std::string_view text, std::size_t maxDepth);

// ISO 8601 internet date-time in UTC: "2026-01-31T23:59:59Z", or with three
// decimals of seconds "2026-01-31T23:59:59.123Z" (truncated, not rounded).
enum class ISO8601Precision { seconds, milliseconds };
std::string formatISO8601(std::chrono::system_clock::time_point time, ISO8601Precision precision);

} // namespace platform
