#pragma once

#include "platform/foundation/Environment.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Replaces the file at path with data so that a reader sees either the old
// contents or all of the new ones, never a mix, even across a crash: the bytes
// go to a new file in the same folder, are synced to disk, and that file is
// renamed over path (replacing a file that is there). The new file gets mode
// `mode` (owner read/write only by default). On failure nothing is left
// behind and path is untouched. Returns the error, or an empty code.
// Callable from any thread except a real-time one; blocks on disk I/O.
std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view data,
    mode_t mode = 0600);

// Opens a file for reading without blocking, and only when it is a regular
// file (or a link to one): a FIFO with no writer would hold the reader for
// good, and a device such as /dev/zero never ends. Returns the descriptor,
// which the caller closes, and its size in *size when given; or -1 with ec
// set: is_a_directory for a folder, invalid_argument for anything else that
// is not a regular file, else the error of the open.
int openRegularFile(const std::filesystem::path& path, std::error_code& ec, std::uint64_t* size = nullptr);

// Reads the whole file, opened as openRegularFile opens it. On failure ec is
// set (as there) and the result is empty.
std::string readFile(const std::filesystem::path& path, std::error_code& ec);

// Creates path and any missing parent folders, each new one with `mode`.
// Existing folders are left as they are. Returns the error, or an empty code
// (also when path already is a folder).
std::error_code createDirectories(const std::filesystem::path& path, mode_t mode = 0700);

// The user's private temporary folder: "hushcaster-<uid>" inside $TMPDIR
// (when absolute) or /tmp, created with mode 0700 when missing. An existing
// entry is used only when it is a real folder (not a symbolic link) owned by
// the effective user with no access for group or others; otherwise ec is set
// to permission_denied (or the system's error) and the result is empty.
std::filesystem::path userTemporaryDirectory(const Environment& env, std::error_code& ec);

} // namespace platform
