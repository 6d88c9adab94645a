/*
 * Scans UTF-8 one sequence at a time, using the lead byte to choose the length and the range of
 * the second byte.
 */
#include "hcx/common/Utf8.h"

#include <cstdint>

namespace hcx {

std::size_t utf8_valid_prefix(std::string_view bytes) noexcept
{
    const auto* s = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t extra;
        std::uint8_t lo = 0x80, hi = 0xBF; // allowed range of the second byte
        // 0xC0 and 0xC1 could only start overlong forms, so they fall through to the final else
        // with stray continuation bytes.
        if (b >= 0xC2 && b <= 0xDF) {
            extra = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            extra = 2;
            if (b == 0xE0)
                lo = 0xA0; // overlong
            else if (b == 0xED)
                hi = 0x9F; // surrogates
        } else if (b >= 0xF0 && b <= 0xF4) {
            extra = 3;
            if (b == 0xF0)
                lo = 0x90; // overlong
            else if (b == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return i;
        }
        // Must precede the reads below: with n = 3, i = 1 and extra = 2, only two bytes remain and
        // s[i + 2] would be out of bounds.
        if (n - i <= extra)
            return i;
        if (s[i + 1] < lo || s[i + 1] > hi)
            return i;
        for (std::size_t k = 2; k <= extra; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        i += extra + 1;
    }
    return n;
}

} // namespace hcx
