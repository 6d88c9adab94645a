/*
 * Checks the model container and hands its definition section to the definition decoder. The
 * layout is a two-byte header length H, the header, then a body holding a four-byte definition
 * length D, the definition, padding and the tensor data. Lengths are tested against the bytes left
 * before what they cover is read, and the first failed check decides the error returned.
 */
#include "hcxmodel/ModelFile.h"

#include "hcxmodel/Crc32.h"
#include "hcxmodel/ValueReader.h"

namespace hcx {
namespace {

std::uint32_t read_u32(const std::uint8_t* p)
{
    return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

unsigned shortest_width(std::uint32_t value)
{
    // Width of the integer encoding: a single byte up to 250, else a marker plus two or four
    // bytes, so 250 takes 1, 251 takes 3 and 65536 takes 5.
    return value < 251 ? 1 : value < 65536 ? 3 : 5;
}

ModelError truncated(std::uint64_t missing)
{
    return ModelError::decode_error(ValueDecodeError::truncated(missing));
}

struct Header {
    std::uint32_t version = 0;
    std::uint64_t body_length = 0;
    std::uint32_t body_crc = 0;
    std::uint32_t header_crc = 0;
    std::uint64_t unread = 0; // R: header bytes after header_crc
};

} // namespace

Result<ModelFile, ModelError> ModelFile::decode(const std::uint8_t* bytes, std::uint64_t length)
{
    if (reinterpret_cast<std::uintptr_t>(bytes) % kModelAlignment != 0)
        return ModelError::misaligned(kModelAlignment);
    if (length < 2)
        return truncated(2 - length);

    const std::uint64_t H = std::uint64_t(bytes[0]) | std::uint64_t(bytes[1]) << 8;
    if (H > length - 2)
        return truncated(H - (length - 2));

    const std::uint8_t* header = bytes + 2;
    if (H < 5)
        return truncated(5 - H);
    Header h;
    try {
        ValueReader r(header, H);
        r.bytes(5); // magic and marker, tested below
        h.version = r.u32();
        h.body_length = r.u64();
        h.body_crc = r.u32();
        h.header_crc = r.u32();
        h.unread = r.remaining();
    } catch (const ValueDecodeFailure& failure) {
        return ModelError::decode_error(failure.error);
    }

    // Tested only after the header integers were read, so a header with a wrong magic that is also
    // cut short reports the decode error.
    if (read_u32(header) != kModelMagic || header[4] != kModelMarker)
        return ModelError::invalid_magic();
    if (h.version != kModelFormatVersion)
        return ModelError::incompatible_version(kModelFormatVersion, h.version);

    // The CRC covers the header up to where a shortest-form header_crc
    // starts; a longer form therefore fails here.
    const std::uint64_t covered = H - h.unread - shortest_width(h.header_crc);
    if (crc32(header, covered) != h.header_crc)
        return ModelError::header_checksum_mismatch();

    const std::uint64_t expected = 2 + H + h.body_length; // may wrap; then it cannot match
    if (length != expected)
        return ModelError::length_mismatch(expected, length);

    // The lengths matched, so the body ends exactly at the buffer's end and body_length bounds the
    // reads below.
    const std::uint64_t body_length = h.body_length;
    const std::uint8_t* body = bytes + 2 + H;
    if (body_length < 4)
        return truncated(4 - body_length);
    const std::uint64_t D = read_u32(body);
    if (D > body_length - 4)
        return truncated(D - (body_length - 4));

    if (crc32(body, body_length) != h.body_crc)
        return ModelError::body_checksum_mismatch();

    // Pads the data region to a 64-byte file offset, 2 + H + 4 + D + P: H = 20 and D = 100 give
    // 126, so P is 2. The outer modulo turns 64 into 0.
    const std::uint64_t P = (64 - ((6 + H + D) % 64)) % 64;
    const std::uint64_t after_definition = body_length - 4 - D;
    if (after_definition < P)
        return truncated(P - after_definition);

    const std::uint8_t* definition = body + 4;
    const std::uint8_t* data = definition + D + P;
    const std::uint64_t data_length = after_definition - P;

    auto decoded = ModelDefinition::decode(data, data_length, definition, D);
    if (!decoded)
        return decoded.error();
    if (decoded.value().consumed < D)
        return ModelError::decode_error(ValueDecodeError::invalid(ValueDecodeError::kTrailingBytes));

    return ModelFile{std::move(decoded).value().definition, bytes, length};
}

} // namespace hcx
