/*
 * Turns code on disk into a sorted list of sealed items, and that list into canonical text and
 * back. Capture opens the root, lets walkTree visit each item through its folder's descriptor, and
 * hashes regular files under one shared byte budget before sorting the result. The text side
 * escapes and splits lines so that parse accepts just the spelling serialize would write. The
 * hashing and small-file helpers work on opened descriptors too, so status and bytes come from the
 * same item. Errors travel through an error_code that capture clears first and that callees fill.
 */
#include "platform/security/CodeManifest.h"

#include <openssl/evp.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>

namespace platform {
namespace {

constexpr std::string_view kHeader = "hcx-code-resources 2";

// Escaping space and newline is what lets parse cut the text at those bytes. "a b%" becomes
// "a%20b%25", and a two-byte UTF-8 "é" becomes "%C3%A9". The loop variable must be unsigned, or
// bytes from 0x80 up could compare as negative.
std::string escape(std::string_view text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '%' || c < 0x21 || c > 0x7e) {
            // Room for '%', two digits and the terminating NUL.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Inverse of escape, and strict about it: a raw byte that escape would have replaced, a cut-off
// sequence or lower-case hex gives nothing.
std::optional<std::string> unescape(std::string_view text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x21 || c > 0x7e)
            return std::nullopt;
        if (c != '%') {
            out += static_cast<char>(c);
            continue;
        }
        // Both digits must exist: "%2" has i = 0 and size 2, so 2 >= 2 rejects it, while "%20" has
        // size 3 and passes.
        if (i + 2 >= text.size())
            return std::nullopt;
        auto hex = [](char h) -> int {
            if (h >= '0' && h <= '9')
                return h - '0';
            if (h >= 'A' && h <= 'F')
                return h - 'A' + 10;
            return -1;
        };
        const int hi = hex(text[i + 1]), lo = hex(text[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        const auto value = static_cast<unsigned char>(hi * 16 + lo);
        // "%41" is refused because escape writes 'A' plainly, while "%25" is accepted because '%'
        // has no other spelling. Without this, different bytes could parse to the same manifest.
        if (value != '%' && value >= 0x21 && value <= 0x7e)
            return std::nullopt; // one spelling per text
        out += static_cast<char>(value);
        i += 2;
    }
    return out;
}

// Takes the unescaped path, since "%00" or other escapes only show their real bytes then. "a/b"
// yields the parts "a" and "b", and "a//b" is refused for its empty middle part.
bool validPath(std::string_view path)
{
    if (path.empty() || path.front() == '/' || path.back() == '/')
        return false;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        const std::string_view part = path.substr(start, end - start);
        // A NUL would cut the path short in system calls that take C strings, so the path checked
        // and the path used could differ.
        if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string_view::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// Keeps empty parts, so a doubled space changes the part count or leaves an empty field for parse
// to refuse. There is at least one part even for an empty line, which makes parts[0] valid in
// parse. The views point into the caller's text.
std::vector<std::string_view> split(std::string_view line)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const std::size_t end = line.find(' ', start);
        parts.push_back(line.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return parts;
}

// Lets a unique_ptr own a descriptor through a heap-allocated int, closing it on each return path
// and when a folder leaves the walk's stack.
struct FdCloser {
    void operator()(int* fd) const
    {
        if (*fd >= 0)
            ::close(*fd);
        delete fd;
    }
};

// Hashes at most size bytes of fd (what it held when opened): a file that
// grows meanwhile is read no further and fails its comparison by its digest.
bool hashFd(int fd, std::uint64_t size, std::string& hex, const CodeCheckBudget& budget,
    std::uint64_t& spent, std::error_code& ec)
{
    // The min keeps the subtraction from wrapping below zero. With maxBytes 100 and 70 already
    // spent, 30 remain, so a file of 40 is refused before any of it is read.
    if (size > budget.maxBytes - std::min(spent, budget.maxBytes)) {
        ec = std::make_error_code(std::errc::file_too_large);
        return false;
    }
    // Charges the full expected size up front. The caller keeps spent across files, which makes
    // maxBytes a limit on the whole capture and not on one file.
    spent += size;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        ec = std::make_error_code(std::errc::not_enough_memory);
        return false;
    }
    std::array<char, 65536> buf;
    for (std::uint64_t left = size; left > 0;) {
        // Deadline and abandonment are looked at before each read of up to 64 KiB, so a large file
        // can be given up midway. An empty file skips the loop and gets the digest of no bytes.
        if (std::chrono::steady_clock::now() > budget.deadline) {
            ec = std::make_error_code(std::errc::timed_out);
            return false;
        }
        if (budget.abandoned && budget.abandoned()) {
            ec = std::make_error_code(std::errc::operation_canceled);
            return false;
        }
        const ssize_t n = ::read(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, buf.size())));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ec.assign(errno, std::generic_category());
            return false;
        }
        // The file shrank after its size was taken. The digest then covers fewer bytes than the
        // recorded size.
        if (n == 0)
            break;
        left -= static_cast<std::uint64_t>(n);
        EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n));
    }
    unsigned char digest[32];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest, &len) != 1) {
        ec.assign(EIO, std::generic_category());
        return false;
    }
    hex.clear();
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return true;
}

