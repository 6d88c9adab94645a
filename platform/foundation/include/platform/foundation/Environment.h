#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// Read access to environment variables. Code that reads the environment takes
// an Environment so tests can set variables without touching the process's own.
// Values are outside input: callers validate what they read.
class Environment {
public:
    virtual ~Environment() = default;
    // The value of name, or nothing when it is not set. An empty value is set.
    virtual std::optional<std::string> get(std::string_view name) const = 0;
};

// The process environment (getenv). Callable from any thread; the process must
// not change its environment concurrently (nothing in Hushcaster does).
class ProcessEnvironment final : public Environment {
public:
    std::optional<std::string> get(std::string_view name) const override;
    // The one instance; it holds no state.
    static const ProcessEnvironment& shared();
};

// An environment held in memory, for tests and for child configurations.
// Thread-safe.
class MapEnvironment final : public Environment {
public:
    MapEnvironment() = default;
    MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values);

    std::optional<std::string> get(std::string_view name) const override;
    void set(std::string name, std::string value);
    void unset(std::string_view name);

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
};

} // namespace platform
