#include "hushcaster/helper/FileOperations.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;

[[noreturn]] void fail(const std::string& what, const fs::path& path, int error)
{
    throw FileOperationError(what + " \xE2\x80\x9C" + path.filename().string() + "\xE2\x80\x9D: " + std::strerror(error));
}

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

void copyFile(int fromDir, int toDir, const char* name, mode_t mode, const fs::path& shown)
{
    Fd in(::openat(fromDir, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (in.fd < 0)
        fail("couldn’t read", shown, errno);
    Fd out(::openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
    if (out.fd < 0)
        fail("couldn’t create", shown, errno);
    char buffer[65536];
    while (true) {
        const ssize_t n = ::read(in.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("couldn’t read", shown, errno);
        if (n == 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = ::write(out.fd, buffer + done, static_cast<std::size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w < 0)
                fail("couldn’t write", shown, errno);
            done += w;
        }
    }
    // The umask must not decide the copy's modes.
    if (::fchmod(out.fd, mode & 07777) != 0 || ::fsync(out.fd) != 0)
        fail("couldn’t write", shown, errno);
}

void copyTree(int fromDir, int toDir, const fs::path& shown)
{
    const int scan = ::dup(fromDir);
    if (scan < 0)
        fail("couldn’t read", shown, errno);
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(scan));
    if (!dir) {
        ::close(scan);
        fail("couldn’t read", shown, errno);
    }
    while (dirent* item = ::readdir(dir.get())) {
        const char* name = item->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
            continue;
        const fs::path itemPath = shown / name;
        struct stat st {};
        if (::fstatat(fromDir, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            fail("couldn’t read", itemPath, errno);
        if (S_ISDIR(st.st_mode)) {
            if (::mkdirat(toDir, name, 0700) != 0)
                fail("couldn’t create", itemPath, errno);
            Fd from(::openat(fromDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            Fd to(::openat(toDir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (from.fd < 0 || to.fd < 0)
                fail("couldn’t copy", itemPath, errno);
            copyTree(from.fd, to.fd, itemPath);
            if (::fchmod(to.fd, st.st_mode & 07777) != 0)
                fail("couldn’t copy", itemPath, errno);
        } else if (S_ISREG(st.st_mode)) {
            copyFile(fromDir, toDir, name, st.st_mode, itemPath);
        } else if (S_ISLNK(st.st_mode)) {
            char target[PATH_MAX];
            const ssize_t n = ::readlinkat(fromDir, name, target, sizeof target - 1);
            if (n < 0)
                fail("couldn’t read", itemPath, errno);
            target[n] = '\0';
            if (::symlinkat(target, toDir, name) != 0)
                fail("couldn’t create", itemPath, errno);
        } else {
            fail("couldn’t copy", itemPath, ENOTSUP);
        }
    }
}

void enumerateInto(const fs::path& root, const fs::path& relative, std::vector<fs::path>& out)
{
    std::error_code ec;
    fs::directory_iterator it(root / relative, ec), end;
    if (ec)
        fail("couldn’t read", root / relative, ec.value());
    for (; it != end; it.increment(ec)) {
        const fs::path child = relative / it->path().filename();
        out.push_back(child);
        if (it->symlink_status(ec).type() == fs::file_type::directory)
            enumerateInto(root, child, out);
    }
    if (ec)
        fail("couldn’t read", root / relative, ec.value());
}

} // namespace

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
    if (fs::remove_all(path, ec) == static_cast<std::uintmax_t>(-1) || ec)
        fail("couldn’t remove", path, ec ? ec.value() : EIO);
}

void SystemFileOperations::copyItem(const fs::path& from, const fs::path& to)
{
    Fd source(::open(from.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (source.fd < 0)
        fail("couldn’t copy", from, errno);
    struct stat st {};
    if (::fstat(source.fd, &st) != 0)
        fail("couldn’t copy", from, errno);
    if (::mkdir(to.c_str(), 0700) != 0)
        fail("couldn’t copy to", to, errno);
    Fd target(::open(to.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (target.fd < 0)
        fail("couldn’t copy to", to, errno);
    copyTree(source.fd, target.fd, from);
    if (::fchmod(target.fd, st.st_mode & 07777) != 0)
        fail("couldn’t copy to", to, errno);
}

void SystemFileOperations::moveItem(const fs::path& from, const fs::path& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        fail("couldn’t move", from, errno);
}

void SystemFileOperations::replaceItem(const fs::path& original, const fs::path& replacement,
    const std::string& backupName)
{
    moveItem(original, original.parent_path() / backupName);
    moveItem(replacement, original);
}

void SystemFileOperations::setOwnerAndGroup(const fs::path& path, uid_t owner, gid_t group)
{
    if (::lchown(path.c_str(), owner, group) != 0)
        fail("couldn’t change the owner of", path, errno);
}

void SystemFileOperations::setPermissions(const fs::path& path, mode_t mode)
{
    if (::fchmodat(AT_FDCWD, path.c_str(), mode, AT_SYMLINK_NOFOLLOW) != 0)
        fail("couldn’t change the permissions of", path, errno);
}

std::vector<fs::path> SystemFileOperations::enumerate(const fs::path& path)
{
    std::vector<fs::path> items;
    enumerateInto(path, {}, items);
    return items;
}

FileOperations::ItemStatus SystemFileOperations::linkStatus(const fs::path& path)
{
    struct stat st {};
    ItemStatus status;
    if (::lstat(path.c_str(), &st) != 0)
        return status;
    status.kind = S_ISDIR(st.st_mode) ? ItemStatus::Kind::directory
        : S_ISREG(st.st_mode)         ? ItemStatus::Kind::file
        : S_ISLNK(st.st_mode)         ? ItemStatus::Kind::link
                                      : ItemStatus::Kind::other;
    status.mode = st.st_mode & 07777;
    status.owner = st.st_uid;
    status.group = st.st_gid;
    return status;
}

} // namespace hushcaster
