#pragma once

#include "hcxmodel/ModelError.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace hcx {

// A seconds + nanoseconds span as stored in a model file; `nanoseconds` is
// always below 1e9 once decoded. (The signal path's own span type is
// hcx::Duration; the two share the namespace, so this one has its own name.)
struct ModelDuration {
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;

    double in_seconds() const { return double(seconds) + double(nanoseconds) * 1e-9; }
    bool operator==(const ModelDuration&) const = default;
};

// Thrown by ValueReader when a value cannot be read. It never leaves the
// model decoder: ModelDefinition::decode turns it into a ModelError::Decode.
struct ValueDecodeFailure {
    ValueDecodeError error;
};

// Reads the model file's value encoding from one bounded section (header
// span, body or definition section): no read ever goes past `end`, and a
// value that does not fit throws ValueDecodeFailure with Truncated.
class ValueReader {
public:
    ValueReader(const std::uint8_t* data, std::uint64_t length) : data_(data), length_(length) {}

    std::uint64_t consumed() const { return pos_; }
    std::uint64_t remaining() const { return length_ - pos_; }

    std::uint8_t byte();
    // `n` raw bytes; returns their start inside the section.
    const std::uint8_t* bytes(std::uint64_t n);

    // Unsigned integers: one byte up to 250, else a 251/252/253 marker and a
    // little-endian u16/u32/u64. Longer forms than needed are accepted.
    std::uint32_t u32();
    std::uint64_t u64();
    bool boolean();
    float f32();
    std::string text();
    ModelDuration duration();
    // Tag byte 0 (absent) or 1 (present); `type_name` names the optional type
    // in an InvalidVariant error.
    bool optional_tag(std::string_view type_name);
    std::optional<float> optional_f32();

    [[noreturn]] static void fail(ValueDecodeError error);

private:
    std::uint64_t unsigned_value(unsigned bits);
    void need(std::uint64_t n) const;

    const std::uint8_t* data_;
    std::uint64_t length_;
    std::uint64_t pos_ = 0;
};

} // namespace hcx
