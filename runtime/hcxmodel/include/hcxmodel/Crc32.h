#pragma once

#include <cstddef>
#include <cstdint>

namespace hcx {

// CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, initial value
// 0xFFFFFFFF, final inversion), byte-wise with a 256-entry table. An empty
// range gives 0.
std::uint32_t crc32(const std::uint8_t* data, std::size_t length);

} // namespace hcx
