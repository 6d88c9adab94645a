/*
 * Stores typed settings in a JSON file and converts them on reading. Reads load the file on first
 * use and are then served from memory. Each change is applied in memory, noted in unsaved_, and
 * saved at once: under a lock file the store is read again, the unsaved changes are laid over it,
 * and the result replaces the file atomically. Unusable content is moved aside, and a file that
 * cannot be read is left alone. Methods ending in Locked expect mutex_ to be held already, apart
 * from the constructor-free helpers that touch no shared state.
 */
#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserPaths.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace platform {

namespace {

std::error_code lastError()
{
    return {errno, std::generic_category()};
}

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const UserDefaults::Data& data)
{
    std::string out;
    // Every started group of three bytes takes four characters. The single byte 0x4D gives indexes
    // 19 and 16 and two padding signs, "TQ==".
    out.reserve((data.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < data.size(); i += 3) {
        std::uint32_t chunk = std::uint32_t(data[i]) << 16;
        if (i + 1 < data.size())
            chunk |= std::uint32_t(data[i + 1]) << 8;
        if (i + 2 < data.size())
            chunk |= data[i + 2];
        out += kBase64Alphabet[(chunk >> 18) & 63];
        out += kBase64Alphabet[(chunk >> 12) & 63];
        out += i + 1 < data.size() ? kBase64Alphabet[(chunk >> 6) & 63] : '=';
        out += i + 2 < data.size() ? kBase64Alphabet[chunk & 63] : '=';
    }
    return out;
}

std::optional<UserDefaults::Data> base64Decode(std::string_view text)
{
    // Only whole groups of four are accepted; empty text passes and gives empty data.
    if (text.size() % 4 != 0)
        return std::nullopt;
    UserDefaults::Data out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        std::uint32_t chunk = 0;
        int padding = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            char c = text[i + j];
            std::uint32_t v = 0;
            // Padding counts only in the last two places of the last group, and nothing but
            // padding may follow it. "TQ==" has two signs and therefore yields one byte.
            if (c == '=' && i + 4 == text.size() && j >= 2) {
                ++padding;
            } else {
                if (padding > 0)
                    return std::nullopt;
                auto at = kBase64Alphabet.find(c);
                if (at == std::string_view::npos)
                    return std::nullopt;
                v = std::uint32_t(at);
            }
            chunk = (chunk << 6) | v;
        }
        out.push_back(std::uint8_t(chunk >> 16));
        if (padding < 2)
            out.push_back(std::uint8_t(chunk >> 8));
        if (padding < 1)
            out.push_back(std::uint8_t(chunk));
    }
    return out;
}

nlohmann::json toJSON(const UserDefaults::Value& value)
{
    return std::visit(
        [](const auto& v) -> nlohmann::json {
            using T = std::decay_t<decltype(v)>;
            // Bytes are wrapped in an object with the single key "data", which keeps them apart
            // from ordinary strings when fromJSON reads them back.
            if constexpr (std::is_same_v<T, UserDefaults::Data>)
                return nlohmann::json{{"data", base64Encode(v)}};
            else
                return v;
        },
        value);
}

