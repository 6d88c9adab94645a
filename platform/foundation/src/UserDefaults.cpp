#include "platform/foundation/UserDefaults.h"

#include "platform/foundation/Files.h"
#include "platform/foundation/Text.h"
#include "platform/foundation/UserPaths.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <stdio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>

namespace platform {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64Encode(const UserDefaults::Data& data)
{
    std::string out;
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
        return std::nullopt;
    default:
        return std::nullopt;
    }
}

std::string numberText(double d)
{
    char buffer[64];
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
    if (auto* i = std::get_if<std::int64_t>(&*value); i && (*i == 0 || *i == 1))
        return *i == 1;
    return std::nullopt;
}

namespace {

// The file a path names, following symbolic links (a dangling link names the
// file it would point to).
std::filesystem::path followLinks(std::filesystem::path path)
{
    for (int hops = 0; hops < 40; ++hops) {
        std::error_code ec;
        if (!std::filesystem::is_symlink(path, ec))
            return path;
        auto target = std::filesystem::read_symlink(path, ec);
        if (ec)
            return path;
        path = target.is_absolute() ? target : path.parent_path() / target;
    }
    return path;
}

// Moves from to "<from><suffix>", or "<from><suffix>.N" with the first N that
// names nothing yet; returns where it went, or nothing.
std::optional<std::filesystem::path> moveAside(const std::filesystem::path& from, std::string_view suffix)
{
    for (int n = 0; n < 1000; ++n) {
        std::filesystem::path to = from;
        to += std::string(suffix) + (n == 0 ? std::string() : "." + std::to_string(n));
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        if (errno != EINVAL && errno != ENOSYS)
            return std::nullopt;
        // A file system without the no-replace rename.
        std::error_code ec;
        if (std::filesystem::exists(to, ec))
            continue;
        std::filesystem::rename(from, to, ec);
        return ec ? std::nullopt : std::optional(to);
    }
    return std::nullopt;
}

bool isStorable(std::string_view key, const UserDefaults::Value& value)
{
    if (!isValidUtf8(key))
        return false;
    if (auto* s = std::get_if<std::string>(&value))
        return isValidUtf8(*s);
    return true;
}

} // namespace

FileUserDefaults::FileUserDefaults(std::filesystem::path file, Report report)
    : file_(std::move(file)), report_(std::move(report))
{
}

void FileUserDefaults::loadLocked() const
{
    if (loaded_)
        return;
    loaded_ = true;
    const std::filesystem::path target = followLinks(file_);
    std::error_code ec;
    if (!std::filesystem::exists(target, ec))
        return;
    const auto size = std::filesystem::file_size(target, ec);
    if (!ec && size > kMaxFileBytes) {
        setAsideLocked("it is " + std::to_string(size) + " bytes, more than settings ever take");
        return;
    }
    std::string text = readFile(target, ec);
    if (ec) {
        setAsideLocked(ec.message());
        return;
    }
    nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) {
        setAsideLocked("it is not a JSON object");
        return;
    }
    for (const auto& [key, entry] : document.items()) {
        if (auto value = fromJSON(entry))
            values_.emplace(key, std::move(*value));
        else
            unknownEntries_.emplace(key, entry.dump());
    }
}

// Keeps what the user had; the store starts afresh beside it.
void FileUserDefaults::setAsideLocked(const std::string& why) const
{
    lostStoredValues_ = true;
    const std::filesystem::path target = followLinks(file_);
    const auto aside = moveAside(target, ".corrupt");
    reportLocked("unreadable",
        "the settings file " + target.string() + " could not be read (" + why + "): "
            + (aside ? "kept as " + aside->string() : std::string("it could not be moved aside"))
            + "; the settings start from their defaults");
}

void FileUserDefaults::reportLocked(const std::string& cause, const std::string& message) const
{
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
    auto it = values_.find(key);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void FileUserDefaults::set(std::string_view key, Value value)
{
    std::lock_guard lock(mutex_);
    loadLocked();
    if (!isStorable(key, value)) {
        reportLocked("utf8:" + std::string(key),
            "the setting " + decodeUtf8Lossy(key) + " was not saved: its text is not valid UTF-8");
        return;
    }
    unknownEntries_.erase(std::string(key));
    values_.insert_or_assign(std::string(key), std::move(value));
    persistLocked();
}

void FileUserDefaults::removeObject(std::string_view key)
{
    std::lock_guard lock(mutex_);
    loadLocked();
    const bool known = values_.erase(std::string(key)) > 0;
    const bool unknown = unknownEntries_.erase(std::string(key)) > 0;
    if (known || unknown)
        persistLocked();
}

bool FileUserDefaults::lostStoredValues() const
{
    std::lock_guard lock(mutex_);
    loadLocked();
    return lostStoredValues_;
}

std::error_code FileUserDefaults::lastWriteError() const
{
    std::lock_guard lock(mutex_);
    return lastWriteError_;
}

void FileUserDefaults::persistLocked()
{
    nlohmann::json document = nlohmann::json::object();
    for (const auto& [key, text] : unknownEntries_)
        document[key] = nlohmann::json::parse(text);
    for (const auto& [key, value] : values_)
        document[key] = toJSON(value);
    const std::filesystem::path target = followLinks(file_);
    lastWriteError_ = createDirectories(target.parent_path());
    if (!lastWriteError_)
        lastWriteError_ = writeFileAtomically(target, document.dump(2) + "\n");
    if (lastWriteError_) {
        reportLocked("write:" + lastWriteError_.message(),
            "the settings could not be saved to " + target.string() + " (" + lastWriteError_.message()
                + "); changes last until the application quits");
        return;
    }
    // A later failure is reported again.
    std::erase_if(reportedCauses_, [](const std::string& cause) { return cause.starts_with("write:"); });
}

} // namespace platform
