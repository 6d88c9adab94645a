/*
 * Reads, copies, moves and inspects driver bundles, mostly through open descriptors so that a path
 * swapped meanwhile is not followed. readSeal loads a bundle's manifest and signature into memory,
 * and copyItem then copies only what that manifest lists, hashing the bytes as it writes them.
 * walk hands visitors a DescriptorItem, through which owners and modes are changed on the very
 * item that was listed. Failures are thrown as FileOperationError, and a copy that fails leaves
 * its partial target for the caller to remove.
 */
#include "hushcaster/helper/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;

// Bounds both walk and the tree walk inside copyItem, which also applies the lower limit from its
// CopyLimits.
constexpr int kMaxWalkDepth = 64;
constexpr std::size_t kMaxSignatureFile = 4u << 20; // as the code check reads it
// Relative to the bundle, in the form copyItem compares with the relative paths of the tree walk.
constexpr const char* kSignatureFolder = "Contents/_CodeSignature";

// For failures that carry an errno value. Only the last name of the path goes into the message,
// and since this never returns, callers need no return after it.
[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw FileOperationError(what + " \xE2\x80\x9C" + path.filename().string() + "\xE2\x80\x9D: " + std::strerror(error));
}

// For refusals decided by a rule of this code, where no errno value would describe the reason.
[[noreturn]] void refuse(const std::string& what, const fs::path& path, const std::string& why)
{
    throw FileOperationError(what + " \xE2\x80\x9C" + path.filename().string() + "\xE2\x80\x9D: " + why);
}

// Sole owner of a descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a descriptor opened since. A failed open may be held as -1
// and is not closed.
struct Fd {
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            ::close(fd);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
};
using SharedFd = std::shared_ptr<Fd>;

// Source items are opened before they are looked at: no link is followed, a
// FIFO or device never blocks the open, and what fstat says is the item read.
constexpr int kOpenItem = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

ItemStatus statusOf(const struct stat& st)
{
    ItemStatus status;
    status.kind = S_ISDIR(st.st_mode) ? ItemStatus::Kind::directory
        : S_ISREG(st.st_mode)         ? ItemStatus::Kind::file
        : S_ISLNK(st.st_mode)         ? ItemStatus::Kind::link
                                      : ItemStatus::Kind::other;
    // Drops the file type bits and keeps the rest: 0104755 becomes kind file with mode 04755.
    status.mode = st.st_mode & 07777;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    return status;
}

// Inode numbers are unique only within one file system, so the device has to match too.
bool sameItem(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// With a missing pointer, an absent file is an answer: the flag is set and the text is empty. With
// null, absence is an error like the others.
std::string readWhole(int dirFd, const char* name, const fs::path& shown, std::size_t limit, bool* missing)
{
    std::string text;
    int error = 0;
    // The cases that seem to fall through end in fail or refuse, which never return.
    switch (platform::readSmallFile(dirFd, name, limit, text, error)) {
    case platform::SmallFileRead::ok:
        return text;
    case platform::SmallFileRead::missing:
        if (missing) {
            *missing = true;
            return {};
        }
        fail("couldn’t read", shown, error);
    case platform::SmallFileRead::notRegular:
        refuse("couldn’t read", shown, "not a regular file");
    case platform::SmallFileRead::tooLarge:
        refuse("couldn’t read", shown, "too large");
    case platform::SmallFileRead::changed:
        refuse("couldn’t read", shown, "changed while read");
    case platform::SmallFileRead::failed:
        break;
    }
    fail("couldn’t read", shown, error);
}

void writeWhole(int dirFd, const char* name, const std::string& bytes, const fs::path& shown)
{
    // O_EXCL makes an existing name an error, so nothing already there is overwritten or written
    // through.
    Fd out(::openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        fail("couldn’t create", shown, errno);
    // write may take fewer bytes than offered: if 4 of 10 are taken, the next turn offers the
    // remaining 6 from offset 4.
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t w = ::write(out.fd, bytes.data() + done, bytes.size() - done);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            fail("couldn’t write", shown, errno);
        done += static_cast<std::size_t>(w);
    }
    if (::fchmod(out.fd, 0600) != 0)
        fail("couldn’t write", shown, errno);
}

SharedFd openFolder(int dirFd, const char* name, const fs::path& shown)
{
    auto fd = std::make_shared<Fd>(::openat(dirFd, name, kOpenItem | O_DIRECTORY));
    if (fd->fd < 0)
        fail("couldn’t open", shown, errno);
    return fd;
}

// Copies one file the manifest lists, hashing what is read; the copy stays
// readable by its owner only.
void copySealedFile(int in, int toDir, const char* name, const platform::CodeManifest::Entry& entry,
    std::uint64_t& budget, const fs::path& shown)
{
    Fd out(::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (out.fd < 0)
        fail("couldn’t create", shown, errno);
    // The hash covers the same buffer that is written out, so a source changed during the copy
    // cannot yield a file that differs from what was hashed.
    platform::Sha256Stream hash;
    // Static to keep 64 KiB off the stack, and one per thread so that parallel copies do not share
    // it.
    static thread_local char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("couldn’t read", shown, errno);
        if (n == 0)
            break;
        // A file that grows while it is copied stops at the budget too.
        if (static_cast<std::uint64_t>(n) > budget)
            refuse("couldn’t copy", shown, "the bundle is larger than a driver may be");
        // The budget is passed by reference and spans the whole bundle: with 100 bytes left, a
        // file of 60 leaves 40, and one of 50 is then refused.
        budget -= static_cast<std::uint64_t>(n);
        hash.update(buffer, static_cast<std::size_t>(n));
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail("couldn’t write", shown, errno);
            done += w;
        }
    }
    // Known only at the end, when the bytes are already on disk; the throw leaves the file in the
    // target, which the caller has to discard.
    if (hash.finishHex() != entry.sha256)
        refuse("couldn’t copy", shown, "content differs from the signed manifest");
    // The umask must not decide the copy's modes.
    if (::fchmod(out.fd, entry.executable ? 0700 : 0600) != 0)
        fail("couldn’t write", shown, errno);
}