// Items are opened before they are looked at: no link is followed, a FIFO or
// device never blocks the open, and what fstat says is the item hashed.
constexpr int kOpenItem = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// Far deeper than any bundle; bounds the walk's descriptors and its paths.
constexpr int kMaxDepth = 128;

// Returns the names without "." and "..", in the order the system gives them. On failure ec is set
// and the list may be partial, so callers must test ec before using it.
std::vector<std::string> listFolder(int dirFd, std::error_code& ec)
{
    std::vector<std::string> names;
    // Opening "." makes a new open file description with its own read position. Reading through
    // dirFd itself would move the position of the caller's descriptor, and closedir would close
    // it.
    const int scan = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (scan < 0) {
        ec.assign(errno, std::generic_category());
        return names;
    }
    struct DirCloser {
        void operator()(DIR* d) const { ::closedir(d); }
    };
    // On success the DIR owns scan and closedir closes it; on failure ownership stays here and
    // scan is closed by hand.
    std::unique_ptr<DIR, DirCloser> dir(::fdopendir(scan));
    if (!dir) {
        ec.assign(errno, std::generic_category());
        ::close(scan);
        return names;
    }
    // A null from readdir means either the end or an error, and errno alone tells them apart. It
    // is zeroed again after each item because the work in the loop body may set it.
    errno = 0;
    while (dirent* item = ::readdir(dir.get())) {
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names.emplace_back(item->d_name);
        errno = 0;
    }
    if (errno != 0)
        ec.assign(errno, std::generic_category());
    return names;
}

