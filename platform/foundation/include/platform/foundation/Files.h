#pragma once

#include "platform/foundation/Environment.h"

#include <sys/types.h>

#include <filesystem>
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

// The user's private temporary folder: "hushcaster-<uid>" inside $TMPDIR
// (when absolute) or /tmp, created with mode 0700 when missing. An existing
// entry is used only when it is a real folder (not a symbolic link) owned by
// the effective user with no access for group or others; otherwise ec is set
// to permission_denied (or the system's error) and the result is empty.
std::filesystem::path userTemporaryDirectory(const Environment& env, std::error_code& ec);

} // namespace platform
