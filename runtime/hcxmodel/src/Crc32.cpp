/*
 * Computes the reflected CRC-32 (polynomial 0xEDB88320, as in zlib) one byte at a time, using a
 * 256-entry table built at compile time.
 */
#include "hcxmodel/Crc32.h"

#include <array>

namespace hcx {
namespace {

constexpr std::array<std::uint32_t, 256> make_table()
{
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr auto kTable = make_table();

} // namespace

std::uint32_t crc32(const std::uint8_t* data, std::size_t length)
{
    // Starting from all ones makes leading zero bytes count; empty input returns 0.
    std::uint32_t c = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i)
        c = kTable[(c ^ data[i]) & 0xFFu] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

} // namespace hcx