// The items of the folder open at rootFd as a manifest lists them (below
// the signature folder nothing), with sizes; with hash, digests too.
bool listItems(int rootFd, std::vector<CodeManifest::Entry>& out, std::error_code& ec, bool hash,
    const CodeCheckBudget& budget)
{
    // Lives outside the visitor so that the sizes of all hashed files add up against one budget.
    std::uint64_t spent = 0;
    const bool walked = walkTree(rootFd, kMaxDepth, [&](const TreeItem& item) {
        // Returning next and not enter leaves out both the folder and what lies below it. The
        // signature files could not be part of the manifest they are made from. The parent
        // "Contents" is still listed.
        if (item.relative == "Contents/_CodeSignature")
            return TreeStep::next;
        CodeManifest::Entry entry;
        entry.path = item.relative;
        // walkTree passes -1 for a symbolic link, whose target text is recorded without being
        // resolved. Retargeting the link therefore changes the manifest, even if both targets hold
        // equal contents.
        if (item.fd < 0) {
            entry.kind = CodeManifest::Entry::Kind::link;
            std::string target(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(item.folderFd, item.name.c_str(), target.data(), target.size());
            if (n < 0) {
                ec.assign(errno, std::generic_category());
                return TreeStep::stop;
            }
            // readlinkat reports a length and adds no NUL, so the buffer is cut to that length.
            target.resize(static_cast<std::size_t>(n));
            entry.target = target;
            out.push_back(entry);
            return TreeStep::next;
        }
        if (S_ISDIR(item.status.st_mode)) {
            entry.kind = CodeManifest::Entry::Kind::directory;
            out.push_back(entry);
            return TreeStep::enter;
        }
        // A FIFO or device gets this far because the open does not block. Stopping here fails the
        // whole capture instead of leaving the item out.
        if (!S_ISREG(item.status.st_mode)) {
            ec = std::make_error_code(std::errc::not_supported);
            return TreeStep::stop;
        }
        entry.kind = CodeManifest::Entry::Kind::file;
        // Only the owner's execute bit counts: 0755 and 0700 are sealed alike, while going from
        // 0644 to 0744 changes the entry.
        entry.executable = (item.status.st_mode & S_IXUSR) != 0;
        entry.size = static_cast<std::uint64_t>(item.status.st_size);
        if (hash && !hashFd(item.fd, entry.size, entry.sha256, budget, spent, ec))
            return TreeStep::stop;
        out.push_back(entry);
        return TreeStep::next;
    }, ec);
    return walked && !ec;
}

} // namespace

