#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <variant>

namespace platform {

// A bundle's identity and Info.plist dictionary. A plain value; copy freely.
class Bundle {
public:
    using InfoValue = std::variant<std::string, std::int64_t, bool>;
    using InfoDictionary = std::map<std::string, InfoValue, std::less<>>;

    Bundle() = default;
    Bundle(std::optional<std::string> bundleIdentifier, InfoDictionary info,
        std::optional<std::filesystem::path> resourcePath = std::nullopt);

    const std::optional<std::string>& bundleIdentifier() const { return identifier_; }
    const InfoDictionary& infoDictionary() const { return info_; }
    // The value for key when it is present and a text; nothing otherwise.
    std::optional<std::string> string(std::string_view key) const;

    // The folder that holds the bundle's resources, when it has one.
    const std::optional<std::filesystem::path>& resourcePath() const { return resourcePath_; }
    // The path of the regular file resource + "." + type in the resource
    // folder; nothing when it is not there. A resource name is a plain file
    // name: one with a path separator finds nothing.
    std::optional<std::string> path(std::string_view resource, std::string_view type) const;

    // The running program's bundle. Empty (no identifier, no keys) until the
    // program's entry point registers its own with setMain. Any thread.
    static Bundle main();
    static void setMain(Bundle bundle);

private:
    std::optional<std::string> identifier_;
    InfoDictionary info_;
    std::optional<std::filesystem::path> resourcePath_;
};

} // namespace platform
