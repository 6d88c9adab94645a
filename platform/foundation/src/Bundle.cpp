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

Bundle::Bundle(std::optional<std::string> bundleIdentifier, InfoDictionary info)
    : identifier_(std::move(bundleIdentifier))
    , info_(std::move(info))
{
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