std::optional<UserDefaults::Value> fromJSON(const nlohmann::json& j)
{
    switch (j.type()) {
    case nlohmann::json::value_t::boolean:
        return UserDefaults::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
        return UserDefaults::Value(j.get<std::int64_t>());
    // The parser gives non-negative integers this type, so ordinary numbers such as 5 arrive here
    // and become int64. Those above INT64_MAX are kept as a double, which may round them.
    case nlohmann::json::value_t::number_unsigned: {
        auto u = j.get<std::uint64_t>();
        if (u > std::uint64_t(INT64_MAX))
            return UserDefaults::Value(double(u));
        return UserDefaults::Value(std::int64_t(u));
    }
    case nlohmann::json::value_t::number_float:
        return UserDefaults::Value(j.get<double>());
    case nlohmann::json::value_t::string:
        return UserDefaults::Value(j.get<std::string>());
    case nlohmann::json::value_t::object:
        if (j.size() == 1 && j.contains("data") && j["data"].is_string()) {
            if (auto data = base64Decode(j["data"].get_ref<const std::string&>()))
                return UserDefaults::Value(std::move(*data));
        }
        // An object of another shape, or with bad Base64, has no Value; readLocked then keeps the
        // entry among the unknown ones.
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::string numberText(double d)
{
    char buffer[64];
    // Writes the shortest text that reads back as the same double, such as "0.1". It adds no
    // terminating zero, so the length comes from result.ptr.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, d);
    return std::string(buffer, result.ptr);
}

} // namespace

bool UserDefaults::boolean(std::string_view key) const
{
    auto value = object(key);
    if (!value)
        return false;
    if (auto* b = std::get_if<bool>(&*value))
        return *b;
    if (auto* i = std::get_if<std::int64_t>(&*value))
        return *i != 0;
    if (auto* d = std::get_if<double>(&*value))
        return *d != 0;
    if (auto* s = std::get_if<std::string>(&*value)) {
        for (char c : *s) {
            if (std::isspace(static_cast<unsigned char>(c)))
                continue;
            // The first character that is not a space decides alone: " yes" and "1" are true, "no"
            // and "05" are false.
            return c == 'Y' || c == 'y' || c == 'T' || c == 't' || (c >= '1' && c <= '9');
        }
        return false;
    }
    return false;
}

std::optional<std::string> UserDefaults::string(std::string_view key) const
{
    auto value = object(key);
    if (!value)
        return std::nullopt;
    if (auto* s = std::get_if<std::string>(&*value))
        return *s;
    // Gives the same text as the integers 1 and 0, so boolean reads it back as the same truth
    // value.
    if (auto* b = std::get_if<bool>(&*value))
        return std::string(*b ? "1" : "0");
    if (auto* i = std::get_if<std::int64_t>(&*value))
        return std::to_string(*i);
    if (auto* d = std::get_if<double>(&*value))
        return numberText(*d);
    return std::nullopt;
}

std::optional<UserDefaults::Data> UserDefaults::data(std::string_view key) const
{
    auto value = object(key);
    // Only stored bytes are returned; text is not converted.
    if (value)
        if (auto* d = std::get_if<Data>(&*value))
            return *d;
    return std::nullopt;
}

std::optional<bool> UserDefaults::asBool(const std::optional<Value>& value)
{
    if (!value)
        return std::nullopt;
    if (auto* b = std::get_if<bool>(&*value))
        return *b;
    // Stricter than boolean: the integers 0 and 1 count, while 2, a double or a string gives
    // nullopt.
    if (auto* i = std::get_if<std::int64_t>(&*value); i && (*i == 0 || *i == 1))
        return *i == 1;
    return std::nullopt;
}

namespace {

// The file a path names, following symbolic links (a dangling link names the
// file it would point to).
std::filesystem::path followLinks(std::filesystem::path path)
{
    // The limit ends the walk when links lead round in a loop.
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec))
            return path;
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec)
            return path;
        // A relative target is resolved from the link's own folder: /a/x pointing to b/y becomes
        // /a/b/y.
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Moves from to "<from><suffix>", or "<from><suffix>.N" with the first N that
// names nothing yet; returns where it went, or the error.
std::optional<std::filesystem::path> moveAside(
    const std::filesystem::path& from, std::string_view suffix, std::error_code& error)
{
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path to = from;
        to += std::string(suffix) + (n == 0 ? std::string() : "." + std::to_string(n));
        // The kernel checks and renames in one step, so a file that appears meanwhile under the
        // new name is not overwritten.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        // EINVAL and ENOSYS mean that the flag is not supported here and lead to the plain rename
        // below; other errors end the attempt.
        if (errno != EINVAL && errno != ENOSYS) {
            error = lastError();
            return std::nullopt;
        }
        // A file system without the no-replace rename.
        if (std::filesystem::exists(to, error) || error)
            continue;
        std::filesystem::rename(from, to, error);
        return error ? std::nullopt : std::optional(to);
    }
    error = std::make_error_code(std::errc::file_exists);
    return std::nullopt;
}

bool isStorable(std::string_view key, const UserDefaults::Value& value)
{
    // The JSON library throws when it writes text that is not valid UTF-8, so such keys and
    // strings must be stopped before they enter the store.
    if (!isValidUtf8(key))
        return false;
    if (auto* s = std::get_if<std::string>(&value))
        return isValidUtf8(*s);
    return true;
}

