#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

// One argument or reply value: none (an absent optional), a UTF-8 string, a
// signed 64-bit integer or a Boolean.
using XPCValue = std::variant<std::monostate, std::string, std::int64_t, bool>;

// The declared type of a value in an interface.
enum class XPCType : std::uint8_t { string, optionalString, int64, boolean };
bool conforms(const XPCValue& value, XPCType type);

// A method of an interface: its selector and the types of its arguments and
// of its reply (every method here has a reply).
struct XPCMethod {
    std::string selector;
    std::vector<XPCType> arguments;
    std::vector<XPCType> reply;
};

// What one side exports or expects of the other, made from a protocol
// declaration that both sides compile. Both ends check every message against
// it; a message that does not match invalidates the connection.
class XPCInterface {
public:
    XPCInterface() = default;
    explicit XPCInterface(std::vector<XPCMethod> methods) : methods_(std::move(methods)) {}
    const XPCMethod* method(std::string_view selector) const;
    const std::vector<XPCMethod>& methods() const { return methods_; }

private:
    std::vector<XPCMethod> methods_;
};

// One frame on the wire (one SOCK_SEQPACKET record):
//   "HXPC" | version 1 | kind | id (u64 LE) | selector (u16 LE length, bytes)
//   | count (u8) | values: tag 0 none, 1 string (u32 LE length, UTF-8 bytes),
//     2 int64 (8 bytes LE), 3 bool (one byte, 0 or 1)
struct XPCMessage {
    enum class Kind : std::uint8_t { hello = 1, request = 2, reply = 3 };
    Kind kind = Kind::request;
    std::uint64_t id = 0;
    std::string selector;
    std::vector<XPCValue> values;
    bool operator==(const XPCMessage&) const = default;
};

inline constexpr std::size_t kXPCMaxMessageSize = 64 * 1024;
inline constexpr std::size_t kXPCMaxStringSize = 16 * 1024;
inline constexpr std::size_t kXPCMaxSelectorSize = 256;
inline constexpr std::size_t kXPCMaxValues = 16;

// Nothing when the message would exceed the limits above.
std::optional<std::string> encode(const XPCMessage& message);
// Strict: any bad magic, version, kind, tag, length, UTF-8, trailing byte or
// exceeded limit gives nothing. Outside input: never trusts a length.
std::optional<XPCMessage> decode(std::string_view bytes);

} // namespace platform
