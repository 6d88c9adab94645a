/*
 * Makes random version 4 UUIDs in upper-case text from a process-wide generator, seeded once from
 * std::random_device. The mutex covers only the two draws of 64 bits; formatting works on local
 * data.
 */
#include "platform/foundation/UUID.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <random>

namespace platform {

std::string newUUIDString()
{
    static std::mutex mutex;
    static std::mt19937_64 generator{std::random_device{}()};
    std::array<std::uint8_t, 16> bytes;
    {
        std::lock_guard lock(mutex);
        std::uint64_t high = generator(), low = generator();
        for (int i = 0; i < 8; ++i) {
            bytes[i] = std::uint8_t(high >> (8 * i));
            bytes[8 + i] = std::uint8_t(low >> (8 * i));
        }
    }
    bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10)
            text += '-';
        text += kHex[bytes[i] >> 4];
        text += kHex[bytes[i] & 15];
    }
    return text;
}

} // namespace platform
