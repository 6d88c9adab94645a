#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

namespace hcx {

// Why a value of a model file could not be read. Only the fields of the
// kind at hand are meaningful; the others stay zero.
struct ValueDecodeError {
    enum class Kind {
        Truncated,            // `missing`: bytes the read still needed
        InvalidIntegerMarker, // `expected_bits` (32 or 64), `found_marker`
        InvalidVariant,       // `type_name`, `allowed_min`..`allowed_max`, `found`
        InvalidUtf8,          // `valid_up_to`: length of the valid prefix
        InvalidBool,          // `byte`
        DurationOverflow,     // `seconds`, `nanoseconds` as read
        Invalid,              // `message`, one of the fixed texts below
    };

    static constexpr std::string_view kTrailingBytes = "Trailing bytes in model definition section";
    static constexpr std::string_view kTensorOutsideData = "Tensor offsets outside of data region";
    static constexpr std::string_view kTensorLengthNotElements =
        "Tensor byte length is not a multiple of element size";
    static constexpr std::string_view kTensorMisaligned = "Tensor data is not properly aligned";

    Kind kind = Kind::Truncated;
    std::uint64_t missing = 0;
    unsigned expected_bits = 0;
    std::uint8_t found_marker = 0;
    std::string_view type_name;
    std::uint64_t allowed_min = 0;
    std::uint64_t allowed_max = 0;
    std::uint64_t found = 0;
    std::uint64_t valid_up_to = 0;
    std::uint8_t byte = 0;
    std::uint64_t seconds = 0;
    std::uint32_t nanoseconds = 0;
    std::string_view message;

    static ValueDecodeError truncated(std::uint64_t missing);
    static ValueDecodeError invalid_integer_marker(unsigned expected_bits, std::uint8_t marker);
    static ValueDecodeError invalid_variant(std::string_view type_name, std::uint64_t min, std::uint64_t max,
                                           std::uint64_t found);
    static ValueDecodeError invalid_utf8(std::uint64_t valid_up_to);
    static ValueDecodeError invalid_bool(std::uint8_t byte);
    static ValueDecodeError duration_overflow(std::uint64_t seconds, std::uint32_t nanoseconds);
    static ValueDecodeError invalid(std::string_view message);

    bool operator==(const ValueDecodeError&) const = default;
};

// Why a model could not be loaded. The C interface maps each kind to a
// result code and drops the payload.
struct ModelError {
    enum class Kind {
        Misaligned,             // `alignment` (always 64)
        Decode,                 // `decode`
        InvalidMagic,
        IncompatibleVersion,    // `expected_version` (3), `found_version`
        HeaderChecksumMismatch,
        LengthMismatch,         // `expected_length`, `actual_length`
        BodyChecksumMismatch,
        Io,                     // `os_error` (errno), `path`
    };

    Kind kind = Kind::Decode;
    std::uint64_t alignment = 0;
    ValueDecodeError decode;
    std::uint32_t expected_version = 0;
    std::uint32_t found_version = 0;
    std::uint64_t expected_length = 0;
    std::uint64_t actual_length = 0;
    int os_error = 0;
    std::string path;

    static ModelError misaligned(std::uint64_t alignment);
    static ModelError decode_error(ValueDecodeError error);
    static ModelError invalid_magic();
    static ModelError incompatible_version(std::uint32_t expected, std::uint32_t found);
    static ModelError header_checksum_mismatch();
    static ModelError length_mismatch(std::uint64_t expected, std::uint64_t actual);
    static ModelError body_checksum_mismatch();
    static ModelError io(int os_error, std::string path);

    bool operator==(const ModelError&) const = default;
};

// Diagnostic text for tests and tools (the runtime itself prints nothing).
std::ostream& operator<<(std::ostream& os, const ValueDecodeError& e);
std::ostream& operator<<(std::ostream& os, const ModelError& e);

} // namespace hcx
