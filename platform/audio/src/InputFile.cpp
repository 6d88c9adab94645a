#include "platform/audio/InputFile.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

std::vector<std::uint8_t> readInputFile(const std::filesystem::path& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throw InputFileError("cannot open " + path.string() + ": " + std::strerror(errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        throw InputFileError("cannot open " + path.string() + ": " + std::strerror(errno));
    if (S_ISDIR(info.st_mode))
        throw InputFileError(path.string() + ": a folder, not a file");
    if (!S_ISREG(info.st_mode))
        throw InputFileError(path.string() + ": not a regular file (a FIFO, a device or a socket)");
    std::vector<std::uint8_t> bytes(std::size_t(info.st_size));
    std::size_t filled = 0;
    for (;;) {
        // Past the measured size (a file that grew since), in pieces: the
        // whole is never moved to make room for an end that is not there.
        std::uint8_t more[65536];
        const bool inside = filled < bytes.size();
        const ssize_t n = inside ? ::read(fd, bytes.data() + filled, bytes.size() - filled)
                                 : ::read(fd, more, sizeof more);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw InputFileError("cannot read " + path.string() + ": " + std::strerror(errno));
        if (n == 0)
            break;
        if (!inside)
            bytes.insert(bytes.end(), more, more + n);
        filled += std::size_t(n);
    }
    bytes.resize(filled);
    return bytes;
}

} // namespace platform
