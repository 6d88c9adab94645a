/*
 * Checks StandardVersionComparator against a table of version pairs, each with the order expected
 * of its first version relative to its second. Each pair is also compared the other way round, so
 * a row covers both directions and needs no mirrored twin.
 */
#include "platform/update/VersionComparator.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(StandardVersionComparator, OrdersVersionsByItsWrittenRules)
{
    using R = ComparisonResult;
    struct Case {
        const char* a;
        const char* b;
        R expected;
    };
    // The 30-digit pair is too large for a 64-bit integer and differs only in its last digit. An
    // empty version has no parts: it equals 0, precedes 1, and follows a, because letters left
    // over mark the longer version as earlier.
    const Case cases[] = {
        {"43", "42", R::orderedDescending},
        {"42", "42", R::orderedSame},
        {"41", "42", R::orderedAscending},
        {"10", "9", R::orderedDescending},          // numbers, not text
        {"1.10", "1.9", R::orderedDescending},
        {"007", "7", R::orderedSame},               // leading zeros
        {"123456789012345678901234567890", "123456789012345678901234567889", R::orderedDescending},
        {"1.0", "1.0.0", R::orderedSame},           // trailing zeros
        {"1", "1.0.0", R::orderedSame},
        {"1.0.1", "1.0", R::orderedDescending},
        {"1.0b1", "1.0", R::orderedAscending},      // a pre-release precedes its release
        {"1.0.0b1", "1.0", R::orderedAscending},
        {"1.0.1", "1.0b1", R::orderedDescending},   // a number outranks a text
        {"1.0b2", "1.0b1", R::orderedDescending},
        {"1.0rc1", "1.0b9", R::orderedDescending},
        {"1.0RC1", "1.0rc1", R::orderedSame},       // case does not count
        {"1-2", "1.2", R::orderedSame},             // any separator
        {"", "", R::orderedSame},
        {"", "0", R::orderedSame},
        {"", "1", R::orderedAscending},
        {"1", "", R::orderedDescending},
        {"", "a", R::orderedDescending},
        {"...", "", R::orderedSame},
    };
    StandardVersionComparator comparator;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
        EXPECT_EQ(comparator.compareVersion(c.a, c.b), c.expected);
        // Swapping the two swaps the answer.
        EXPECT_EQ(static_cast<int>(comparator.compareVersion(c.b, c.a)), -static_cast<int>(c.expected));
    }
}

} // namespace
} // namespace platform