// An exclusive lock on the store's lock file, held while it lives; when the
// lock file cannot be made (a folder the user may not write, something that
// is no file in its place) nothing is held.
class StoreLock {
public:
    explicit StoreLock(const std::filesystem::path& file)
    {
        // The lock needs a file of its own, because each save replaces the settings file by a
        // rename and a lock on the old file would not hold back those who open the new one.
        const auto path = file.parent_path() / ("." + file.filename().string() + ".lock");
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
        struct stat info {};
        // Something other than a regular file under this name is not used as a lock.
        if (fd_ >= 0 && (::fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode))) {
            ::close(fd_);
            fd_ = -1;
        }
        // Waits until other holders let go; an interrupted wait is resumed, and another failure
        // leaves the lock not held.
        while (fd_ >= 0 && ::flock(fd_, LOCK_EX) != 0) {
            if (errno != EINTR) {
                ::close(fd_);
                fd_ = -1;
            }
        }
    }
    ~StoreLock()
    {
        // Closing the descriptor releases the lock. The lock file itself stays for the next
        // writer.
        if (fd_ >= 0)
            ::close(fd_);
    }
    // A copy would close the same descriptor a second time.
    StoreLock(const StoreLock&) = delete;
    StoreLock& operator=(const StoreLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Removes the temporary files that writes of file left behind when their
// process was killed (the names writeFileAtomically gives them). Only under
// the store's lock: then no writer is half-way through.
void removeStaleTemporaries(const std::filesystem::path& file)
{
    const std::string prefix = "." + file.filename().string() + ".tmp-";
    // The length of the XXXXXX part that mkostemp fills in. Matching the exact length and the
    // prefix spares other files in the folder.
    const std::size_t uniqueLength = 6;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path(), ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() == prefix.size() + uniqueLength && name.starts_with(prefix)
            && entry.is_regular_file(ec) && !entry.is_symlink(ec))
            ::unlink(entry.path().c_str());
    }
}

// Reads at most limit + 1 bytes: enough to tell a file larger than limit.
std::string readAtMost(int fd, std::size_t limit, std::error_code& ec)
{
    std::string data;
    char buffer[65536];
    while (data.size() <= limit) {
        // With a limit of 10 this asks for 11 bytes at most, so a result of 11 shows that the file
        // is too large without reading the rest.
        const std::size_t want = std::min(sizeof buffer, limit + 1 - data.size());
        const ssize_t n = ::read(fd, buffer, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ec = lastError();
            return {};
        }
        if (n == 0)
            break;
        data.append(buffer, std::size_t(n));
    }
    return data;
}

} // namespace

struct FileUserDefaults::Contents {
    // std::less<> allows lookups by string_view without building a string.
    std::map<std::string, Value, std::less<>> values;
    // Entries of a shape the store does not read, kept as they were.
    nlohmann::json unknown = nlohmann::json::object();
};

// What reading the file found: nothing there, its contents, something
// unusable that was moved aside, or a file that may not be read or written
// over (error).
struct FileUserDefaults::Reading {
    enum class Kind { absent, read, setAside, failed };
    Kind kind = Kind::absent;
    Contents contents;
    std::error_code error;
};

FileUserDefaults::FileUserDefaults(std::filesystem::path file, Report report)
    : file_(std::move(file)), report_(std::move(report)), contents_(std::make_unique<Contents>())
{
}

FileUserDefaults::~FileUserDefaults() = default;

void FileUserDefaults::loadLocked() const
{
    if (loaded_)
        return;
    // Set before reading, so a failed read is not repeated by later lookups; only a save reads the
    // file again.
    loaded_ = true;
    Reading reading = readLocked();
    lostStoredValues_ = reading.kind == Reading::Kind::setAside || reading.kind == Reading::Kind::failed;
    *contents_ = std::move(reading.contents);
}

