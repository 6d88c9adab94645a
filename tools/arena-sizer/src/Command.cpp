/*
 * Takes one model file through reading, decoding, a check for sizes no processor accepts,
 * measuring and printing, and on request writes a copy that declares the measured sizes. Each
 * stage that fails prints its own line and ends the run, so a later stage can rely on the earlier
 * ones. The sizes are printed before the copy is written, so a failed write leaves them on `out`
 * although the status is 1.
 */
#include "arenasizer/Command.h"

#include "arenasizer/ArenaSizer.h"

#include "hcxmodel/LoadedModel.h"
#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <optional>

namespace hcx::arenasizer {
namespace {

// The whole file, or nothing with the reason in `error` (a directory, say,
// opens but cannot be read).
std::optional<std::vector<std::uint8_t>> readFile(const std::string& path, std::string& error)
{
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        error = std::strerror(errno);
        return std::nullopt;
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    std::size_t n = 0;
    // fread returns 0 both at the end of the file and on an error; the ferror call after the loop
    // tells the two apart.
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool failed = std::ferror(file) != 0;
    // Saved before fclose, which may change errno itself.
    const int reason = errno;
    std::fclose(file);
    if (failed) {
        error = std::strerror(reason);
        return std::nullopt;
    }
    return bytes;
}

} // namespace

int runCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    if (args.size() != 1 && !(args.size() == 3 && args[1] == "--write")) {
        err << "usage: hcx-arena-sizer MODEL [--write OUT]\n";
        return 2;
    }
    const std::string& path = args[0];
    std::string error;
    const auto bytes = readFile(path, error);
    if (!bytes) {
        err << "hcx-arena-sizer: cannot read " << path << ": " << error << "\n";
        return 1;
    }
    // The model built below is handed a pointer into this buffer, so the buffer has to stay alive
    // until measure returns.
    modelwriter::AlignedBuffer aligned(*bytes);
    auto decoded = ModelFile::decode(aligned.data(), aligned.size());
    if (!decoded) {
        err << "hcx-arena-sizer: " << path << " is not a valid model file: " << decoded.error() << "\n";
        return 1;
    }
    // Sizes no processor accepts are refused before any network is built
    // (they could take minutes and gigabytes).
    if (const auto reason = unprocessable_reason(decoded.value().definition)) {
        err << "hcx-arena-sizer: " << path << " cannot be processed: " << *reason << "\n";
        return 1;
    }
    try {
        const auto sizes = measure(LoadedModel::borrowed(aligned.data(), aligned.size(), std::move(decoded).value()));
        out << "bump_arena_size " << sizes.bump << "\nstack_arena_size " << sizes.stack << "\nheap_arena_size "
            << sizes.heap << "\n";
        if (args.size() == 3) {
            const auto rewritten = withArenaSizes(*bytes, sizes);
            // The input was read whole and closed long before this, so OUT may name the same file
            // as MODEL even though opening truncates it.
            std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
            file.write(reinterpret_cast<const char*>(rewritten.data()), std::streamsize(rewritten.size()));
            // Closing first flushes what is still buffered, so the test below covers a failed
            // open, a failed write and a failed flush alike.
            file.close();
            if (!file) {
                err << "hcx-arena-sizer: cannot write " << args[2] << "\n";
                return 1;
            }
        }
    } catch (const std::exception& e) {
        err << "hcx-arena-sizer: the network cannot run: " << e.what() << "\n";
        return 1;
    }
    return 0;
}

} // namespace hcx::arenasizer
