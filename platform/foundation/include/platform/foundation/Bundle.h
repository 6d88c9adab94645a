#pragma once

#include <cstdint>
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
    Bundle(std::optional<std::string> bundleIdentifier, InfoDictionary info);

    const std::optional<std::string>& bundleIdentifier() const { return identifier_; }
    const InfoDictionary& infoDictionary() const { return info_; }
    // The value for key when it is present and a text; nothing otherwise.
    std::optional<std::string> string(std::string_view key) const;

    // The running program's bundle. Empty (no identifier, no keys) until the
    // program's entry point registers its own with setMain. Any thread.
    static Bundle main();
    static void setMain(Bundle bundle);

private:
    std::optional<std::string> identifier_;
    InfoDictionary info_;
};

} // namespace platform