// One item during a walk. It borrows the folder's descriptor and the name pointer, so it must not
// outlive the callback it is passed to.
class DescriptorItem final : public WalkedItem {
public:
    // opened: the item's descriptor when the walk has it open already (it is
    // then that very item), else -1 (opened when needed, and checked).
    DescriptorItem(int dirFd, const char* name, fs::path relative, const struct stat& listed, int depth,
        int opened = -1)
        : dirFd_(dirFd), name_(name), relative_(std::move(relative)), listed_(listed), status_(statusOf(listed)),
          depth_(depth), opened_(opened)
    {
    }
    const fs::path& relative() const override { return relative_; }
    const ItemStatus& status() const override { return status_; }
    int depth() const override { return depth_; }

    void setOwnerAndGroup(uid_t owner, gid_t group) override
    {
        // kOpenItem refuses a link, so there is no descriptor to use; the link's own owner is
        // changed by name in its folder without following it.
        if (status_.kind == ItemStatus::Kind::link) {
            if (::fchownat(dirFd_, name_, owner, group, AT_SYMLINK_NOFOLLOW) != 0)
                fail("couldn’t change the owner of", shownPath(), errno);
            return;
        }
        if (::fchown(descriptor(), owner, group) != 0)
            fail("couldn’t change the owner of", shownPath(), errno);
    }
    void setPermissions(mode_t mode) override
    {
        if (status_.kind == ItemStatus::Kind::link)
            fail("couldn’t change the permissions of", shownPath(), ELOOP);
        if (::fchmod(descriptor(), mode) != 0)
            fail("couldn’t change the permissions of", shownPath(), errno);
    }

    // The item's own descriptor, checked to be the item the walk listed.
    int descriptor()
    {
        if (opened_ >= 0)
            return opened_;
        // Opened on first use and kept, so later changes reach the same item even if its name is
        // replaced in between.
        if (!fd_) {
            fd_ = std::make_unique<Fd>(::openat(dirFd_, name_, kOpenItem));
            struct stat st {};
            if (fd_->fd < 0 || ::fstat(fd_->fd, &st) != 0)
                fail("couldn’t open", shownPath(), errno);
            // Another item may have taken the name between the listing and this open; a different
            // device or inode reveals it.
            if (!sameItem(st, listed_))
                refuse("couldn’t open", shownPath(), "replaced during the walk");
        }
        return fd_->fd;
    }
    // Hands over the descriptor opened here, for an item built without one, as walk does for its
    // root. An item given an open descriptor has nothing to hand over and would return null.
    std::unique_ptr<Fd> takeDescriptor()
    {
        descriptor();
        return std::move(fd_);
    }

private:
    fs::path shownPath() const { return relative_.empty() ? fs::path(name_) : relative_; }
    int dirFd_;
    const char* name_;
    fs::path relative_;
    struct stat listed_;
    // Taken when the item was listed; setOwnerAndGroup and setPermissions do not update it.
    ItemStatus status_;
    int depth_;
    int opened_;
    std::unique_ptr<Fd> fd_;
};

} // namespace