FileUserDefaults::Reading FileUserDefaults::readLocked() const
{
    // The error text is part of the cause, so a different read error later is still reported.
    const auto failed = [&](std::error_code error) {
        reportLocked("read:" + error.message(),
            "the settings file " + file_.string() + " could not be read (" + error.message()
                + "): it is left as it is, the settings start from their defaults and are not saved");
        return Reading{Reading::Kind::failed, {}, error};
    };
    struct stat info {};
    // lstat describes the link itself, which shows whether the path is a link before its target is
    // examined.
    if (::lstat(file_.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        return failed(lastError());
    }
    const bool isLink = S_ISLNK(info.st_mode);
    if (isLink && ::stat(file_.c_str(), &info) != 0) {
        // A dangling link names the file the first write creates.
        if (errno == ENOENT)
            return {};
        if (errno == ELOOP)
            return setAsideLocked(file_, "it is a symbolic link that leads round in a loop");
        return failed(lastError());
    }
    const std::string notAFile = isLink ? "it is a symbolic link to something that is not a regular file"
                                        : "it is not a regular file";
    // Refused before it is opened: opening a device can have effects.
    if (!S_ISREG(info.st_mode))
        return setAsideLocked(file_, notAFile);
    // Without blocking: what is there may have been swapped for a pipe since.
    const int fd = ::open(file_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW));
    if (fd < 0)
        return errno == ENOENT ? Reading{} : failed(lastError());
    std::error_code ec;
    std::string text;
    // Asked of the open descriptor, so the answer is about the very file that is then read.
    const bool regular = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    if (regular)
        text = readAtMost(fd, kMaxFileBytes, ec);
    ::close(fd);
    if (!regular)
        return setAsideLocked(file_, notAFile);
    if (ec)
        return failed(ec);

    // The content is the file's: through a link, the file linked to is what
    // is moved aside, and the link stays.
    const std::filesystem::path target = isLink ? followLinks(file_) : file_;
    // The text stops one byte past the limit, so the message takes the larger of it and the size
    // the file system gives.
    if (text.size() > kMaxFileBytes)
        return setAsideLocked(target,
            "it is " + std::to_string(std::max<std::uintmax_t>(info.st_size, text.size()))
                + " bytes, more than settings ever take");
    // Measured on the raw text, before the parser builds any of the nested values.
    if (isJSONNestedDeeperThan(text, kMaxNesting))
        return setAsideLocked(target, "it nests more than " + std::to_string(kMaxNesting) + " levels deep");
    // With exceptions turned off, bad JSON gives a discarded value, which is no object and so is
    // set aside below. An empty file ends the same way.
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object())
        return setAsideLocked(target, "it is not a JSON object");
    Reading reading{Reading::Kind::read, {}, {}};
    for (auto& [key, entry] : document.items()) {
        if (auto value = fromJSON(entry))
            reading.contents.values.emplace(key, std::move(*value));
        else
            reading.contents.unknown[key] = std::move(entry);
    }
    return reading;
}

// Keeps what the user had; the store starts afresh beside it. What cannot be
// moved aside is not written over either.
FileUserDefaults::Reading FileUserDefaults::setAsideLocked(
    const std::filesystem::path& path, const std::string& why) const
{
    std::error_code error;
    const auto aside = moveAside(path, ".corrupt", error);
    reportLocked("unreadable:" + path.string(),
        "the settings file " + path.string() + " could not be read (" + why + "): "
            + (aside ? "kept as " + aside->string() + "; the settings start from their defaults"
                     : "it could not be moved aside (" + error.message()
                           + "): it is left as it is, the settings start from their defaults and are not saved"));
    // The kind decides what a save does next: failed blocks writing, while setAside leaves the
    // name free for a new file.
    if (!aside)
        return {Reading::Kind::failed, {}, error};
    return {Reading::Kind::setAside, {}, {}};
}

void FileUserDefaults::reportLocked(const std::string& cause, const std::string& message) const
{
    // Each cause is reported once, which keeps repeated reads and saves from repeating a message.
    // The callback runs while mutex_ is held.
    if (std::find(reportedCauses_.begin(), reportedCauses_.end(), cause) != reportedCauses_.end())
        return;
    reportedCauses_.push_back(cause);
    if (report_)
        report_(message);
}

std::filesystem::path FileUserDefaults::standardFile(const Environment& env, std::string_view domain)
{
    return userPreferencesDirectory(env) / (std::string(domain) + ".json");
}

std::optional<UserDefaults::Value> FileUserDefaults::object(std::string_view key) const
{
    std::lock_guard lock(mutex_);
    loadLocked();
    auto it = contents_->values.find(key);
    if (it == contents_->values.end())
        return std::nullopt;
    return it->second;
}

