#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <vector>

namespace platform {

class InputFileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A file a simulated world reads (a scenario, a WAV file a device plays),
// open for reading at any offset. Only a regular file is opened: it is
// opened without waiting and refused when it is anything else, since a FIFO
// would wait for a writer for good and a device such as /dev/zero never
// ends. Throws InputFileError whose text names the path and why ("cannot
// open PATH: No such file or directory", "PATH: a folder, not a file",
// "PATH: not a regular file"; "cannot read PATH: ..." from readAt).
// Callable from any thread except a real-time one; blocks on disk I/O.
// One thread at a time.
class InputFile {
public:
    explicit InputFile(const std::filesystem::path& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // The size measured when the file was opened.
    std::uint64_t size() const { return size_; }
    // Up to n bytes from `offset` into out: fewer only where the file ends.
    std::size_t readAt(std::uint64_t offset, void* out, std::size_t n);

private:
    std::filesystem::path path_;
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

// The whole content of an InputFile, refused as above.
std::vector<std::uint8_t> readInputFile(const std::filesystem::path& path);

} // namespace platform
