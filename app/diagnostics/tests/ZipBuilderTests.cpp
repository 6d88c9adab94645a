/*
 * Checks the bytes ZipBuilder produces against the ZIP format: checksums, header layout, DOS
 * dates, the limit on names, and the private file that write() leaves on disk. The archive tests
 * read fields at fixed offsets through u32 and u16, going from the end record to the central
 * directory and from there to the local headers, so they need no ZIP library. The write tests
 * share a fixture whose TMPDIR is a scratch folder and whose log sink shows whether write() stayed
 * silent or reported a failure.
 */
#include "hushcaster/diagnostics/ZipBuilder.h"

#include "TestSupport.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <regex>

namespace hushcaster {
namespace {

using namespace test;

// Reads a little-endian 32-bit field, the byte order of ZIP. Each byte goes through unsigned char
// first, because a plain char may be signed and a byte of 0x80 or more would then set all the
// higher bits too. The caller must make sure that at + 3 lies inside the string.
std::uint32_t u32(const std::string& b, std::size_t at)
{
    return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at]))
        | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8
        | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16
        | static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
std::uint16_t u16(const std::string& b, std::size_t at)
{
    return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}

TEST(ZipBuilder, Crc32KnownValues)
{
    std::string all(256, '\0');
    // Bytes from 0x80 up show whether the checksum handles char as unsigned.
    for (int i = 0; i < 256; ++i)
        all[static_cast<std::size_t>(i)] = static_cast<char>(i);
    struct Case {
        std::string bytes;
        std::uint32_t crc; // zlib.crc32
    };
    for (const Case& c : {Case{"", 0}, Case{"a", 0xE8B7BE43}, Case{"123456789", 0xCBF43926}, Case{all, 0x29058C73}}) {
        SCOPED_TRACE(c.bytes.size());
        EXPECT_EQ(ZipBuilder::crc32(c.bytes), c.crc);
    }
}

TEST(ZipBuilder, EmptyArchiveIsOnlyTheEndRecord)
{
    const auto bytes = ZipBuilder::archive({});
    ASSERT_TRUE(bytes);
    // 22 bytes in all: the signature, then zeros, because the entry counts, the directory's size
    // and offset and the comment length are all 0.
    EXPECT_EQ(*bytes, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
}

TEST(ZipBuilder, LayoutOfThreeEntriesAndHeadersThatAgree)
{
    const std::string a(1000, 'g'), c = "meta";
    const ZipBuilder::Entries entries{{"general.log", a}, {"critical.log", ""}, {"meta.txt", c}};
    const auto bytes = ZipBuilder::archive(entries);
    ASSERT_TRUE(bytes);
    const std::string& z = *bytes;

    // Three local headers of 30 bytes, names of 11 + 12 + 8 = 31 bytes and contents of 1000, 0 and
    // 4 bytes put the directory at 1125.
    const std::size_t directoryOffset = 30 * 3 + 31 + a.size() + 0 + c.size();
    // The directory takes 3 * 46 + 31 = 169 bytes and the end record 22, so the archive has 1125 +
    // 169 + 22 = 1316. Asserted, because the offsets below depend on it.
    ASSERT_EQ(z.size(), directoryOffset + 169 + 22);
    const std::size_t end = z.size() - 22;
    EXPECT_EQ(u32(z, end), 0x06054b50u);
    EXPECT_EQ(u16(z, end + 8), 3);
    EXPECT_EQ(u16(z, end + 10), 3);
    EXPECT_EQ(u32(z, end + 12), 169u);
    EXPECT_EQ(u32(z, end + 16), directoryOffset);

    // Walk the central directory; each header must describe its local header.
    std::size_t at = directoryOffset;
    std::set<std::string> seen;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(u32(z, at), 0x02014b50u);
        const std::uint16_t nameLength = u16(z, at + 28);
        const std::string name = z.substr(at + 46, nameLength);
        // A name that was not passed in makes at() throw, which fails the test.
        const std::string& contents = entries.at(name);
        const std::uint32_t local = u32(z, at + 42);
        SCOPED_TRACE(name);
        EXPECT_EQ(u32(z, local), 0x04034b50u);
        EXPECT_EQ(u16(z, local + 8), 0);                         // stored
        EXPECT_EQ(z.compare(local + 14, 12, z, at + 16, 12), 0); // CRC and both sizes
        EXPECT_EQ(u32(z, at + 16), ZipBuilder::crc32(contents));
        EXPECT_EQ(u32(z, at + 20), contents.size());
        EXPECT_EQ(u16(z, local + 26), nameLength);
        EXPECT_EQ(z.substr(local + 30, nameLength), name);
        EXPECT_EQ(z.substr(local + 30 + nameLength, contents.size()), contents);
        seen.insert(name);
        // Steps over the fixed header and the name only, so an extra field or a comment in a
        // header would upset the next signature or the final position checked after the loop.
        at += 46 + nameLength;
    }
    EXPECT_EQ(at, end);
    EXPECT_EQ(seen.size(), 3u);
}

