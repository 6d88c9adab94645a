#pragma once

#include <sys/types.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace hushcaster {

// A failed file operation; what() is its description.
struct FileOperationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The file-system operations the helper installs with. None of them follows a
// symbolic link below the paths it is given; the operations that read a
// whole tree refuse to start at one.
//
// Threads: any; blocking disk I/O. Errors throw FileOperationError.
class FileOperations {
public:
    virtual ~FileOperations() = default;

    // Whether an item exists (following a link, as the file manager's test
    // does) and whether it is a folder.
    virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory) = 0;
    // Creates path and its missing parents; an existing folder is fine.
    virtual void createDirectory(const std::filesystem::path& path) = 0;
    // Removes the item, a folder with everything in it; a link is removed,
    // never what it points at.
    virtual void removeItem(const std::filesystem::path& path) = 0;
    // Copies a folder tree: folders, regular files (with their permission
    // bits) and links as links. Fails when `to` exists, when `from` is a link,
    // or on any special file.
    virtual void copyItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Renames; fails when `to` exists.
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Moves original to backupName beside it, then replacement to original.
    // When the second step fails, the original stays at the backup.
    virtual void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement,
        const std::string& backupName) = 0;
    // Owner and group of this one item, never through a link.
    virtual void setOwnerAndGroup(const std::filesystem::path& path, uid_t owner, gid_t group) = 0;
    // Permission bits of this one item; a link is refused.
    virtual void setPermissions(const std::filesystem::path& path, mode_t mode) = 0;
    // Every item below path, as paths relative to it, not descending into
    // linked folders.
    virtual std::vector<std::filesystem::path> enumerate(const std::filesystem::path& path) = 0;

    struct ItemStatus {
        enum class Kind { missing, directory, file, link, other };
        Kind kind = Kind::missing;
        mode_t mode = 0;
        uid_t owner = 0;
        gid_t group = 0;
    };
    // The item itself (a link is reported as a link).
    virtual ItemStatus linkStatus(const std::filesystem::path& path) = 0;
};

// The real file system.
class SystemFileOperations final : public FileOperations {
public:
    bool fileExists(const std::filesystem::path& path, bool* isDirectory) override;
    void createDirectory(const std::filesystem::path& path) override;
    void removeItem(const std::filesystem::path& path) override;
    void copyItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement,
        const std::string& backupName) override;
    void setOwnerAndGroup(const std::filesystem::path& path, uid_t owner, gid_t group) override;
    void setPermissions(const std::filesystem::path& path, mode_t mode) override;
    std::vector<std::filesystem::path> enumerate(const std::filesystem::path& path) override;
    ItemStatus linkStatus(const std::filesystem::path& path) override;
};

} // namespace hushcaster
