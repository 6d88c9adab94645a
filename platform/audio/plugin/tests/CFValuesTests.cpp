/*
 * Tests the CF value layer: object lifetimes, equality, number conversion, injected allocation
 * failures and bundle resource lookup. The live-object and over-release counters are shared by the
 * whole process, so tests note them first and compare against that starting value. Objects
 * obtained from Create or Copy calls are released by the test that made them, while constants need
 * no release. The conversion tests run tables of cases, each checking both the returned flag and
 * the value written.
 */
#include "platform/audio/plugin/CFValues.h"

#include <gtest/gtest.h>

#include <limits>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace platform {
namespace {

TEST(CFValues, LiveObjectsAreCountedUntilTheirLastRelease)
{
    const std::size_t live = CFLiveObjectCount();
    CFStringRef s = CFStringCreateWithCString(nullptr, "x", kCFStringEncodingUTF8);
    const SInt32 one = 1;
    CFNumberRef n = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
    EXPECT_EQ(CFLiveObjectCount(), live + 2);
    // A balanced retain and release must leave the count alone; only the last release lowers it.
    CFRetain(s);
    CFRelease(s);
    EXPECT_EQ(CFLiveObjectCount(), live + 2);
    CFRelease(s);
    CFRelease(n);
    EXPECT_EQ(CFLiveObjectCount(), live);
}

TEST(CFValues, ReleasingAFreedObjectIsCountedInsteadOfCorruptingMemory)
{
    const std::size_t over = CFOverReleaseCount();
    CFStringRef s = CFStringCreateWithCString(nullptr, "gone", kCFStringEncodingUTF8);
    CFRelease(s);
    // Deliberately one release too many: the object is already gone, and the call must only raise
    // the over-release count by one.
    CFRelease(s);
    EXPECT_EQ(CFOverReleaseCount(), over + 1);
}

TEST(CFValues, ConstantsAreImmortalAndShared)
{
    const std::size_t live = CFLiveObjectCount();
    const std::size_t over = CFOverReleaseCount();
    CFStringRef a = CFSTR("Hushcaster_UID");
    // Compares pointers, not text: the same literal must yield the same object each time.
    EXPECT_EQ(a, CFSTR("Hushcaster_UID"));
    // Three releases with no matching retain would free an ordinary object and count as
    // over-releases; for constants neither counter may move.
    for (int i = 0; i < 3; ++i) {
        CFRelease(a);
        CFRelease(kCFBooleanTrue);
    }
    EXPECT_STREQ(CFStringGetCStringPtr(a, kCFStringEncodingUTF8), "Hushcaster_UID");
    EXPECT_TRUE(CFBooleanGetValue(kCFBooleanTrue));
    EXPECT_EQ(CFLiveObjectCount(), live);
    EXPECT_EQ(CFOverReleaseCount(), over);
}

TEST(CFValues, EqualityComparesTypeAndValueExactly)
{
    CFStringRef made = CFStringCreateWithCString(nullptr, "Hushcaster_UID", kCFStringEncodingUTF8);
    CFStringRef lower = CFStringCreateWithCString(nullptr, "hushcaster_uid", kCFStringEncodingUTF8);
    // A created string and a constant are different objects, so this can only hold if the contents
    // are compared.
    EXPECT_TRUE(CFEqual(made, CFSTR("Hushcaster_UID")));
    EXPECT_EQ(CFStringCompare(made, CFSTR("Hushcaster_UID"), 0), kCFCompareEqualTo);
    EXPECT_FALSE(CFEqual(made, lower));
    EXPECT_NE(CFStringCompare(made, lower, 0), kCFCompareEqualTo);
    const SInt64 seven = 7;
    const Float64 sevenReal = 7.0;
    CFNumberRef a = CFNumberCreate(nullptr, kCFNumberSInt64Type, &seven);
    CFNumberRef b = CFNumberCreate(nullptr, kCFNumberFloat64Type, &sevenReal);
    // The integer 7 and the real 7.0 are equal although they are stored differently, while a
    // number never equals a string.
    EXPECT_TRUE(CFEqual(a, b));
    EXPECT_FALSE(CFEqual(a, made));
    CFUUIDRef u = CFUUIDCreateFromUUIDBytes(nullptr, CFUUIDGetUUIDBytes(CFUUIDGetConstantUUIDWithBytes(
                                                         nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)));
    EXPECT_TRUE(CFEqual(u, CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16)));
    // Differs from u in the last byte alone, 0 instead of 16, so all sixteen bytes must take part
    // in the comparison.
    EXPECT_FALSE(CFEqual(u, CFUUIDGetConstantUUIDWithBytes(nullptr, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0)));
    // Releases just the five created objects; the constant UUIDs and strings are left alone.
    for (CFTypeRef o : {CFTypeRef(made), CFTypeRef(lower), CFTypeRef(a), CFTypeRef(b), CFTypeRef(u)})
        CFRelease(o);
}

