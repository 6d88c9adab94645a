#pragma once

#include "platform/security/CodeManifest.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace hushcaster {

// A failed file operation; what() is its description.
struct FileOperationError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A bundle's signature as read from its Contents/_CodeSignature: the manifest
// (its bytes and their parse) and the detached signature, if any. What a
// staged copy holds is checked against it, and its files are written from
// these very bytes.
struct SealedContents {
    std::string manifestBytes;
    std::optional<std::string> signatureBytes;
    platform::CodeManifest manifest;
};

// How much a copy may bring in before it stops: a driver is a few files.
struct CopyLimits {
    std::uint64_t totalBytes = 256ull << 20; // 256 MiB
    std::size_t items = 10000;
    int depth = 32; // folder levels below the bundle
};

// What a walk meets.
struct ItemStatus {
    enum class Kind { missing, directory, file, link, other };
    Kind kind = Kind::missing;
    mode_t mode = 0; // permission bits, set-id and sticky included
    uid_t owner = 0;
    gid_t group = 0;
};

// Changes to the item a walk is visiting, made through a descriptor of that
// very item (opened without following a link and checked to be the item the
// walk listed), never through its path.
class WalkedItem {
public:
    virtual ~WalkedItem() = default;
    // Below the walk's root; empty for the root itself.
    virtual const std::filesystem::path& relative() const = 0;
    virtual const ItemStatus& status() const = 0;
    virtual int depth() const = 0; // 0 for the root
    // Owner and group of the item itself (a link's own, never its target's).
    virtual void setOwnerAndGroup(uid_t owner, gid_t group) = 0;
    // Permission bits; a link is refused.
    virtual void setPermissions(mode_t mode) = 0;
};
// Returns false to end the walk.
using WalkVisitor = std::function<bool(WalkedItem&)>;

// The file-system operations the helper installs with. None of them follows a
// symbolic link below the paths it is given, nor blocks on a special file.
//
// Threads: any; blocking disk I/O. Errors throw FileOperationError.
class FileOperations {
public:
    using ItemStatus = hushcaster::ItemStatus;
    virtual ~FileOperations() = default;

    // Whether an item exists (following a link, as the file manager's test
    // does) and whether it is a folder.
    virtual bool fileExists(const std::filesystem::path& path, bool* isDirectory) = 0;
    // Creates path and its missing parents; an existing folder is fine.
    virtual void createDirectory(const std::filesystem::path& path) = 0;
    // Removes the item, a folder with everything in it; a link is removed,
    // never what it points at.
    virtual void removeItem(const std::filesystem::path& path) = 0;
    // The signature of the bundle at path, read through descriptors (no link,
    // no special file, each file at most 4 MiB).
    virtual SealedContents readSeal(const std::filesystem::path& bundle) = 0;
    // Copies the bundle `from` to the new folder `to` (which must not exist)
    // as the only user who may read it: folders 0700, files 0600 (0700 when
    // the manifest marks them executable), owned by the caller. Every item
    // must be listed in seal's manifest with its kind, and every file must
    // hash as listed, or the copy stops at the first that is not: nothing
    // unsigned is kept. Every listed item must be there; links and special
    // files stop it; limits cap what it reads. The signature folder is
    // written from seal's bytes.
    virtual void copyItem(const std::filesystem::path& from, const std::filesystem::path& to, const SealedContents& seal,
        const CopyLimits& limits) = 0;
    // Renames; fails when `to` exists.
    virtual void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
    // Moves original to backupName beside it, then replacement to original.
    // When the second step fails, the original stays at the backup.
    virtual void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement,
        const std::string& backupName) = 0;
    // Visits root, then every item below it, a folder before its contents,
    // through descriptors: each folder is opened without following a link and
    // read from that descriptor, so a folder swapped for a link while the
    // walk runs is met as the link, never walked into. Fails on folders
    // nested deeper than 64 levels.
    virtual void walk(const std::filesystem::path& root, const WalkVisitor& visit) = 0;
    // The item itself (a link is reported as a link).
    virtual ItemStatus linkStatus(const std::filesystem::path& path) = 0;
    // Whether only root (or owner) can have put path in place and can change
    // it: see statOwnedAlongTheWay.
    virtual bool ownedAlongTheWay(const std::filesystem::path& path, uid_t owner) = 0;
};

// The real file system.
class SystemFileOperations final : public FileOperations {
public:
    bool fileExists(const std::filesystem::path& path, bool* isDirectory) override;
    void createDirectory(const std::filesystem::path& path) override;
    void removeItem(const std::filesystem::path& path) override;
    SealedContents readSeal(const std::filesystem::path& bundle) override;
    void copyItem(const std::filesystem::path& from, const std::filesystem::path& to, const SealedContents& seal,
        const CopyLimits& limits) override;
    void moveItem(const std::filesystem::path& from, const std::filesystem::path& to) override;
    void replaceItem(const std::filesystem::path& original, const std::filesystem::path& replacement,
        const std::string& backupName) override;
    void walk(const std::filesystem::path& root, const WalkVisitor& visit) override;
    ItemStatus linkStatus(const std::filesystem::path& path) override;
    bool ownedAlongTheWay(const std::filesystem::path& path, uid_t owner) override;
};

// The item at path (absolute and lexically normal), reached from "/" one
// name at a time by descriptor, each name opened with openat2 and
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS (no link, no procfs magic
// link on the way), when that item and every folder on the way belong to
// root or to owner and none of them is writable by its group or by others:
// then nobody else can have put it there, nor swap it or anything above it.
// Its status as opened; nothing otherwise (a missing item included).
std::optional<struct stat> statOwnedAlongTheWay(const std::filesystem::path& path, uid_t owner);

} // namespace hushcaster
