/*
 * Turns an XPCMessage into a flat byte string and back, and holds the lookup and type check for
 * interface methods. encode and decode mirror each other: fixed header, selector, value count,
 * then one tagged entry per value, with integers in little-endian order. A change to the layout or
 * to a tag has to be made in both. Either direction yields nullopt instead of a partial message
 * when a limit is exceeded, and decode also refuses malformed input.
 */
#include "platform/xpc/XPCMessage.h"

#include "platform/foundation/Text.h"

#include <cstring>

namespace platform {
namespace {

constexpr char kMagic[4] = {'H', 'X', 'P', 'C'};
constexpr std::uint8_t kVersion = 1;

void putLE(std::string& out, std::uint64_t value, int bytes)
{
    // Lowest byte first, whatever the host's byte order: 0x0102 in two bytes is written as 02 01.
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Cursor over bytes it does not own, so the viewed buffer must outlive it. pos_ never passes the
// end, which keeps the unsigned subtraction in the bounds checks from wrapping. A failed read
// leaves both the position and the output untouched.
class Reader {
public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool get(std::uint64_t& value, int n)
    {
        if (bytes_.size() - pos_ < static_cast<std::size_t>(n))
            return false;
        value = 0;
        // The unsigned char step prevents sign extension: a byte of 0xFF would otherwise set all
        // the higher bits too.
        for (int i = 0; i < n; ++i)
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[pos_ + i])) << (8 * i);
        pos_ += static_cast<std::size_t>(n);
        return true;
    }
    bool take(std::string& out, std::size_t n)
    {
        if (bytes_.size() - pos_ < n)
            return false;
        out.assign(bytes_.substr(pos_, n));
        pos_ += n;
        return true;
    }
    bool done() const { return pos_ == bytes_.size(); }

private:
    std::string_view bytes_;
    std::size_t pos_ = 0;
};

} // namespace

bool conforms(const XPCValue& value, XPCType type)
{
    switch (type) {
    case XPCType::string: return std::holds_alternative<std::string>(value);
    case XPCType::optionalString:
        return std::holds_alternative<std::string>(value) || std::holds_alternative<std::monostate>(value);
    case XPCType::int64: return std::holds_alternative<std::int64_t>(value);
    case XPCType::boolean: return std::holds_alternative<bool>(value);
    }
    // Reached only for a type value outside the enumerators above, which no value conforms to.
    return false;
}

// Linear search in which the first match wins. The result points into methods_, so it is valid
// only as long as that storage is.
const XPCMethod* XPCInterface::method(std::string_view selector) const
{
    for (const XPCMethod& m : methods_)
        if (m.selector == selector)
            return &m;
    return nullptr;
}

std::optional<std::string> encode(const XPCMessage& message)
{
    if (message.selector.size() > kXPCMaxSelectorSize || message.values.size() > kXPCMaxValues)
        return std::nullopt;
    // The length is passed explicitly because kMagic has no terminating zero.
    std::string out(kMagic, sizeof kMagic);
    out += static_cast<char>(kVersion);
    out += static_cast<char>(message.kind);
    putLE(out, message.id, 8);
    putLE(out, message.selector.size(), 2);
    out += message.selector;
    // The count gets a single byte, so it survives only while kXPCMaxValues is at most 255.
    out += static_cast<char>(message.values.size());
    for (const XPCValue& value : message.values) {
        if (std::holds_alternative<std::monostate>(value)) {
            out += '\0';
        } else if (const auto* text = std::get_if<std::string>(&value)) {
            if (text->size() > kXPCMaxStringSize)
                return std::nullopt;
            out += '\1';
            putLE(out, text->size(), 4);
            out += *text;
        } else if (const auto* number = std::get_if<std::int64_t>(&value)) {
            out += '\2';
            // Negative numbers travel as their two's complement bits: -1 becomes eight 0xFF bytes,
            // and decode casts them back.
            putLE(out, static_cast<std::uint64_t>(*number), 8);
        } else {
            out += '\3';
            out += std::get<bool>(value) ? '\1' : '\0';
        }
    }
    // Values that each pass their own limit can still add up to too much. The header alone takes
    // 17 bytes with an empty selector and no values: 4 + 1 + 1 + 8 + 2 + 1.
    if (out.size() > kXPCMaxMessageSize)
        return std::nullopt;
    return out;
}

std::optional<XPCMessage> decode(std::string_view bytes)
{
    // The size test must precede memcmp, which would otherwise read past the end of a short input.
    if (bytes.size() > kXPCMaxMessageSize || bytes.size() < sizeof kMagic
        || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0)
        return std::nullopt;
    Reader in(bytes.substr(sizeof kMagic));
    std::uint64_t version = 0, kind = 0, length = 0, count = 0;
    XPCMessage message;
    // Short-circuiting keeps the reads in wire order and checks each length before take copies
    // that many bytes. The range check on kind comes before its cast to the enum.
    if (!in.get(version, 1) || version != kVersion || !in.get(kind, 1) || kind < 1 || kind > 3
        || !in.get(message.id, 8) || !in.get(length, 2) || length > kXPCMaxSelectorSize
        || !in.take(message.selector, length) || !isValidUtf8(message.selector) || !in.get(count, 1)
        || count > kXPCMaxValues)
        return std::nullopt;
    message.kind = static_cast<XPCMessage::Kind>(kind);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t tag = 0;
        if (!in.get(tag, 1))
            return std::nullopt;
        switch (tag) {
        case 0:
            message.values.emplace_back(std::monostate{});
            break;
        case 1: {
            std::string text;
            if (!in.get(length, 4) || length > kXPCMaxStringSize || !in.take(text, length) || !isValidUtf8(text))
                return std::nullopt;
            message.values.emplace_back(std::move(text));
            break;
        }
        case 2: {
            std::uint64_t raw = 0;
            if (!in.get(raw, 8))
                return std::nullopt;
            message.values.emplace_back(static_cast<std::int64_t>(raw));
            break;
        }
        case 3: {
            std::uint64_t flag = 0;
            // Only 0 and 1 are accepted, so each boolean has exactly one encoding.
            if (!in.get(flag, 1) || flag > 1)
                return std::nullopt;
            message.values.emplace_back(flag == 1);
            break;
        }
        default:
            return std::nullopt;
        }
    }
    // Bytes left over after the last counted value make the whole message invalid.
    if (!in.done())
        return std::nullopt;
    return message;
}

} // namespace platform
