#pragma once

#include "platform/foundation/Environment.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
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

    // True when the store held settings it could not read (a damaged file
    // set aside, a file it may not read) and started from nothing: a missing
    // key then does not mean that nothing was ever stored (a first launch).
    virtual bool lostStoredValues() const { return false; }

    // Why the latest change did not reach lasting storage, or an empty code
    // when it did: a value set while this is set lasts until the application
    // quits, and a fact recorded to hold across launches does not.
    virtual std::error_code lastWriteError() const { return {}; }

    // How deep the JSON documents the stores read may nest (arrays and
    // objects inside one another); a deeper one is refused as unreadable.
    static constexpr std::size_t kMaxNesting = 64;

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
// The file is read at the first access, not at construction, so a launch
// that never reads a setting leaves the file untouched. Every change rewrites
// it atomically (a reader sees the old or the new file, never a mix), created
// 0600 in a folder created 0700; when the file is a symbolic link to a file,
// the file it points to is rewritten and the link stays. Entries of a shape
// the store does not know (arrays, null, other objects) are written back as
// they were.
//
// Several processes may share the file. Each change is made under an
// exclusive lock on ".<file name>.lock" beside the file: the store re-reads
// the file, applies its own changes not yet saved to what it finds (the
// other keys keep what another process wrote) and writes the result. Under
// that lock no other writer is half-way through, so temporary files a killed
// writer left behind (".<file name>.tmp-XXXXXX") are removed then.
//
// What is at the path is read only when it is a regular file of at most
// kMaxFileBytes holding a JSON object nested at most kMaxNesting deep; the
// file is opened without blocking and never read past that bound. Anything
// else is moved aside to "<file>.corrupt" ("<file>.corrupt.1", ".2"... when
// that exists: no earlier backup is replaced) before anything is written, so
// nothing the user had is destroyed; the store then starts empty and
// lostStoredValues() is true. Through a symbolic link only a regular file is
// followed: a link that leads to a folder, a device, a pipe or round in a
// loop is itself moved aside, never what it points to. A file the store may
// not read (no permission, an I/O error), or an unusable one that cannot be
// moved aside, is left as it is and is never written over: the store starts
// empty, lostStoredValues() is true and every write fails with that error.
//
// A string that is not valid UTF-8 cannot be stored: set() skips it (the key
// keeps its value). A failed write keeps the value in memory (and tries
// again with the next change); lastWriteError() tells what happened. Each of
// these is reported once per cause through the report function.
class FileUserDefaults final : public UserDefaults {
public:
    using Report = std::function<void(std::string_view message)>;
    static constexpr std::uintmax_t kMaxFileBytes = 4 << 20;

    explicit FileUserDefaults(std::filesystem::path file, Report report = {});
    ~FileUserDefaults() override;

    // "<user Preferences>/<domain>.json", e.g. ~/.config/zip.Vellik.Hushcaster.json.
    static std::filesystem::path standardFile(const Environment& env, std::string_view domain);

    std::optional<Value> object(std::string_view key) const override;
    void set(std::string_view key, Value value) override;
    void removeObject(std::string_view key) override;
    bool lostStoredValues() const override;
    std::error_code lastWriteError() const override;

    const std::filesystem::path& file() const { return file_; }

private:
    struct Contents;
    struct Reading;

    void loadLocked() const;
    Reading readLocked() const;
    Reading setAsideLocked(const std::filesystem::path& path, const std::string& why) const;
    void changeLocked(std::string_view key, std::optional<Value> value);
    void persistLocked();
    void reportLocked(const std::string& cause, const std::string& message) const;

    const std::filesystem::path file_;
    const Report report_;
    mutable std::mutex mutex_;
    mutable bool loaded_ = false;
    mutable bool lostStoredValues_ = false;
    mutable std::unique_ptr<Contents> contents_;
    // This process's changes the file does not hold yet (absent: removed).
    std::map<std::string, std::optional<Value>, std::less<>> unsaved_;
    mutable std::vector<std::string> reportedCauses_;
    std::error_code lastWriteError_;
};

} // namespace platform
