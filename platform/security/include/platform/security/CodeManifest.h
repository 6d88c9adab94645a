#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <string_view>
#include <system_error>
#include <vector>

namespace platform {

// How much one capture may read, and until when: it stops (failing with
// timed_out or operation_canceled) once the deadline has passed or
// abandoned() says so, and never hashes more than maxBytes in all.
struct CodeCheckBudget {
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
    std::function<bool()> abandoned;
    std::uint64_t maxBytes = std::numeric_limits<std::uint64_t>::max();
};

// The sealed contents of a piece of code: its signing identifier and one entry
// per file-system item. A bundle (a folder with Contents/) seals every item
// below it except its signature folder Contents/_CodeSignature; a bare file
// (an executable) seals itself under its own name. Entries are kept sorted
// bytewise by path, so equal contents give equal bytes.
//
// The canonical text (what the signature covers):
//   hcx-code-resources 2
//   identifier <escaped>
//   dir <path>
//   file <path> <x|-> <size in bytes, decimal> <sha256 hex>
//   link <path> <escaped target>
// A file's size is sealed so that what is on disk can be compared with the
// listing before anything is hashed: a check never reads more than the
// signer sealed.
// Paths and texts escape '%', bytes below 0x21 and above 0x7e as %XX.
class CodeManifest {
public:
    struct Entry {
        enum class Kind { directory, file, link };
        Kind kind = Kind::file;
        std::string path;   // relative, '/'-separated, never "." or ".." parts
        bool executable = false;
        std::string sha256; // lower-case hex, files only
        std::uint64_t size = 0; // files only
        std::string target; // links only
        bool operator==(const Entry&) const = default;
    };

    std::string identifier;
    std::vector<Entry> entries;

    bool operator==(const CodeManifest&) const = default;

    std::string serialize() const;
    // Strict: unknown lines, bad escapes, absolute or dotted paths, duplicates
    // or unsorted entries give nothing.
    static std::optional<CodeManifest> parse(std::string_view text);

    // Reads what is on disk at root now, never following a symbolic link below
    // root. A special file (device, socket, fifo) is an error. Without hash,
    // files are listed with their sizes and no digest (nothing is read);
    // with it, each file is read up to the size it had when opened.
    static std::optional<CodeManifest> capture(const std::filesystem::path& root, std::string identifier,
        std::error_code& ec, bool hash = true, const CodeCheckBudget& budget = {});
    // The entry of a bare file already open at fd, sealed under name.
    static std::optional<Entry> captureOpenFile(int fd, std::string name, std::error_code& ec,
        const CodeCheckBudget& budget = {});
    // Whether two manifests list the same items (kinds, paths, modes, sizes
    // and link targets), digests aside.
    static bool sameListing(const CodeManifest& a, const CodeManifest& b);
    // The bytes the files it lists hold in all (saturating).
    std::uint64_t sealedBytes() const;
};

// Where a code's signature lives: the two files of a bundle's
// Contents/_CodeSignature, or of the folder "<file>.hcxsig" beside a bare file.
struct SignatureLocation {
    std::filesystem::path resources; // the canonical manifest
    std::filesystem::path signature; // detached CMS over the manifest bytes
    static SignatureLocation of(const std::filesystem::path& code, bool isBundle);
};

std::string sha256Hex(std::string_view bytes);

// One item a tree walk meets: opened before it is looked at (without
// following a link, without waiting on a FIFO or device), so that what its
// status says is the item the visitor acts on.
struct TreeItem {
    int folderFd;                // the folder it lies in
    const std::string& name;
    const std::string& relative; // '/'-separated, below the walk's root
    int depth;                   // 1 for the root's own items
    int fd;                      // the opened item; -1 for a symbolic link
    const struct stat& status;   // of fd (of the link itself for a link)
};
enum class TreeStep { next, enter, stop };
// Walks the folder open at rootFd depth first, a folder's items (in no
// particular order) right after it when the visitor returns enter for it:
// each folder is read from its own descriptor, so a folder swapped for a
// link while the walk runs is met as the link, never walked into. One open
// folder per level, no recursion. Fails (ec set) when a folder cannot be
// read, an item cannot be opened or folders nest deeper than maxDepth.
// The one tree walker of the code checks and the helper.
bool walkTree(int rootFd, int maxDepth, const std::function<TreeStep(const TreeItem&)>& visit, std::error_code& ec);

// What reading a small file gave.
enum class SmallFileRead { ok, missing, notRegular, tooLarge, changed, failed };
// Reads the file name (relative to the folder open at dirFd, or a path with
// AT_FDCWD) whole into text: opened without following a link and without
// waiting on a FIFO, and only when what was opened is a regular file of at
// most limit bytes that holds as many bytes as it said. error gets errno
// for missing and failed. The one reader of signature files and manifests.
SmallFileRead readSmallFile(int dirFd, const char* name, std::size_t limit, std::string& text, int& error);

// SHA-256 of bytes fed in pieces, for data read once (hashed as it is copied).
class Sha256Stream {
public:
    Sha256Stream();
    ~Sha256Stream();
    Sha256Stream(const Sha256Stream&) = delete;
    Sha256Stream& operator=(const Sha256Stream&) = delete;
    void update(const void* data, std::size_t size);
    // Lower-case hex; call once.
    std::string finishHex();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

} // namespace platform
