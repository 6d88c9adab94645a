/*
 * Builds the error records of the model loader and prints them for diagnostics. Each factory
 * starts from a default record and sets the kind plus the fields that belong to it; the rest keep
 * their defaults, so two errors of one kind compare equal exactly when their payloads do. A value
 * error travels inside a ModelError, and the printers follow the same nesting.
 */
#include "hcxmodel/ModelError.h"

#include <utility>

namespace hcx {

ValueDecodeError ValueDecodeError::truncated(std::uint64_t missing)
{
    ValueDecodeError e;
    e.kind = Kind::Truncated;
    e.missing = missing;
    return e;
}

ValueDecodeError ValueDecodeError::invalid_integer_marker(unsigned expected_bits, std::uint8_t marker)
{
    ValueDecodeError e;
    e.kind = Kind::InvalidIntegerMarker;
    e.expected_bits = expected_bits;
    e.found_marker = marker;
    return e;
}

// type_name is kept as a view, so its text must outlive the error, as a literal does.
// ModelNetwork::decode reading index 7 ends up printed as InvalidVariant(ModelNetwork, 0..2, found
// 7).
ValueDecodeError ValueDecodeError::invalid_variant(std::string_view type_name, std::uint64_t min,
                                                  std::uint64_t max, std::uint64_t found)
{
    ValueDecodeError e;
    e.kind = Kind::InvalidVariant;
    e.type_name = type_name;
    e.allowed_min = min;
    e.allowed_max = max;
    e.found = found;
    return e;
}

ValueDecodeError ValueDecodeError::invalid_utf8(std::uint64_t valid_up_to)
{
    ValueDecodeError e;
    e.kind = Kind::InvalidUtf8;
    e.valid_up_to = valid_up_to;
    return e;
}

ValueDecodeError ValueDecodeError::invalid_bool(std::uint8_t byte)
{
    ValueDecodeError e;
    e.kind = Kind::InvalidBool;
    e.byte = byte;
    return e;
}

ValueDecodeError ValueDecodeError::duration_overflow(std::uint64_t seconds, std::uint32_t nanoseconds)
{
    ValueDecodeError e;
    e.kind = Kind::DurationOverflow;
    e.seconds = seconds;
    e.nanoseconds = nanoseconds;
    return e;
}

// Holds a view of the message, not a copy: pass a literal or one of the fixed constants, because
// the error is carried out of the decoder and read later.
ValueDecodeError ValueDecodeError::invalid(std::string_view message)
{
    ValueDecodeError e;
    e.kind = Kind::Invalid;
    e.message = message;
    return e;
}

ModelError ModelError::misaligned(std::uint64_t alignment)
{
    ModelError e;
    e.kind = Kind::Misaligned;
    e.alignment = alignment;
    return e;
}

// Stores the value error whole, so its details survive the step from the throwing reader to the
// returned Result.
ModelError ModelError::decode_error(ValueDecodeError error)
{
    ModelError e;
    e.kind = Kind::Decode;
    e.decode = error;
    return e;
}

ModelError ModelError::invalid_magic()
{
    ModelError e;
    e.kind = Kind::InvalidMagic;
    return e;
}

// Both arguments share one type, so swapping them compiles and merely turns the report around.
ModelError ModelError::incompatible_version(std::uint32_t expected, std::uint32_t found)
{
    ModelError e;
    e.kind = Kind::IncompatibleVersion;
    e.expected_version = expected;
    e.found_version = found;
    return e;
}

ModelError ModelError::header_checksum_mismatch()
{
    ModelError e;
    e.kind = Kind::HeaderChecksumMismatch;
    return e;
}

ModelError ModelError::length_mismatch(std::uint64_t expected, std::uint64_t actual)
{
    ModelError e;
    e.kind = Kind::LengthMismatch;
    e.expected_length = expected;
    e.actual_length = actual;
    return e;
}

ModelError ModelError::body_checksum_mismatch()
{
    ModelError e;
    e.kind = Kind::BodyChecksumMismatch;
    return e;
}

// Takes the path by value and moves it in, so a caller's temporary string is not copied.
ModelError ModelError::io(int os_error, std::string path)
{
    ModelError e;
    e.kind = Kind::Io;
    e.os_error = os_error;
    e.path = std::move(path);
    return e;
}

std::ostream& operator<<(std::ostream& os, const ValueDecodeError& e)
{
    using K = ValueDecodeError::Kind;
    switch (e.kind) {
    case K::Truncated:
        return os << "Truncated(missing " << e.missing << ")";
    case K::InvalidIntegerMarker:
        // Without the cast a std::uint8_t would be streamed as a character, not as a number.
        return os << "InvalidIntegerMarker(u" << e.expected_bits << ", marker " << unsigned(e.found_marker) << ")";
    case K::InvalidVariant:
        return os << "InvalidVariant(" << e.type_name << ", " << e.allowed_min << ".." << e.allowed_max
                  << ", found " << e.found << ")";
    case K::InvalidUtf8:
        return os << "InvalidUtf8(valid up to " << e.valid_up_to << ")";
    case K::InvalidBool:
        return os << "InvalidBool(" << unsigned(e.byte) << ")";
    case K::DurationOverflow:
        return os << "DurationOverflow(" << e.seconds << " s, " << e.nanoseconds << " ns)";
    case K::Invalid:
        return os << "Invalid(" << e.message << ")";
    }
    // Reached only when kind holds a value outside the enumerators; with no default label above,
    // compilers can warn when a new kind lacks a case.
    return os << "ValueDecodeError(?)";
}

std::ostream& operator<<(std::ostream& os, const ModelError& e)
{
    using K = ModelError::Kind;
    switch (e.kind) {
    case K::Misaligned:
        return os << "Misaligned(" << e.alignment << ")";
    case K::Decode:
        // Goes through the overload above, giving for example Decode(Truncated(missing 3)).
        return os << "Decode(" << e.decode << ")";
    case K::InvalidMagic:
        return os << "InvalidMagic";
    case K::IncompatibleVersion:
        return os << "IncompatibleVersion(expected " << e.expected_version << ", found " << e.found_version << ")";
    case K::HeaderChecksumMismatch:
        return os << "HeaderChecksumMismatch";
    case K::LengthMismatch:
        return os << "LengthMismatch(expected " << e.expected_length << ", actual " << e.actual_length << ")";
    case K::BodyChecksumMismatch:
        return os << "BodyChecksumMismatch";
    case K::Io:
        return os << "Io(errno " << e.os_error << ", " << e.path << ")";
    }
    return os << "ModelError(?)";
}

} // namespace hcx
