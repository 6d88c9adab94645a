#include "platform/audio/InputFile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

InputFile::InputFile(const std::filesystem::path& path)
    : path_(path)
    , fd_(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY))
{
    if (fd_ < 0)
        throw InputFileError("cannot open " + path.string() + ": " + std::strerror(errno));
    struct stat info {};
    std::string refused;
    if (::fstat(fd_, &info) != 0)
        refused = "cannot open " + path.string() + ": " + std::strerror(errno);
    else if (S_ISDIR(info.st_mode))
        refused = path.string() + ": a folder, not a file";
    else if (!S_ISREG(info.st_mode))
        refused = path.string() + ": not a regular file (a FIFO, a device or a socket)";
    if (!refused.empty()) {
        ::close(fd_);
        throw InputFileError(refused);
    }
    size_ = std::uint64_t(info.st_size);
}

InputFile::~InputFile() { ::close(fd_); }

std::size_t InputFile::readAt(std::uint64_t offset, void* out, std::size_t n)
{
    std::size_t filled = 0;
    while (filled < n) {
        const ssize_t got = ::pread(fd_, static_cast<std::uint8_t*>(out) + filled, n - filled, off_t(offset + filled));
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw InputFileError("cannot read " + path_.string() + ": " + std::strerror(errno));
        if (got == 0)
            break;
        filled += std::size_t(got);
    }
    return filled;
}

std::vector<std::uint8_t> readInputFile(const std::filesystem::path& path)
{
    InputFile file(path);
    std::vector<std::uint8_t> bytes(std::size_t(file.size()));
    std::size_t filled = file.readAt(0, bytes.data(), bytes.size());
    // Past the measured size (a file that grew since), in pieces: the
    // whole is never moved to make room for an end that is not there.
    for (std::uint8_t more[65536];;) {
        const std::size_t n = filled < bytes.size() ? 0 : file.readAt(filled, more, sizeof more);
        if (n == 0)
            break;
        bytes.insert(bytes.end(), more, more + n);
        filled += n;
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace platform
