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

// The whole content of a file a simulated world reads (a scenario, a WAV
// file a device plays). Only a regular file is read: it is opened without
// waiting and refused when it is anything else, since a FIFO would wait for
// a writer for good and a device such as /dev/zero never ends. Throws
// InputFileError whose text names the path and why ("cannot open PATH: No
// such file or directory", "PATH: a folder, not a file", "PATH: not a
// regular file").
// Callable from any thread except a real-time one; blocks on disk I/O.
std::vector<std::uint8_t> readInputFile(const std::filesystem::path& path);

} // namespace platform
