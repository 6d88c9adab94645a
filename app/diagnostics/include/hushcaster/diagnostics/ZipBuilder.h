#pragma once

#include "platform/foundation/Environment.h"
#include "platform/foundation/UnifiedLog.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace hushcaster {

// Writes a small set of named byte blobs as a stored (uncompressed) ZIP file:
// one disk, no ZIP64, no extra fields or comments, zero time stamps.
// Any thread; no shared state beyond the unified-log logger.
class ZipBuilder {
public:
    using Entries = std::map<std::string, std::string>; // name (UTF-8) -> bytes

    // Temporary files go to the user's private temporary folder, found
    // through `environment`, which must outlive the builder.
    explicit ZipBuilder(const platform::Environment& environment,
        std::shared_ptr<platform::LogSink> osLog = nullptr);

    // Writes the archive to a new file "hushcaster-logs-<UUID>.zip" (mode
    // 0600) in the private temporary folder and returns its path; the caller
    // owns and deletes it. On failure logs "zip write failed: <reason>",
    // leaves no file behind and returns nothing.
    std::optional<std::filesystem::path> write(const Entries& entries) const;

    // The archive's bytes, or nothing when a size, offset or count does not
    // fit its field (32-bit sizes and offsets, 16-bit counts and name lengths).
    static std::optional<std::string> archive(const Entries& entries);

    // The ZIP CRC-32 (reflected polynomial 0xEDB88320).
    static std::uint32_t crc32(std::string_view bytes);

private:
    const platform::Environment& environment_;
    platform::Logger osLog_;
};

} // namespace hushcaster
