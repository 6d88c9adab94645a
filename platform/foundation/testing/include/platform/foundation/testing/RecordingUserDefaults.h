#pragma once

#include "platform/foundation/UserDefaults.h"

#include <map>
#include <mutex>
#include <ostream>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// User defaults in memory that record every write, so a test can tell what
// the code under test wrote, in which order, and that it wrote nothing.
// seed() fills the store as an earlier launch would have, without recording.
// Reads are recorded too (reads()).
class RecordingUserDefaults final : public UserDefaults {
public:
    struct Write {
        std::string key;
        std::optional<Value> value; // none: removeObject
        friend bool operator==(const Write&, const Write&) = default;
    };

    std::optional<Value> object(std::string_view key) const override
    {
        std::lock_guard lock(mutex_);
        reads_.emplace_back(key);
        auto it = values_.find(key);
        if (it == values_.end())
            return std::nullopt;
        return it->second;
    }
    void set(std::string_view key, Value value) override
    {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), value);
        journal_.push_back({std::string(key), std::move(value)});
    }
    void removeObject(std::string_view key) override
    {
        std::lock_guard lock(mutex_);
        if (auto it = values_.find(key); it != values_.end())
            values_.erase(it);
        journal_.push_back({std::string(key), std::nullopt});
    }

    bool lostStoredValues() const override { return lost; }
    std::error_code lastWriteError() const override { return writeError; }

    void seed(std::string_view key, Value value)
    {
        std::lock_guard lock(mutex_);
        values_.insert_or_assign(std::string(key), std::move(value));
    }
    std::vector<Write> journal() const
    {
        std::lock_guard lock(mutex_);
        return journal_;
    }
    std::vector<std::string> writtenKeys() const
    {
        std::lock_guard lock(mutex_);
        std::vector<std::string> keys;
        for (const auto& w : journal_)
            keys.push_back(w.key);
        return keys;
    }
    // Every key read, in order (the typed readers read through object()).
    std::vector<std::string> reads() const
    {
        std::lock_guard lock(mutex_);
        return reads_;
    }
    void clearJournal()
    {
        std::lock_guard lock(mutex_);
        journal_.clear();
        reads_.clear();
    }

    // What lostStoredValues() answers: the store set a damaged file aside.
    bool lost = false;
    // What lastWriteError() answers: writes keep their values in memory
    // only (a settings folder the user may not write).
    std::error_code writeError;

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    std::vector<Write> journal_;
    mutable std::vector<std::string> reads_;
};

// "key=value" ("key removed"), for test failure messages.
inline std::ostream& operator<<(std::ostream& os, const RecordingUserDefaults::Write& w)
{
    os << w.key;
    if (!w.value)
        return os << " removed";
    std::visit(
        [&os](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, UserDefaults::Data>)
                os << "=data(" << std::string(v.begin(), v.end()) << ")";
            else if constexpr (std::is_same_v<T, bool>)
                os << "=" << (v ? "true" : "false");
            else
                os << "=" << v;
        },
        *w.value);
    return os;
}

} // namespace platform::testing
