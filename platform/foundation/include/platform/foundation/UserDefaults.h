#pragma once

#include "platform/foundation/Environment.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// The application's user defaults: a typed key-value store that lives across
// launches.
//
// Values are Booleans, integers, floating-point numbers, strings and data
// (raw bytes, for JSON documents). The typed readers below follow the rules
// the application relies on, the same for every store:
//  - boolean(key): the "boolean accessor". Absent → false; a Boolean → itself;
//    a number → non-zero; a string → true when its first character that is
//    not white space is Y, y, T, t or a digit 1–9 ("YES", "true", "1"),
//    else false; data → false.
//  - asBool(object(key)): reading "as an object" for settings whose default
//    is true. Only a stored Boolean, or the integers 0 and 1 (how such a
//    Boolean may have been written by other tools), count; anything else,
//    absence included, is no Boolean (the caller applies its default).
//  - string(key): a string → itself; a number → its decimal text (a Boolean
//    reads "1" or "0"); data → absent.
//  - data(key): data only.
//
// Threads: every member is callable from any thread except a real-time one;
// each call is atomic with respect to the others.
class UserDefaults {
public:
    using Data = std::vector<std::uint8_t>;
    using Value = std::variant<bool, std::int64_t, double, std::string, Data>;

    virtual ~UserDefaults() = default;

    virtual std::optional<Value> object(std::string_view key) const = 0;
    // Stores value under key, replacing what was there. Writing never fails
    // from the caller's point of view: a store that cannot persist keeps the
    // value in memory and reports the failure its own way.
    virtual void set(std::string_view key, Value value) = 0;
    // Removes key (nothing happens when it is absent).
    virtual void removeObject(std::string_view key) = 0;

    bool boolean(std::string_view key) const;
    std::optional<std::string> string(std::string_view key) const;
    std::optional<Data> data(std::string_view key) const;

    static std::optional<bool> asBool(const std::optional<Value>& value);
    static Data dataFromString(std::string_view bytes) { return Data(bytes.begin(), bytes.end()); }
};

// User defaults kept in one JSON file (the Linux home of the application's
// preferences domain). Booleans, numbers and strings are stored as JSON
// values, data as {"data": "<base64>"}.
//
// The file is read once at construction. Every change rewrites it atomically
// (a reader sees the old or the new file, never a mix), created 0600 in a
// folder created 0700. A file that cannot be parsed is moved aside to
// "<file>.corrupt" before anything is written, so nothing the user had is
// destroyed; the store then starts empty. A failed write keeps the value in
// memory; lastWriteError() tells what happened.
class FileUserDefaults final : public UserDefaults {
public:
    explicit FileUserDefaults(std::filesystem::path file);

    // "<user Preferences>/<domain>.json", e.g. ~/.config/zip.Vellik.Hushcaster.json.
    static std::filesystem::path standardFile(const Environment& env, std::string_view domain);

    std::optional<Value> object(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void removeObject(std::string_view key) override;

    const std::filesystem::path& file() const { return file_; }
    std::error_code lastWriteError() const;

private:
    void persistLocked();

    const std::filesystem::path file_;
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    std::error_code lastWriteError_;
};

} // namespace platform
