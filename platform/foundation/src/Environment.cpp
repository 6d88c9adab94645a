/*
 * Looks up named settings behind one interface, either in the real process environment or in an
 * in-memory map. The map variant guards its values with a mutex, so they can be changed while
 * other threads read, and both hand back copies.
 */
#include "platform/foundation/Environment.h"

#include <cstdlib>

namespace platform {

std::optional<std::string> ProcessEnvironment::get(std::string_view name) const
{
    const std::string key(name);
    // A variable that is set but empty gives an empty string; only an unset one gives nullopt.
    if (const char* value = std::getenv(key.c_str()))
        return std::string(value);
    return std::nullopt;
}

const ProcessEnvironment& ProcessEnvironment::shared()
{
    static const ProcessEnvironment instance;
    return instance;
}

MapEnvironment::MapEnvironment(std::initializer_list<std::pair<const std::string, std::string>> values)
    : values_(values.begin(), values.end())
{
}

std::optional<std::string> MapEnvironment::get(std::string_view name) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end())
        return std::nullopt;
    return it->second;
}

void MapEnvironment::set(std::string name, std::string value)
{
    std::lock_guard lock(mutex_);
    values_.insert_or_assign(std::move(name), std::move(value));
}

void MapEnvironment::unset(std::string_view name)
{
    std::lock_guard lock(mutex_);
    if (auto it = values_.find(name); it != values_.end())
        values_.erase(it);
}

} // namespace platform
