/*
 * Reads regular files through a descriptor and reports failures as an InputFileError whose text
 * names the path. The constructor opens and measures the file, readAt fetches bytes at an explicit
 * offset, and readInputFile joins the two to load a whole file even if its length changes in
 * between.
 */
#include "platform/audio/InputFile.h"

#include "platform/foundation/Files.h"

#include <cerrno>
#include <cstring>
#include <string>

#include <unistd.h>

namespace platform {

InputFile::InputFile(const std::filesystem::path& path)
    : path_(path)
{
    std::error_code ec;
    fd_ = openRegularFile(path, ec, &size_);
    if (ec == std::errc::is_a_directory)
        throw InputFileError(path.string() + ": a folder, not a file");
    if (ec == std::errc::invalid_argument)
        throw InputFileError(path.string() + ": not a regular file (a FIFO, a device or a socket)");
    if (ec)
        throw InputFileError("cannot open " + path.string() + ": " + ec.message());
}

InputFile::~InputFile() { ::close(fd_); }

std::size_t InputFile::readAt(std::uint64_t offset, void* out, std::size_t n)
{
    std::size_t filled = 0;
    // pread may return fewer bytes than asked, so the loop goes on until the request is full or 0
    // marks the end; a result below n means the end was reached.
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
        // A first read short of the measured size has already met the end, so nothing more is
        // asked for.
        const std::size_t n = filled < bytes.size() ? 0 : file.readAt(filled, more, sizeof more);
        if (n == 0)
            break;
        bytes.insert(bytes.end(), more, more + n);
        filled += n;
    }
    // Cuts off the zero-filled tail when the file turned out shorter than measured.
    bytes.resize(filled);
    return bytes;
}

} // namespace platform