// A failed stat of whatever cause counts as absent, a dangling link included, and then isDirectory
// is left as it was.
bool SystemFileOperations::fileExists(const fs::path& path, bool* isDirectory)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    if (isDirectory)
        *isDirectory = S_ISDIR(st.st_mode);
    return true;
}

void SystemFileOperations::createDirectory(const fs::path& path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        fail("couldn’t create", path, ec.value());
}

void SystemFileOperations::removeItem(const fs::path& path)
{
    std::error_code ec;
    // A path that does not exist removes zero items without an error, so callers may remove what
    // might not be there.
    if (fs::remove_all(path, ec) == static_cast<std::uintmax_t>(-1) || ec)
        fail("couldn’t remove", path, ec ? ec.value() : EIO);
}

// Goes down from the bundle one folder at a time, each opened relative to the one before, so both
// files come from the same folder even if the path is swapped meanwhile. A missing manifest
// throws, a missing signature does not.
SealedContents SystemFileOperations::readSeal(const fs::path& bundle)
{
    Fd root(::open(bundle.c_str(), kOpenItem | O_DIRECTORY));
    if (root.fd < 0)
        fail("couldn’t read", bundle, errno);
    const fs::path signatureFolder = bundle / kSignatureFolder;
    const SharedFd contents = openFolder(root.fd, "Contents", bundle / "Contents");
    const SharedFd folder = openFolder(contents->fd, "_CodeSignature", signatureFolder);
    SealedContents seal;
    seal.manifestBytes
        = readWhole(folder->fd, "CodeResources", signatureFolder / "CodeResources", kMaxSignatureFile, nullptr);
    // Tells an absent signature file from an empty one: only the absent one leaves signatureBytes
    // unset.
    bool unsigned_ = false;
    std::string signature
        = readWhole(folder->fd, "CodeSignature", signatureFolder / "CodeSignature", kMaxSignatureFile, &unsigned_);
    if (!unsigned_)
        seal.signatureBytes = std::move(signature);
    auto manifest = platform::CodeManifest::parse(seal.manifestBytes);
    if (!manifest)
        refuse("couldn’t read", signatureFolder / "CodeResources", "not a code manifest");
    seal.manifest = std::move(*manifest);
    return seal;
}