// A local time as the system clock's time point.
std::chrono::system_clock::time_point localTime(int year, int month, int day, int hour, int minute, int second)
{
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime work out whether daylight saving time applies; a fixed 0 would shift summer
    // times by an hour in zones that have it.
    t.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&t));
}

TEST(ZipBuilder, DatesEntriesWithValidDosDatesAndTimes)
{
    struct Case {
        std::chrono::system_clock::time_point when;
        std::uint16_t date, time;
    };
    const std::uint16_t earliest = (0 << 9) | (1 << 5) | 1; // 1980-01-01
    // A DOS date packs year - 1980, month and day, a DOS time hour, minute and second / 2: 2026
    // gives 46, and second 9 gives 4. The year has 7 bits, so it ends at 1980 + 127 = 2107. The
    // last two cases lie outside that range and must be clamped to its nearest end, not wrapped.
    for (const Case& c : {
             Case{localTime(2026, 12, 13, 4, 7, 9), (46 << 9) | (12 << 5) | 13, (4 << 11) | (7 << 5) | 4},
             Case{localTime(1980, 1, 1, 0, 0, 0), earliest, 0},
             Case{localTime(2107, 12, 31, 23, 59, 59), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
             Case{localTime(1970, 1, 2, 12, 0, 0), earliest, 0},
             Case{localTime(2200, 6, 1, 12, 0, 0), (127 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29},
         }) {
        const auto dos = ZipBuilder::dosTime(c.when);
        EXPECT_EQ(dos.date, c.date);
        EXPECT_EQ(dos.time, c.time);
    }
    // Both headers of every entry carry the archive's date, never the
    // invalid zero date (month 0, day 0).
    const auto bytes = ZipBuilder::archive({{"a.log", "a"}, {"b.log", "bb"}}, ZipBuilder::dosTime(localTime(2026, 12, 13, 4, 7, 9)));
    ASSERT_TRUE(bytes);
    const std::string& z = *bytes;
    const std::size_t directory = u32(z, z.size() - 22 + 16);
    // The second local header follows 30 header bytes, the 5 of its predecessor's name and 1 byte
    // of contents, at 36. In the directory the step is 46 + 5 = 51.
    for (std::size_t local : {std::size_t(0), std::size_t(30 + 5 + 1)}) {
        EXPECT_EQ(u16(z, local + 10), (4 << 11) | (7 << 5) | 4);
        EXPECT_EQ(u16(z, local + 12), (46 << 9) | (12 << 5) | 13);
    }
    for (std::size_t central : {directory, directory + 46 + 5}) {
        EXPECT_EQ(u16(z, central + 12), (4 << 11) | (7 << 5) | 4);
        EXPECT_EQ(u16(z, central + 14), (46 << 9) | (12 << 5) | 13);
    }
    // Without a time argument the archive gets the earliest valid date.
    EXPECT_EQ(u16(*ZipBuilder::archive({{"a", ""}}), 12), earliest);
}

TEST(ZipBuilder, RefusesWhatTheFormatCannotHold)
{
    // The name length is a 16-bit field, so 65535 is the longest name that fits; a length of 70000
    // would be cut to 4464.
    EXPECT_FALSE(ZipBuilder::archive({{std::string(70000, 'n'), "x"}}));
    EXPECT_TRUE(ZipBuilder::archive({{std::string(65535, 'n'), "x"}}));
}

// Gives write() an environment of its own. scratch_ must stay declared before env_, whose
// initializer reads its path.
class ZipBuilderWriteTest : public ::testing::Test {
protected:
    ScratchFolder scratch_;
    platform::MapEnvironment env_{{"TMPDIR", scratch_.path().string()}};
    std::shared_ptr<platform::CapturingLogSink> sink_ = std::make_shared<platform::CapturingLogSink>();
    fs::path folder() const { return scratch_ / ("hushcaster-" + std::to_string(::geteuid())); }
};

TEST_F(ZipBuilderWriteTest, WritesAPrivateUniquelyNamedFileInThePrivateTemporaryFolder)
{
    ZipBuilder zip(env_, sink_);
    const ZipBuilder::Entries entries{{"meta.txt", "hello"}};
    // Taken on both sides of the writes, so that the date in each file can be checked without
    // knowing the exact moment.
    const auto before = ZipBuilder::dosTime(std::chrono::system_clock::now());
    auto first = zip.write(entries);
    auto second = zip.write(entries);
    const auto after = ZipBuilder::dosTime(std::chrono::system_clock::now());
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    const std::regex name("hushcaster-logs-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.zip");
    for (const auto& file : {*first, *second}) {
        SCOPED_TRACE(file);
        EXPECT_EQ(file.parent_path(), folder());
        EXPECT_TRUE(std::regex_match(file.filename().string(), name));
        // Dated when written.
        const std::string bytes = readAll(file);
        ASSERT_GE(bytes.size(), 30u);
        // The date is at offset 12 and the time at 10, hence the swapped order.
        const ZipBuilder::DosTime written{u16(bytes, 12), u16(bytes, 10)};
        // Two alternatives, because midnight may fall between before and after; times are
        // comparable only within the same date.
        EXPECT_TRUE((written.date == before.date && written.time >= before.time)
            || (written.date == after.date && written.time <= after.time));
        // Rebuilding the archive with the date found in the file makes an exact comparison
        // possible.
        EXPECT_EQ(bytes, *ZipBuilder::archive(entries, written));
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_TRUE(sink_->records().empty());
}

TEST_F(ZipBuilderWriteTest, FailuresAreLoggedAndLeaveNothing)
{
    struct Case {
        const char* name;
        std::function<void()> prepare;
        ZipBuilder::Entries entries;
    };
    // The two cases fail at different points: the first at the folder, the second at building the
    // archive. Permissions are set after creation because the umask would reduce a mode given to
    // mkdir.
    const Case cases[] = {
        {"temporary folder open to others", [&] { fs::create_directory(folder()); fs::permissions(folder(), fs::perms(0777)); },
            {{"meta.txt", "x"}}},
        {"a name too long for the format", [] {}, {{std::string(70000, 'n'), "x"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sink_->clear();
        c.prepare();
        EXPECT_EQ(ZipBuilder(env_, sink_).write(c.entries), std::nullopt);
        auto records = sink_->records();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].category, "ZipBuilder");
        EXPECT_EQ(records[0].type, platform::LogType::error);
        EXPECT_EQ(records[0].message.rfind("zip write failed: ", 0), 0u);
        EXPECT_TRUE(names(folder()).empty());
        // Otherwise the next case would meet the open folder of this one and fail for the wrong
        // reason.
        fs::remove_all(folder());
    }
}

} // namespace
} // namespace hushcaster
