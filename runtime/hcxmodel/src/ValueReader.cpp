/*
 * Reads primitive values from the front of a byte span. Every read goes through byte() or bytes(),
 * which check the remaining length before moving the position, and the larger readers such as
 * text() and duration() are built on them. A fault leaves as a ValueDecodeFailure exception.
 */
#include "hcxmodel/ValueReader.h"

#include "hcx/common/Utf8.h"

#include <cstring>

namespace hcx {
namespace {

std::uint64_t little_endian(const std::uint8_t* p, unsigned n)
{
    std::uint64_t v = 0;
    for (unsigned i = 0; i < n; ++i)
        v |= std::uint64_t(p[i]) << (8 * i);
    return v;
}

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000u;

} // namespace

void ValueReader::fail(ValueDecodeError error)
{
    throw ValueDecodeFailure{error};
}

void ValueReader::need(std::uint64_t n) const
{
    // Comparing with what is left avoids a pos_ + n that could wrap. The error carries the
    // shortfall: 4 wanted with 1 left reports 3.
    if (n > remaining())
        fail(ValueDecodeError::truncated(n - remaining()));
}

std::uint8_t ValueReader::byte()
{
    need(1);
    return data_[pos_++];
}

const std::uint8_t* ValueReader::bytes(std::uint64_t n)
{
    need(n);
    const std::uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
}

// A first byte up to 250 is the value itself; 251, 252 and 253 announce 2, 4 or 8 little-endian
// bytes, so 251 05 00 reads as 5. Longer forms than needed are accepted.
std::uint64_t ValueReader::unsigned_value(unsigned bits)
{
    const std::uint8_t marker = byte();
    unsigned width;
    switch (marker) {
    case 251:
        width = 2;
        break;
    case 252:
        width = 4;
        break;
    case 253:
        // Refusing the 8-byte form for 32-bit reads is what keeps the cast in u32() lossless.
        if (bits < 64)
            fail(ValueDecodeError::invalid_integer_marker(bits, marker));
        width = 8;
        break;
    case 254:
    case 255:
        fail(ValueDecodeError::invalid_integer_marker(bits, marker));
    default:
        return marker;
    }
    return little_endian(bytes(width), width);
}

std::uint32_t ValueReader::u32()
{
    return std::uint32_t(unsigned_value(32));
}

std::uint64_t ValueReader::u64()
{
    return unsigned_value(64);
}

bool ValueReader::boolean()
{
    const std::uint8_t b = byte();
    if (b > 1)
        fail(ValueDecodeError::invalid_bool(b));
    return b == 1;
}

float ValueReader::f32()
{
    const auto bits = std::uint32_t(little_endian(bytes(4), 4));
    float v;
    std::memcpy(&v, &bits, sizeof v);
    return v;
}

std::string ValueReader::text()
{
    const std::uint64_t count = u64();
    // bytes() compares the count with what is left before any storage is
    // reserved, so a hostile count cannot make the decoder allocate.
    const std::uint8_t* p = bytes(count);
    std::string s(reinterpret_cast<const char*>(p), std::size_t(count));
    const std::size_t valid = utf8_valid_prefix(s);
    if (valid != count)
        fail(ValueDecodeError::invalid_utf8(valid));
    return s;
}

ModelDuration ValueReader::duration()
{
    std::uint64_t seconds = u64();
    std::uint32_t nanos = u32();
    if (nanos >= kNanosPerSecond) {
        // A u32 holds at most 4,294,967,295 ns, so the carry is 1 to 4.
        const std::uint64_t carry = nanos / kNanosPerSecond;
        if (seconds > UINT64_MAX - carry)
            fail(ValueDecodeError::duration_overflow(seconds, nanos));
        seconds += carry;
        nanos %= kNanosPerSecond;
    }
    return ModelDuration{seconds, nanos};
}

bool ValueReader::optional_tag(std::string_view type_name)
{
    const std::uint8_t tag = byte();
    if (tag > 1)
        fail(ValueDecodeError::invalid_variant(type_name, 0, 1, tag));
    return tag == 1;
}

std::optional<float> ValueReader::optional_f32()
{
    if (!optional_tag("Option<f32>"))
        return std::nullopt;
    return f32();
}

} // namespace hcx
