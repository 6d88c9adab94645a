#pragma once

#include <cstddef>
#include <cstdint>

namespace hcx {

// Strict UTF-8 validation: no overlong forms, no surrogates, nothing above
// U+10FFFF. Returns the length of the longest valid prefix, so a whole valid
// input returns `length`.
std::size_t utf8ValidPrefix(const std::uint8_t* data, std::size_t length);

inline bool isValidUtf8(const std::uint8_t* data, std::size_t length)
{
    return utf8ValidPrefix(data, length) == length;
}

} // namespace hcx
