#pragma once

#include <cstddef>
#include <string_view>

namespace hcx {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The length of the longest valid prefix; a valid input returns its size.
std::size_t utf8_valid_prefix(std::string_view bytes) noexcept;

inline bool is_valid_utf8(std::string_view bytes) noexcept
{
    return utf8_valid_prefix(bytes) == bytes.size();
}

} // namespace hcx
