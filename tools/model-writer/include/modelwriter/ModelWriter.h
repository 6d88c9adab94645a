#pragma once

// Writes model files: valid ones for tests and tools, and, on request, each
// kind of broken one. The runtime only reads this format; this is its one
// writer. Writers use shortest integer forms unless told otherwise.

#include "hcxmodel/ModelDefinition.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace hcx::modelwriter {

// The model file's value encoding.
class ValueWriter {
public:
    // Integer forms: the shortest, or a forced marker (251 u16, 252 u32,
    // 253 u64) to write longer-than-needed encodings.
    enum class Form { Shortest, U16, U32, U64 };

    void byte(std::uint8_t b) { bytes_.push_back(b); }
    void raw(std::span<const std::uint8_t> bytes) { bytes_.insert(bytes_.end(), bytes.begin(), bytes.end()); }
    void fixedU16(std::uint16_t v);
    void fixedU32(std::uint32_t v);
    void unsignedValue(std::uint64_t v, Form form = Form::Shortest);
    void boolean(bool v) { byte(v ? 1 : 0); }
    void f32(float v);
    void text(std::string_view s);
    // Written as given: nanoseconds of 1e9 or more stay uncarried.
    void duration(const ModelDuration& d);
    void optionalF32(const std::optional<float>& v);

    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    std::vector<std::uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<std::uint8_t> bytes_;
};

// What goes into a definition section.
struct ModelSpec {
    std::string id = "identity";
    std::uint64_t bump_arena_size = 0;
    std::uint64_t stack_arena_size = 0;
    std::uint64_t heap_arena_size = 0;
    // Network variant index and its encoded parameter record (empty for the
    // identity network, index 0).
    std::uint32_t network = 0;
    std::vector<std::uint8_t> network_payload;
    ModelConfig config = identityConfig();

    // 48 kHz, 960-sample transform, 480-sample hop, one hop of delay.
    static ModelConfig identityConfig();
};

// With `longIntegers` every integer takes its longest allowed form (u32
// fields the 252 form, u64 fields the 253 form), which readers accept.
std::vector<std::uint8_t> encodeDefinition(const ModelSpec& modelSpec, bool longIntegers = false);

// How the container around a definition is laid out; the defaults write a
// valid file.
struct ContainerOptions {
    std::array<std::uint8_t, 4> magic{0xA1, 0xC0, 0x05, 0x71};
    std::uint8_t marker = 0xC5;
    std::uint32_t version = 3;
    // Ignored bytes after header_crc.
    std::vector<std::uint8_t> header_tail;
    // Steers the file so that header_crc takes exactly this value (four
    // extra data bytes and a five-byte body_crc make room); the file stays
    // valid.
    std::optional<std::uint32_t> header_crc_value;
    ValueWriter::Form header_crc_form = ValueWriter::Form::Shortest;
    bool corrupt_header_crc = false;
    // version, body_length and body_crc in their longest allowed forms.
    bool long_header_integers = false;
    bool corrupt_body_crc = false;
    std::optional<std::uint64_t> body_length;
    std::optional<std::uint32_t> definition_length;
    std::uint8_t padding_byte = 0;
    // Overrides the number of padding bytes written (the decoder expects
    // (64 - ((6 + H + D) mod 64)) mod 64).
    std::optional<std::uint64_t> padding_length;
    // The data region (raw little-endian floats and anything else).
    std::vector<std::uint8_t> data;
};

std::vector<std::uint8_t> writeContainer(std::span<const std::uint8_t> definition,
                                         const ContainerOptions& options = {});
std::vector<std::uint8_t> writeModel(const ModelSpec& modelSpec, const ContainerOptions& options = {});

// Named files for tests, tools and the fuzzer's seed corpus: "valid" and
// every kind of broken file the writer knows.
std::vector<std::string> sampleNames();
// Empty optional for an unknown name.
std::optional<std::vector<std::uint8_t>> writeSample(std::string_view name);

// Bytes placed `offset` bytes past a 64-byte boundary (offset 0: aligned),
// as the runtime requires of model buffers.
class AlignedBuffer {
public:
    explicit AlignedBuffer(std::span<const std::uint8_t> bytes, std::size_t offset = 0);
    AlignedBuffer(const AlignedBuffer&) = delete;
    AlignedBuffer& operator=(const AlignedBuffer&) = delete;
    AlignedBuffer(AlignedBuffer&&) = default;
    const std::uint8_t* data() const { return storage_.data() + start_; }
    std::uint8_t* data() { return storage_.data() + start_; }
    std::size_t size() const { return size_; }

private:
    std::vector<std::uint8_t> storage_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

} // namespace hcx::modelwriter
