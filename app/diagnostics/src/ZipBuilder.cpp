/*
 * Builds an uncompressed ZIP archive in memory and writes it to a new private file in the user's
 * temporary folder. archive lays out a local header and the contents for each entry, then the
 * central directory and the end record, using crc32 for checksums and the little-endian helpers
 * for numbers. write gives it the current time as a DOS time stamp, and logs a reason and returns
 * nullopt when any step fails.
 */
#include "hushcaster/diagnostics/ZipBuilder.h"

#include "platform/foundation/Crypto.h"
#include "platform/foundation/Files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <vector>

namespace hushcaster {
namespace {

void put16(std::string& out, std::uint16_t v)
{
    // ZIP numbers are little-endian whatever the host: 0x1234 is written as 34 12.
    out += static_cast<char>(v & 0xFF);
    out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v)
{
    // Lowest byte first, so the signature 0x04034b50 comes out as 50 4B 03 04, which begins with
    // "PK".
    for (int shift = 0; shift < 32; shift += 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

// What the central directory has to repeat about an entry already written. The name is a view into
// the caller's entries, which must stay unchanged until the directory is built.
struct Record {
    std::string_view name;
    std::uint32_t crc;
    std::uint32_t size;
    std::uint32_t offset;
};

constexpr std::uint64_t kMax32 = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kMax16 = std::numeric_limits<std::uint16_t>::max();

} // namespace

ZipBuilder::ZipBuilder(const platform::Environment& environment, std::shared_ptr<platform::LogSink> osLog)
    : environment_(environment)
    , osLog_("zip.Vellik.Hushcaster", "ZipBuilder", std::move(osLog))
{
}

std::uint32_t ZipBuilder::crc32(std::string_view bytes)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) {
        // Bytes are read as unsigned char: a negative char would be sign-extended and flip the
        // upper 24 bits too. The loop is the bit-by-bit form of the reflected CRC-32 that ZIP
        // uses. Empty input gives 0, the complement of the start value.
        crc ^= byte;
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    return ~crc;
}

ZipBuilder::DosTime ZipBuilder::dosTime(std::chrono::system_clock::time_point when)
{
    const std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (!::localtime_r(&t, &local) || local.tm_year < 80)
        return {};
    // The year has seven bits counted from 1980, so 2107 is the last one. Later times are held at
    // 31 December 2107, 23:59:58.
    if (local.tm_year > 207)
        return {static_cast<std::uint16_t>((127 << 9) | (12 << 5) | 31),
            static_cast<std::uint16_t>((23 << 11) | (59 << 5) | 29)};
    // 4 March 2026, 05:06:07 packs to date (46 << 9) | (3 << 5) | 4 = 23652 and time (5 << 11) |
    // (6 << 5) | 3 = 10435. Seconds count in steps of two, and a leap second is capped at 59 so
    // that the field stays within 0 to 29.
    return {static_cast<std::uint16_t>(((local.tm_year - 80) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday),
        static_cast<std::uint16_t>((local.tm_hour << 11) | (local.tm_min << 5) | (std::min(local.tm_sec, 59) / 2))};
}

std::optional<std::string> ZipBuilder::archive(const Entries& entries, DosTime modified)
{
    if (entries.size() > kMax16)
        return std::nullopt;
    std::string out;
    std::vector<Record> records;
    records.reserve(entries.size());

    for (const auto& [name, contents] : entries) {
        // These limits come before the casts below, which would otherwise silently cut off high
        // bits. The size of out is checked because it becomes this entry's 32-bit offset.
        if (name.size() > kMax16 || contents.size() > kMax32 || out.size() > kMax32)
            return std::nullopt;
        Record r{name, crc32(contents), static_cast<std::uint32_t>(contents.size()),
            static_cast<std::uint32_t>(out.size())};
        put32(out, 0x04034b50);
        put16(out, 20); // version needed to extract
        put16(out, 0);  // flags
        put16(out, 0);  // stored
        put16(out, modified.time);
        put16(out, modified.date);
        put32(out, r.crc);
        put32(out, r.size);
        // Compressed and uncompressed size are the same for stored data.
        put32(out, r.size);
        put16(out, static_cast<std::uint16_t>(name.size()));
        put16(out, 0); // extra field length
        out += name;
        out += contents;
        records.push_back(r);
    }

    const std::uint64_t directoryOffset = out.size();
    std::string directory;
    for (const Record& r : records) {
        put32(directory, 0x02014b50);
        put16(directory, 20); // made by
        put16(directory, 20); // needed
        put16(directory, 0);  // flags
        put16(directory, 0);  // stored
        put16(directory, modified.time);
        put16(directory, modified.date);
        put32(directory, r.crc);
        put32(directory, r.size);
        put32(directory, r.size);
        put16(directory, static_cast<std::uint16_t>(r.name.size()));
        put16(directory, 0); // extra
        put16(directory, 0); // comment
        put16(directory, 0); // disk number start
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, r.offset);
        directory += r.name;
    }
    if (directoryOffset > kMax32 || directory.size() > kMax32)
        return std::nullopt;
    out += directory;

    put32(out, 0x06054b50);
    put16(out, 0);
    put16(out, 0);
    // The count appears twice, for this disk and for the whole archive, which are the same in a
    // single file.
    put16(out, static_cast<std::uint16_t>(records.size()));
    put16(out, static_cast<std::uint16_t>(records.size()));
    put32(out, static_cast<std::uint32_t>(directory.size()));
    put32(out, static_cast<std::uint32_t>(directoryOffset));
    put16(out, 0); // comment length
    return out;
}

std::optional<std::filesystem::path> ZipBuilder::write(const Entries& entries) const
{
    auto fail = [this](const std::string& reason) -> std::optional<std::filesystem::path> {
        osLog_.error("zip write failed: " + reason);
        return std::nullopt;
    };

    auto bytes = archive(entries, dosTime(std::chrono::system_clock::now()));
    if (!bytes)
        return fail("the entries do not fit a ZIP file");

    std::error_code ec;
    const std::filesystem::path folder = platform::userTemporaryDirectory(environment_, ec);
    if (ec)
        return fail(ec.message() + " (temporary folder)");
    const std::filesystem::path file = folder / ("hushcaster-logs-" + platform::randomUUIDString() + ".zip");

    // O_EXCL refuses a path that already exists, symbolic links included, so no other file is
    // overwritten.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(std::error_code(errno, std::generic_category()).message() + " (" + file.string() + ")");
    std::string_view rest = *bytes;
    while (!rest.empty() && !ec) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            ec = std::error_code(errno, std::generic_category());
        else
            rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Closing can report a write error that came late, but it does not replace an earlier one.
    if (::close(fd) != 0 && !ec)
        ec = std::error_code(errno, std::generic_category());
    if (ec) {
        // A half-written archive still holds log lines: never leave it behind.
        ::unlink(file.c_str());
        return fail(ec.message() + " (" + file.string() + ")");
    }
    return file;
}

} // namespace hushcaster