TEST(CFValues, NumbersConvertAndReportLossyConversions)
{
    // One of integer and real is used, as type says; as32 is the value expected in a 32-bit read
    // and exact the expected return value.
    struct Case {
        CFNumberType type;
        SInt64 integer;
        Float64 real;
        SInt32 as32;
        bool exact;
    };
    // Integers too wide keep their low 32 bits: 2^32 reads as 0 and 2^32 + 3 as 3, both lossy. The
    // real 2.0 converts exactly, while 2.5 loses its fraction and reads as 2.
    for (const Case& c : {Case{kCFNumberSInt32Type, -5, 0, -5, true}, Case{kCFNumberSInt64Type, SInt64(1) << 32, 0, 0, false},
             Case{kCFNumberSInt64Type, (SInt64(1) << 32) + 3, 0, 3, false}, Case{kCFNumberFloat64Type, 0, 2.0, 2, true},
             Case{kCFNumberFloat64Type, 0, 2.5, 2, false}}) {
        // The unused field is 0 in each case, so the sum is the number under test.
        SCOPED_TRACE(c.integer + c.real);
        // CFNumberCreate reads a value of the width the type names, so the 32-bit case needs a
        // real SInt32 to point at.
        SInt32 narrow = SInt32(c.integer);
        const void* value = c.type == kCFNumberFloat64Type ? static_cast<const void*>(&c.real)
            : c.type == kCFNumberSInt32Type               ? static_cast<const void*>(&narrow)
                                                          : static_cast<const void*>(&c.integer);
        CFNumberRef n = CFNumberCreate(nullptr, c.type, value);
        // 99 is no expected result, so it shows whether the value is written even when the
        // conversion is reported as lossy.
        SInt32 got = 99;
        EXPECT_EQ(CFNumberGetValue(n, kCFNumberSInt32Type, &got), c.exact);
        EXPECT_EQ(got, c.as32);
        CFRelease(n);
    }
}

// A stored real is converted with its range checked: beyond the integer's
// range it is held at the nearest end, NaN reads as 0, and both are lossy.
TEST(CFValues, RealsOutsideTheIntegerRangeConvertToItsEndsAndAreReportedLossy)
{
    constexpr SInt64 max64 = std::numeric_limits<SInt64>::max(), min64 = std::numeric_limits<SInt64>::min();
    constexpr SInt32 max32 = std::numeric_limits<SInt32>::max(), min32 = std::numeric_limits<SInt32>::min();
    struct Case {
        Float64 real;
        SInt64 as64;
        bool exact64;
        SInt32 as32;
        bool exact32;
    };
    // The cases sit on the edges. 2^63 is one more than the largest SInt64, but −2^63 is exactly
    // the smallest. 2^31 fits 64 bits and is one too many for 32, whereas −2^31 fits both. −7.75
    // drops its fraction towards zero and gives −7.
    for (const Case& c : {Case{std::numeric_limits<Float64>::quiet_NaN(), 0, false, 0, false},
             Case{1e300, max64, false, max32, false}, Case{-1e300, min64, false, min32, false},
             Case{std::numeric_limits<Float64>::infinity(), max64, false, max32, false},
             Case{9223372036854775808.0, max64, false, max32, false}, // 2^63
             Case{-9223372036854775808.0, min64, true, min32, false}, // −2^63
             Case{2147483648.0, SInt64(1) << 31, true, max32, false}, Case{-2147483648.0, min32, true, min32, true},
             Case{-7.75, -7, false, -7, false}}) {
        SCOPED_TRACE(c.real);
        CFNumberRef n = CFNumberCreate(nullptr, kCFNumberFloat64Type, &c.real);
        SInt64 got64 = 99;
        EXPECT_EQ(CFNumberGetValue(n, kCFNumberSInt64Type, &got64), c.exact64);
        EXPECT_EQ(got64, c.as64);
        SInt32 got32 = 99;
        EXPECT_EQ(CFNumberGetValue(n, kCFNumberSInt32Type, &got32), c.exact32);
        EXPECT_EQ(got32, c.as32);
        CFRelease(n);
    }
}

TEST(CFValues, InjectedFailuresMakeCreationsReturnNull)
{
    const std::size_t live = CFLiveObjectCount();
    // Both kinds of creation draw on the same count: the string and the first allocation use up
    // the two failures, and the third request succeeds.
    CFFailNextAllocations(2);
    EXPECT_EQ(CFStringCreateWithCString(nullptr, "a", kCFStringEncodingUTF8), nullptr);
    EXPECT_EQ(CFAllocatorAllocate(nullptr, 16, 0), nullptr);
    void* memory = CFAllocatorAllocate(nullptr, 16, 0);
    EXPECT_NE(memory, nullptr);
    CFAllocatorDeallocate(nullptr, memory);
    // Neither the failed string nor the raw memory block may leave anything in the live count.
    EXPECT_EQ(CFLiveObjectCount(), live);
}

TEST(CFValues, BundlesFindTheirResourcesOnlyWhenTheFileExists)
{
    // The process id keeps test processes that run at the same time out of each other's folder.
    auto dir = std::filesystem::temp_directory_path() / ("cfbundle-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the lookup.
    std::ofstream(dir / "Icon.icns") << "icns";
    CFBundleRegister("test.bundle", dir.c_str());
    CFBundleRef bundle = CFBundleGetBundleWithIdentifier(CFSTR("test.bundle"));
    ASSERT_NE(bundle, nullptr);
    EXPECT_EQ(CFBundleGetBundleWithIdentifier(CFSTR("test.other")), nullptr);
    CFURLRef url = CFBundleCopyResourceURL(bundle, CFSTR("Icon"), CFSTR("icns"), nullptr);
    ASSERT_NE(url, nullptr);
    CFStringRef path = CFURLCopyFileSystemPath(url);
    EXPECT_EQ(std::string(CFStringGetCStringPtr(path, kCFStringEncodingUTF8)), (dir / "Icon.icns").string());
    CFRelease(path);
    CFRelease(url);
    // The bundle is the same and only the file is absent, so the null result comes from the check
    // on disk.
    EXPECT_EQ(CFBundleCopyResourceURL(bundle, CFSTR("Missing"), CFSTR("icns"), nullptr), nullptr);
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace platform
