#pragma once

#include "platform/foundation/Environment.h"
#include "platform/foundation/UnifiedLog.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hushcaster {

// Writes a small set of named byte blobs as a stored (uncompressed) ZIP file:
// one disk, no ZIP64, no extra fields or comments. Every entry carries the
// archive's time as its modification time (MS-DOS date and time, local).
// Any thread; no shared state beyond the unified-log logger.
class ZipBuilder {
public:
    using Entries = std::map<std::string, std::string>; // name (UTF-8) -> bytes

    // Temporary files go to the user's private temporary folder, found
    // through `environment`, which must outlive the builder; failures are
    // logged to `osLog` (required).
    ZipBuilder(const platform::Environment& environment, std::shared_ptr<platform::LogSink> osLog);

    // Writes the archive, its entries dated now, to a new file
    // "hushcaster-logs-<UUID>.zip" (mode 0600) in the private temporary
    // folder and returns its path; the caller
    // owns and deletes it. On failure logs "zip write failed: <reason>",
    // leaves no file behind and returns nothing.
    std::optional<std::filesystem::path> write(const Entries& entries) const;

    // An MS-DOS date and time: what a ZIP header stores.
    struct DosTime {
        std::uint16_t date = (0 << 9) | (1 << 5) | 1; // 1980-01-01, the earliest it can hold
        std::uint16_t time = 0;                       // 00:00:00
    };
    // `when` in local time, in two-second steps; times before 1980 are
    // 1980-01-01 00:00:00, times after 2107 the last second 2107 holds.
    static DosTime dosTime(std::chrono::system_clock::time_point when);

    // The archive's bytes, or nothing when a size, offset or count does not
    // fit its field (32-bit sizes and offsets, 16-bit counts and name lengths).
    // Every entry is dated `modified` (by default 1980-01-01 00:00:00).
    static std::optional<std::string> archive(const Entries& entries, DosTime modified);
    static std::optional<std::string> archive(const Entries& entries) { return archive(entries, DosTime{}); }

    // The ZIP CRC-32 (reflected polynomial 0xEDB88320).
    static std::uint32_t crc32(std::string_view bytes);

private:
    const platform::Environment& environment_;
    platform::Logger osLog_;
};

} // namespace hushcaster