// Two checks together make the copy match the manifest: the walk refuses an item that is not
// listed, and the pass over listed afterwards refuses an entry that was never met. The seal must
// have been verified by the caller, since this method takes it as given.
void SystemFileOperations::copyItem(const fs::path& from, const fs::path& to, const SealedContents& seal,
    const CopyLimits& limits)
{
    // Also caps the items copied, because an unlisted one stops the walk.
    if (seal.manifest.entries.size() > limits.items)
        refuse("couldn’t copy", from, "the bundle holds more items than a driver may");
    // Holds pointers into seal's entries, which stay put for the whole call. If a path is listed
    // twice, the later entry counts.
    std::map<std::string, std::pair<const platform::CodeManifest::Entry*, bool>> listed; // entry, seen
    for (const auto& entry : seal.manifest.entries)
        listed[entry.path] = {&entry, false};

    auto source = std::make_shared<Fd>(::open(from.c_str(), kOpenItem | O_DIRECTORY));
    if (source->fd < 0)
        fail("couldn’t copy", from, errno);
    // Fails when the folder exists, so a copy never mixes with older content.
    if (::mkdir(to.c_str(), 0700) != 0)
        fail("couldn’t copy to", to, errno);
    auto target = std::make_shared<Fd>(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (target->fd < 0 || ::fchmod(target->fd, 0700) != 0)
        fail("couldn’t copy to", to, errno);

    // The folder each level's items are copied into: targets[d - 1] for an
    // item at depth d (the walk is depth first, a folder right before its
    // items).
    std::vector<SharedFd> targets{target};
    std::uint64_t budget = limits.totalBytes;
    // Keeps Contents open after targets has dropped it, for the signature folder written at the
    // end; still null then, it shows that Contents was not met.
    SharedFd stagedContents;
    std::error_code ec;
    const bool walked = platform::walkTree(source->fd, kMaxWalkDepth, [&](const platform::TreeItem& item) {
        const fs::path shown = from / item.relative;
        // Skipped before the lookup, so the folder needs no entry of its own; a manifest that did
        // list it would fail the check for missing items.
        if (item.relative == kSignatureFolder)
            return platform::TreeStep::next; // written below from the verified bytes
        // The listing is compared before anything is read.
        const auto it = listed.find(item.relative);
        if (it == listed.end())
            refuse("couldn’t copy", shown, "not in the signed manifest");
        it->second.second = true;
        const auto& entry = *it->second.first;
        if (item.fd < 0)
            fail("couldn’t copy", shown, ENOTSUP); // a link
        const struct stat& st = item.status;
        // An item at depth 1 keeps only the bundle folder, one at depth 2 also its parent at depth
        // 1. Coming back up from a deeper folder therefore drops, and usually closes, the folders
        // that are finished.
        targets.resize(static_cast<std::size_t>(item.depth));
        const int into = targets.back()->fd;
        // Disk and manifest must agree on the kind; a folder listed as a file, or the reverse,
        // reaches the refusal below.
        if (S_ISDIR(st.st_mode) && entry.kind == platform::CodeManifest::Entry::Kind::directory) {
            if (item.depth > limits.depth)
                refuse("couldn’t copy", shown, "folders nested deeper than a driver may");
            if (::mkdirat(into, item.name.c_str(), 0700) != 0)
                fail("couldn’t create", shown, errno);
            auto made = std::make_shared<Fd>(
                ::openat(into, item.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (made->fd < 0 || ::fchmod(made->fd, 0700) != 0)
                fail("couldn’t create", shown, errno);
            if (item.relative == "Contents")
                stagedContents = made;
            targets.push_back(std::move(made));
            return platform::TreeStep::enter;
        }
        if (S_ISREG(st.st_mode) && entry.kind == platform::CodeManifest::Entry::Kind::file) {
            // Refuses by size before reading; copySealedFile counts again what it really reads.
            if (static_cast<std::uint64_t>(st.st_size) > budget)
                refuse("couldn’t copy", shown, "the bundle is larger than a driver may be");
            // Nothing is read from a file of another size than sealed.
            if (static_cast<std::uint64_t>(st.st_size) != entry.size)
                refuse("couldn’t copy", shown, "not the size the signed manifest lists");
            copySealedFile(item.fd, into, item.name.c_str(), entry, budget, shown);
            return platform::TreeStep::next;
        }
        if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))
            refuse("couldn’t copy", shown, "not the kind of item the signed manifest lists");
        fail("couldn’t copy", shown, ENOTSUP); // a FIFO, device or socket
    }, ec);
    if (!walked)
        fail("couldn’t copy", from, ec ? ec.value() : EIO);
    for (const auto& [path, item] : listed)
        if (!item.second)
            refuse("couldn’t copy", from / path, "missing, yet listed in the signed manifest");
    if (!stagedContents)
        refuse("couldn’t copy", from / "Contents", "missing");
    if (::mkdirat(stagedContents->fd, "_CodeSignature", 0700) != 0)
        fail("couldn’t create", to / kSignatureFolder, errno);
    const SharedFd staged = openFolder(stagedContents->fd, "_CodeSignature", to / kSignatureFolder);
    if (::fchmod(staged->fd, 0700) != 0)
        fail("couldn’t create", to / kSignatureFolder, errno);
    writeWhole(staged->fd, "CodeResources", seal.manifestBytes, to / kSignatureFolder / "CodeResources");
    // An unsigned seal gets no signature file, so the copy reads back the same as its source.
    if (seal.signatureBytes)
        writeWhole(staged->fd, "CodeSignature", *seal.signatureBytes, to / kSignatureFolder / "CodeSignature");
    // One flush for the whole tree rather than one per file.
    if (::syncfs(target->fd) != 0)
        fail("couldn’t write", to, errno);
}

// RENAME_NOREPLACE makes the kernel check and rename in one step, leaving no gap in which a target
// could appear. A move to another file system fails, as renames do.
void SystemFileOperations::moveItem(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        fail("couldn’t move", from, errno);
}

void SystemFileOperations::replaceItem(const fs::path& original, const fs::path& replacement,
    const std::string& backupName)
{
    // Between the two renames nothing is at original. If the second one throws, the caller has to
    // bring the backup back, as installLocked does.
    moveItem(original, original.parent_path() / backupName);
    moveItem(replacement, original);
}

void SystemFileOperations::walk(const fs::path& root, const WalkVisitor& visit)
{
    // The root: its parent by path, the root itself by descriptor.
    const fs::path parent = root.has_parent_path() ? root.parent_path() : fs::path(".");
    Fd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (parentFd.fd < 0)
        fail("couldn’t read", parent, errno);
    // Empty for a root with a trailing slash, for which fstatat then fails, so callers pass the
    // path without one.
    const std::string rootName = root.filename().string();
    struct stat rootStat {};
    if (::fstatat(parentFd.fd, rootName.c_str(), &rootStat, AT_SYMLINK_NOFOLLOW) != 0)
        fail("couldn’t read", root, errno);
    DescriptorItem rootItem(parentFd.fd, rootName.c_str(), {}, rootStat, 0);
    // A root that is a file or a link is still visited once, and the walk ends there without
    // following it.
    if (!visit(rootItem) || rootItem.status().kind != ItemStatus::Kind::directory)
        return;
    // Taken after the visit, so if the visitor changed the root, the folder read from here is the
    // one it changed.
    const std::unique_ptr<Fd> rootFd = rootItem.takeDescriptor();
    std::error_code ec;
    bool stopped = false;
    const bool walked = platform::walkTree(rootFd->fd, kMaxWalkDepth, [&](const platform::TreeItem& item) {
        // Passes on the descriptor the tree walk already holds, so changes need no second open;
        // links go by name instead.
        DescriptorItem walked(item.folderFd, item.name.c_str(), item.relative, item.status, item.depth, item.fd);
        if (!visit(walked)) {
            stopped = true;
            return platform::TreeStep::stop;
        }
        return platform::TreeStep::enter;
    }, ec);
    // A visitor that ends the walk also makes walkTree return false, and stopped keeps that from
    // being thrown as an error.
    if (!walked && !stopped)
        refuse("couldn’t read", root, ec == std::errc::filename_too_long ? "folders nested too deeply" : ec.message());
}

bool SystemFileOperations::ownedAlongTheWay(const fs::path& path, uid_t owner)
{
    return statOwnedAlongTheWay(path, owner).has_value();
}

// Goes from the root folder down, holding one descriptor at a time and testing each item after
// opening it. Text that is not normal is refused first: /a/../b would become /b, and a trailing
// slash, which normalising keeps, has a test of its own.
std::optional<struct stat> statOwnedAlongTheWay(const fs::path& path, uid_t owner)
{
    const std::string& text = path.native();
    if (!path.is_absolute() || text.find('\0') != std::string::npos || path.lexically_normal() != path
        || (text.size() > 1 && text.back() == '/'))
        return std::nullopt;
    const auto trusted = [owner](const struct stat& st) {
        // The sticky bit makes no difference: a folder with mode 01777 is writable by others and
        // fails.
        return (st.st_uid == 0 || st.st_uid == owner) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    Fd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat st {};
    if (at.fd < 0 || ::fstat(at.fd, &st) != 0 || !trusted(st))
        return std::nullopt;
    for (const fs::path& name : path.relative_path()) {
        // st still describes the previous item here, so a file with further names below it ends
        // the search.
        if (!S_ISDIR(st.st_mode))
            return std::nullopt;
        open_how how{};
        how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
        how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_BENEATH;
        Fd next(static_cast<int>(::syscall(SYS_openat2, at.fd, name.c_str(), &how, sizeof how)));
        // O_PATH with O_NOFOLLOW can return a descriptor of a final link itself despite the
        // resolve flags, hence the separate link test.
        if (next.fd < 0 || ::fstat(next.fd, &st) != 0 || S_ISLNK(st.st_mode) || !trusted(st))
            return std::nullopt;
        // at now holds the item just opened, and next closes the folder above it on leaving the
        // loop body.
        std::swap(at.fd, next.fd);
    }
    return st;
}

ItemStatus SystemFileOperations::linkStatus(const fs::path& path)
{
    struct stat st {};
    // Any lstat failure, not only absence, gives the default status, whose kind is missing.
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return statusOf(st);
}

} // namespace hushcaster
