/*
 * Describes an application bundle by an optional identifier, an info dictionary and an optional
 * resource folder, and answers lookups of resource files and text entries. One process-wide bundle
 * sits behind a mutex: setMain replaces it, and main returns a copy made under the lock, so a
 * later setMain does not alter what a caller already holds.
 */
#include "platform/foundation/Bundle.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& mainMutex()
{
    static std::mutex mutex;
    return mutex;
}

Bundle& mainBundle()
{
    static Bundle bundle;
    return bundle;
}

} // namespace

Bundle::Bundle(std::optional<std::string> bundleIdentifier, InfoDictionary info,
    std::optional<std::filesystem::path> resourcePath)
    : identifier_(std::move(bundleIdentifier))
    , info_(std::move(info))
    , resourcePath_(std::move(resourcePath))
{
}

std::optional<std::string> Bundle::path(std::string_view resource, std::string_view type) const
{
    // With a slash refused in both parts, the name stays one entry directly inside the resource
    // folder, as in "icon" and "png" giving "icon.png".
    if (!resourcePath_ || resource.empty() || resource.find('/') != std::string_view::npos
        || type.find('/') != std::string_view::npos)
        return std::nullopt;
    std::string name(resource);
    if (!type.empty())
        name += "." + std::string(type);
    const std::filesystem::path file = *resourcePath_ / name;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec))
        return std::nullopt;
    return file.string();
}

std::optional<std::string> Bundle::string(std::string_view key) const
{
    auto it = info_.find(key);
    if (it == info_.end())
        return std::nullopt;
    if (const auto* text = std::get_if<std::string>(&it->second))
        return *text;
    return std::nullopt;
}

Bundle Bundle::main()
{
    std::lock_guard lock(mainMutex());
    return mainBundle();
}

void Bundle::setMain(Bundle bundle)
{
    std::lock_guard lock(mainMutex());
    mainBundle() = std::move(bundle);
}

} // namespace platform
