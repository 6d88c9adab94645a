#pragma once

#include <string_view>

namespace platform {

enum class ComparisonResult { orderedAscending = -1, orderedSame = 0, orderedDescending = 1 };

// The update framework's standard version comparator: compareVersion(a, b)
// answers orderedAscending when a is older than b, orderedDescending when a
// is newer, orderedSame when neither is.
//
// Rules:
//  1. A version is a row of parts: each maximal run of ASCII digits is a
//     number part, each maximal run of ASCII letters a text part; every other
//     character ('.', '-', '+', space, …) only separates parts.
//  2. Parts compare pairwise from the left; the first difference decides:
//     - two numbers by value, of any length ("10" > "9", "007" == "7");
//     - two texts by their letters ignoring ASCII case ("b" > "a", "RC" == "rc");
//     - a number against a text: the number is newer ("1.0.1" > "1.0b1",
//       a release follows its pre-releases).
//  3. When one version runs out of parts, the other one's remaining parts
//     decide: number parts of value 0 are skipped; then a text part makes
//     the longer version older ("1.0b1" < "1.0"), a number part makes it
//     newer ("1.0.1" > "1.0"), and nothing left makes them the same
//     ("1.0" == "1.0.0" == "1").
//  4. A version without parts (empty, or only separators) therefore ranks
//     as "0": the same as "0", older than "1", newer than "a" (by rule 3, a
//     lone text is a pre-release of nothing).
//
// Pure; callable from any thread.
class StandardVersionComparator {
public:
    ComparisonResult compareVersion(std::string_view version, std::string_view toVersion) const;
};

} // namespace platform
