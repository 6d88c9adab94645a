#pragma once

#include "platform/foundation/UserDefaults.h"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// User defaults in memory that record every write, so a test can tell what
// the code under test wrote, in which order, and that it wrote nothing.
// seed() fills the store as an earlier launch would have, without recording.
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
    void clearJournal()
    {
        std::lock_guard lock(mutex_);
        journal_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::map<std::string, Value, std::less<>> values_;
    std::vector<Write> journal_;
};

} // namespace platform::testing