void FileUserDefaults::set(std::string_view key, Value value)
{
    std::lock_guard lock(mutex_);
    loadLocked();
    // A refused value leaves the memory and the file as they were.
    if (!isStorable(key, value)) {
        reportLocked("utf8:" + std::string(key),
            "the setting " + decodeUtf8Lossy(key) + " was not saved: its text is not valid UTF-8");
        return;
    }
    changeLocked(key, std::move(value));
    persistLocked();
}

void FileUserDefaults::removeObject(std::string_view key)
{
    std::lock_guard lock(mutex_);
    loadLocked();
    // Removing a key that is absent costs no write. A key of unknown shape counts as present and
    // can be removed.
    if (!contents_->values.contains(key) && !contents_->unknown.contains(key))
        return;
    changeLocked(key, std::nullopt);
    persistLocked();
}

void FileUserDefaults::changeLocked(std::string_view key, std::optional<Value> value)
{
    const std::string name(key);
    // A key lives either in values or in unknown, so a change always clears the unknown entry
    // first.
    contents_->unknown.erase(name);
    if (value)
        contents_->values.insert_or_assign(name, *value);
    else
        contents_->values.erase(name);
    // An empty optional records a removal, which a later save must repeat on the freshly read
    // contents. The value is moved only here, after the copy into values.
    unsaved_.insert_or_assign(name, std::move(value));
}

bool FileUserDefaults::lostStoredValues() const
{
    std::lock_guard lock(mutex_);
    // Loads first, since the answer is known only once the file has been read.
    loadLocked();
    return lostStoredValues_;
}

std::error_code FileUserDefaults::lastWriteError() const
{
    std::lock_guard lock(mutex_);
    // The outcome of the latest save; it does not load the file.
    return lastWriteError_;
}

void FileUserDefaults::persistLocked()
{
    lastWriteError_ = createDirectories(file_.parent_path());
    if (!lastWriteError_) {
        // Held from the fresh read to the final rename, so another process that takes the lock
        // cannot save in between and lose its changes. The save goes ahead even when the lock
        // could not be had.
        const StoreLock storeLock(file_);
        // What another process saved since, with this one's changes on top.
        Reading fresh = readLocked();
        if (fresh.kind == Reading::Kind::failed) {
            // A file that could not be read is not written over; this error skips the steps below.
            lastWriteError_ = fresh.error;
        } else if (fresh.kind != Reading::Kind::setAside) {
            // Set aside: nothing usable on disk, what this process holds is
            // the best there is.
            *contents_ = std::move(fresh.contents);
            // If another process saved a=1 and this one has b=2 unsaved, the file ends up with
            // both. For the same key this process wins, and an empty value deletes the key.
            for (const auto& [key, value] : unsaved_) {
                contents_->unknown.erase(key);
                if (value)
                    contents_->values.insert_or_assign(key, *value);
                else
                    contents_->values.erase(key);
            }
        }
        // The rename must hit the file behind the link, because renaming onto file_ would replace
        // the link itself.
        const std::filesystem::path target = followLinks(file_);
        if (!lastWriteError_)
            lastWriteError_ = createDirectories(target.parent_path());
        if (!lastWriteError_) {
            if (storeLock.held())
                removeStaleTemporaries(target);
            // Starting from the unknown entries carries them through the save unchanged.
            nlohmann::json document = contents_->unknown;
            for (const auto& [key, value] : contents_->values)
                document[key] = toJSON(value);
            lastWriteError_ = writeFileAtomically(target, document.dump(2) + "\n");
        }
    }
    if (lastWriteError_) {
        reportLocked("write:" + lastWriteError_.message(),
            "the settings could not be saved to " + file_.string() + " (" + lastWriteError_.message()
                + "); changes last until the application quits");
        // unsaved_ is kept, so the next change tries to save these changes again as well.
        return;
    }
    // Everything is on disk now, so later saves no longer override what other processes write to
    // these keys.
    unsaved_.clear();
    // A later failure is reported again.
    std::erase_if(reportedCauses_, [](const std::string& cause) { return cause.starts_with("write:"); });
}

} // namespace platform
