/*
 * Reads and writes whole files and prepares folders on top of POSIX calls, reporting failures
 * through std::error_code. Writing goes to a temporary file beside the target, which is synced and
 * then renamed over it, so a reader sees the old content or the new, not a mixture. Reading goes
 * through openRegularFile, which turns away folders, pipes and devices.
 */
#include "platform/foundation/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace platform {
namespace {

std::error_code lastError()
{
    // Reads errno, so it has to run before another system call can change it.
    return {errno, std::generic_category()};
}

bool writeAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        // A write may take only part of the data; the loop drops what was taken and goes on with
        // the rest.
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

} // namespace

std::error_code writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode)
{
    // The temporary file shares the target's folder because a rename works only within one file
    // system.
    const std::filesystem::path folder = path.has_parent_path() ? path.parent_path() : ".";
    std::string pattern = (folder / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');

    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0)
        return lastError();
    std::error_code ec;
    // The sync comes before the rename, so that after a crash the final name does not refer to
    // data that was never stored. The explicit fchmod is needed because mkostemp creates the file
    // with mode 0600.
    if (::fchmod(fd, mode) != 0 || !writeAll(fd, data) || ::fsync(fd) != 0)
        ec = lastError();
    // An earlier error is kept, since it tells more than a failed close after it.
    if (::close(fd) != 0 && !ec)
        ec = lastError();
    if (!ec && ::rename(name.data(), path.c_str()) != 0)
        ec = lastError();
    if (ec) {
        ::unlink(name.data());
        return ec;
    }
    // Make the rename itself durable.
    int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

int openRegularFile(const std::filesystem::path& path, std::error_code& ec, std::uint64_t* size)
{
    ec.clear();
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a pipe. On success the
    // caller owns the descriptor and must close it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        ec = lastError();
        return -1;
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        ec = lastError();
    else if (S_ISDIR(info.st_mode))
        ec = std::make_error_code(std::errc::is_a_directory);
    else if (!S_ISREG(info.st_mode))
        ec = std::make_error_code(std::errc::invalid_argument);
    if (ec) {
        ::close(fd);
        return -1;
    }
    if (size)
        *size = std::uint64_t(info.st_size);
    return fd;
}

std::string readFile(const std::filesystem::path& path, std::error_code& ec)
{
    const int fd = openRegularFile(path, ec);
    if (fd < 0)
        return {};
    std::string data;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec = lastError();
            // A failed read returns no partial content, so empty text means an error only when ec
            // is set.
            data.clear();
            break;
        }
        if (n == 0)
            break;
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

std::error_code createDirectories(const std::filesystem::path& path, mode_t mode)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0)
        return S_ISDIR(info.st_mode) ? std::error_code{} : std::make_error_code(std::errc::not_a_directory);
    if (path.has_parent_path() && path.parent_path() != path) {
        if (auto ec = createDirectories(path.parent_path(), mode))
            return ec;
    }
    // EEXIST is accepted because another process may have made the folder since the stat above.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return lastError();
    return {};
}

std::filesystem::path userTemporaryDirectory(const Environment& env, std::error_code& ec)
{
    ec.clear();
    std::filesystem::path base = "/tmp";
    if (auto tmp = env.get("TMPDIR"); tmp && !tmp->empty() && tmp->front() == '/')
        base = *tmp;
    const std::filesystem::path folder = base / ("hushcaster-" + std::to_string(::geteuid()));

    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ec = lastError();
        return {};
    }
    // Check what is there now, without following a link someone may have
    // planted in a shared temporary folder.
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ec = (errno == ELOOP || errno == ENOTDIR)
            ? std::make_error_code(std::errc::permission_denied)
            : lastError();
        return {};
    }
    struct stat info {};
    const bool statted = ::fstat(fd, &info) == 0;
    // Saved before close, which may overwrite errno.
    const int statErrno = errno;
    ::close(fd);
    if (!statted) {
        ec = {statErrno, std::generic_category()};
        return {};
    }
    // The folder must belong to this user and give group and others no access: mode 0755 leaves
    // 055 under the mask and is refused.
    if (info.st_uid != ::geteuid() || (info.st_mode & 077) != 0) {
        ec = std::make_error_code(std::errc::permission_denied);
        return {};
    }
    return folder;
}

} // namespace platform