// Keeps an explicit stack with one open descriptor and one list of names per level. The visitor's
// item refers to locals and to a descriptor that may be closed right after the call, so a visitor
// must not keep either. When the visitor stops the walk, the result is false and ec holds only
// what the visitor put there.
bool walkTree(int rootFd, int maxDepth, const std::function<TreeStep(const TreeItem&)>& visit, std::error_code& ec)
{
    ec.clear();
    struct Folder {
        std::unique_ptr<int, FdCloser> fd;
        std::string prefix;
        std::vector<std::string> names;
        std::size_t next = 0;
    };
    std::vector<Folder> stack;
    {
        // Duplicated because the stack closes its descriptors, while rootFd remains the caller's
        // to close.
        const int own = ::dup(rootFd);
        if (own < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        std::unique_ptr<int, FdCloser> fd(new int(own));
        auto names = listFolder(own, ec);
        if (ec)
            return false;
        stack.push_back({std::move(fd), "", std::move(names)});
    }
    while (!stack.empty()) {
        Folder& folder = stack.back();
        // All items of this folder are done; popping it closes its descriptor and resumes the
        // parent at its next name.
        if (folder.next == folder.names.size()) {
            stack.pop_back();
            continue;
        }
        // Name, prefix and descriptor number are copied out because the push below may move the
        // stack's elements and leave the folder reference dangling.
        const std::string name = folder.names[folder.next++];
        const std::string relative = folder.prefix.empty() ? name : folder.prefix + "/" + name;
        const int folderFd = *folder.fd;
        // The stack holds only the root at first, so the root's own items get depth 1.
        const int depth = static_cast<int>(stack.size());
        struct stat st {};
        const int fd = ::openat(folderFd, name.c_str(), kOpenItem);
        // With O_NOFOLLOW, opening a symbolic link fails with ELOOP. The link's own status is then
        // read relative to the same folder, and the visitor sees it with fd -1. Any answer but
        // stop moves on, so a link cannot be entered.
        if (fd < 0 && errno == ELOOP) {
            if (::fstatat(folderFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                ec.assign(errno, std::generic_category());
                return false;
            }
            if (visit(TreeItem{folderFd, name, relative, depth, -1, st}) == TreeStep::stop)
                return false;
            continue;
        }
        // Includes an item removed since its folder was listed: the walk fails rather than
        // reporting a listing with a gap.
        if (fd < 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        std::unique_ptr<int, FdCloser> guard(new int(fd));
        if (::fstat(fd, &st) != 0) {
            ec.assign(errno, std::generic_category());
            return false;
        }
        const TreeStep step = visit(TreeItem{folderFd, name, relative, depth, fd, st});
        if (step == TreeStep::stop)
            return false;
        if (step == TreeStep::enter && S_ISDIR(st.st_mode)) {
            // Checked only on entering. With maxDepth 2, a folder at depth 1 is entered, and one
            // at depth 2 is still visited but fails the walk if the visitor wants to enter it.
            if (depth >= maxDepth) {
                ec = std::make_error_code(std::errc::filename_too_long);
                return false;
            }
            auto names = listFolder(fd, ec);
            if (ec)
                return false;
            // Moving the guard hands the open descriptor to the stack, so the folder's items are
            // read from the very folder the visitor saw. If the folder is not entered, the guard
            // closes it at the end of this round.
            stack.push_back({std::move(guard), relative, std::move(names)});
        }
    }
    return true;
}

// Type and size are checked on the opened descriptor before text is touched. After failed or
// changed during reading, text may hold a partly filled buffer, so callers should use it only on
// ok.
SmallFileRead readSmallFile(int dirFd, const char* name, std::size_t limit, std::string& text, int& error)
{
    error = 0;
    const int fd = ::openat(dirFd, name, kOpenItem);
    if (fd < 0) {
        error = errno;
        // A symbolic link under this name counts as failed, with ELOOP in error, and not as
        // missing.
        return error == ENOENT ? SmallFileRead::missing : SmallFileRead::failed;
    }
    std::unique_ptr<int, FdCloser> guard(new int(fd));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = errno;
        return SmallFileRead::failed;
    }
    if (!S_ISREG(st.st_mode))
        return SmallFileRead::notRegular;
    // A file of exactly limit bytes is accepted. The test comes before the allocation, so an
    // oversized file costs no memory.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return SmallFileRead::tooLarge;
    text.assign(static_cast<std::size_t>(st.st_size), '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = errno;
            return SmallFileRead::failed;
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Fewer bytes than fstat promised means the file shrank in between; the rest of text is then
    // still zero bytes.
    return got == text.size() ? SmallFileRead::ok : SmallFileRead::changed;
}

// One-shot digest of bytes already in memory, as 64 lower-case hex digits, the same form parse
// demands for a file's digest.
std::string sha256Hex(std::string_view bytes)
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

// Defined here so that the header needs no OpenSSL types.
struct Sha256Stream::Context {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

Sha256Stream::Sha256Stream() : context_(std::make_unique<Context>())
{
    // Throwing here means a constructed stream has an initialised context, which update and
    // finishHex rely on.
    if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

// Must be defined where Context is complete, because unique_ptr deletes it here.
Sha256Stream::~Sha256Stream() = default;

void Sha256Stream::update(const void* data, std::size_t size)
{
    EVP_DigestUpdate(context_->md.get(), data, size);
}

// Finalising ends the digest: OpenSSL allows no further update on the context without a new
// initialisation, and this class offers none.
std::string Sha256Stream::finishHex()
{
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_DigestFinal_ex(context_->md.get(), digest, &len);
    std::string hex;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

// Writes entries in the order they stand, without sorting or checking them. An executable
// "Contents/my app" of 12 bytes gives "file Contents/my%20app x 12 " and its digest. Entries
// captured without hash have an empty digest, and parse refuses the resulting line.
std::string CodeManifest::serialize() const
{
    std::string text(kHeader);
    text += "\nidentifier " + escape(identifier) + "\n";
    for (const Entry& e : entries) {
        switch (e.kind) {
        case Entry::Kind::directory:
            text += "dir " + escape(e.path) + "\n";
            break;
        case Entry::Kind::file:
            text += "file " + escape(e.path) + (e.executable ? " x " : " - ") + std::to_string(e.size) + " " + e.sha256
                + "\n";
            break;
        case Entry::Kind::link:
            text += "link " + escape(e.path) + " " + escape(e.target) + "\n";
            break;
        }
    }
    return text;
}

// Accepts a text only if serializing the result would give the same bytes back. A manifest with a
// header, an identifier and no entries is valid.
std::optional<CodeManifest> CodeManifest::parse(std::string_view text)
{
    // The required final newline guarantees that each find in the loop below succeeds, so end is a
    // real position there.
    if (text.empty() || text.back() != '\n')
        return std::nullopt;
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    // The whole header line must match, including its number, before any other line is
    // interpreted.
    if (lines.size() < 2 || lines[0] != kHeader)
        return std::nullopt;
    CodeManifest manifest;
    auto idParts = split(lines[1]);
    if (idParts.size() != 2 || idParts[0] != "identifier")
        return std::nullopt;
    auto id = unescape(idParts[1]);
    if (!id || id->empty())
        return std::nullopt;
    manifest.identifier = *id;
    for (std::size_t i = 2; i < lines.size(); ++i) {
        const auto parts = split(lines[i]);
        Entry entry;
        if (parts[0] == "dir" && parts.size() == 2) {
            entry.kind = Entry::Kind::directory;
        } else if (parts[0] == "file" && parts.size() == 5) {
            entry.kind = Entry::Kind::file;
            if (parts[2] != "x" && parts[2] != "-")
                return std::nullopt;
            entry.executable = parts[2] == "x";
            // One spelling per size: decimal digits, no leading zero, within 2^63.
            const std::string_view size = parts[3];
            if (size.empty() || size.size() > 18 || (size.size() > 1 && size[0] == '0')
                || !std::all_of(size.begin(), size.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            // Cannot throw: at most 18 digits have been checked, and 999999999999999999 fits in 64
            // bits.
            entry.size = std::stoull(std::string(size));
            if (parts[4].size() != 64
                || !std::all_of(parts[4].begin(), parts[4].end(),
                    [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
                return std::nullopt;
            entry.sha256 = parts[4];
        } else if (parts[0] == "link" && parts.size() == 3) {
            entry.kind = Entry::Kind::link;
            auto target = unescape(parts[2]);
            if (!target || target->empty())
                return std::nullopt;
            entry.target = *target;
        } else {
            return std::nullopt;
        }
        auto path = unescape(parts[1]);
        if (!path || !validPath(*path))
            return std::nullopt;
        entry.path = *path;
        // Compares unescaped paths bytewise, as capture's sort does. "a", "a-b", "a/b" is the
        // right order because '-' (0x2d) comes before '/' (0x2f), so a folder's items need not
        // follow it directly. Strictly less also rules out the same path twice.
        if (!manifest.entries.empty() && !(manifest.entries.back().path < entry.path))
            return std::nullopt; // unsorted or duplicate
        manifest.entries.push_back(std::move(entry));
    }
    return manifest;
}

// A regular file gives one entry under its own file name, and a folder gives its sorted tree. The
// identifier is stored as passed, without a check.
std::optional<CodeManifest> CodeManifest::capture(const std::filesystem::path& root, std::string identifier,
    std::error_code& ec, bool hash, const CodeCheckBudget& budget)
{
    ec.clear();
    CodeManifest manifest;
    manifest.identifier = std::move(identifier);
    struct stat st {};
    // lstat does not follow the final link, so a root that is itself a symbolic link ends in
    // not_supported below.
    if (::lstat(root.c_str(), &st) != 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    if (S_ISREG(st.st_mode)) {
        const int fd = ::open(root.c_str(), kOpenItem);
        struct stat opened {};
        // The path may have been replaced since lstat, so the type is tested again on the opened
        // file, and mode and size come from there too. When the open fails, the later conditions
        // are not evaluated and errno is still the one from open.
        if (fd < 0 || ::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            ec.assign(fd < 0 ? errno : ENOTSUP, std::generic_category());
            if (fd >= 0)
                ::close(fd);
            return std::nullopt;
        }
        std::unique_ptr<int, FdCloser> guard(new int(fd));
        Entry entry;
        entry.path = root.filename().string();
        entry.executable = (opened.st_mode & S_IXUSR) != 0;
        entry.size = static_cast<std::uint64_t>(opened.st_size);
        std::uint64_t spent = 0;
        if (hash && !hashFd(fd, entry.size, entry.sha256, budget, spent, ec))
            return std::nullopt;
        manifest.entries.push_back(entry);
        return manifest;
    }
    if (!S_ISDIR(st.st_mode)) {
        ec = std::make_error_code(std::errc::not_supported);
        return std::nullopt;
    }
    // O_DIRECTORY makes the open fail if the path has stopped being a folder since lstat.
    const int fd = ::open(root.c_str(), kOpenItem | O_DIRECTORY);
    if (fd < 0) {
        ec.assign(errno, std::generic_category());
        return std::nullopt;
    }
    std::unique_ptr<int, FdCloser> guard(new int(fd));
    if (!listItems(fd, manifest.entries, ec, hash, budget)) {
        // Makes sure a failed capture carries an error even if the walk stopped without one.
        if (!ec)
            ec = std::make_error_code(std::errc::io_error);
        return std::nullopt;
    }
    // The walk follows the order the file system returns names in, which can differ between equal
    // trees. Sorting makes equal contents comparable by index and readable by parse.
    std::sort(manifest.entries.begin(), manifest.entries.end(),
        [](const Entry& a, const Entry& b) { return a.path < b.path; });
    return manifest;
}

std::optional<CodeManifest::Entry> CodeManifest::captureOpenFile(int fd, std::string name, std::error_code& ec,
    const CodeCheckBudget& budget)
{
    ec.clear();
    struct stat st {};
    // Hashing reads from the descriptor's current position, so it is rewound to cover the file
    // from its first byte. The caller's position is moved as a result and is not restored.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_SET) != 0) {
        ec = std::make_error_code(std::errc::not_supported);
        return std::nullopt;
    }
    Entry entry;
    entry.path = std::move(name);
    entry.executable = (st.st_mode & S_IXUSR) != 0;
    entry.size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t spent = 0;
    if (!hashFd(fd, entry.size, entry.sha256, budget, spent, ec))
        return std::nullopt;
    return entry;
}

// Compares index by index, so both lists must be in the same order, as capture and parse leave
// them. The identifier has to match as well. Since digests are left out, a capture made without
// hash can be held against a parsed manifest before any file is read.
bool CodeManifest::sameListing(const CodeManifest& a, const CodeManifest& b)
{
    if (a.identifier != b.identifier || a.entries.size() != b.entries.size())
        return false;
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
        const Entry& x = a.entries[i];
        const Entry& y = b.entries[i];
        if (x.kind != y.kind || x.path != y.path || x.executable != y.executable || x.size != y.size
            || x.target != y.target)
            return false;
    }
    return true;
}

std::uint64_t CodeManifest::sealedBytes() const
{
    std::uint64_t total = 0;
    // Tests the room left before adding, since an unsigned sum would wrap to a small number. With
    // 5 left and a size of 10, the total becomes the maximum and stays there. Folders and links
    // add 0.
    for (const Entry& e : entries)
        total = e.size > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + e.size;
    return total;
}

// "/opt/tool" leads to "/opt/tool.hcxsig/CodeResources". The suffix is joined as text because the
// path operator / would put it below the file.
SignatureLocation SignatureLocation::of(const std::filesystem::path& code, bool isBundle)
{
    const std::filesystem::path folder
        = isBundle ? code / "Contents" / "_CodeSignature" : std::filesystem::path(code.string() + ".hcxsig");
    return {folder / "CodeResources", folder / "CodeSignature"};
}

} // namespace platform
