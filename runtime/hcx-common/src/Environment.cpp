/*
 * Reads environment variables as owned strings and filters out values that are not valid UTF-8.
 */
#include "hcx/common/Environment.h"

#include "hcx/common/Utf8.h"

#include <cstdlib>

namespace hcx {

std::optional<std::string> read_process_environment(const char* name)
{
    const char* value = std::getenv(name);
    if (value == nullptr)
        return std::nullopt;
    return std::string(value);
}

std::optional<std::string> read_unicode(const EnvironmentReader& read, const char* name)
{
    // Calling an empty std::function would throw std::bad_function_call, so a missing reader
    // counts as an absent variable.
    if (!read)
        return std::nullopt;
    std::optional<std::string> value = read(name);
    if (value && !is_valid_utf8(*value))
        return std::nullopt;
    return value;
}

} // namespace hcx
