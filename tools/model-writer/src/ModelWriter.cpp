/*
 * Builds a model file in two layers: encodeDefinition turns a ModelSpec into a definition section,
 * and writeContainer wraps such a section in a checksummed header, padding and the data region.
 * ValueWriter does the byte encoding for both. Most named samples change one setting, option or
 * byte before the wrapping, so the lengths and checksums still fit the changed content unless the
 * sample sets out to break those. A requested header checksum is solved for by forgeCrc once the
 * layout has settled. AlignedBuffer finally holds bytes at a chosen distance from a 64-byte
 * boundary.
 */
#include "modelwriter/ModelWriter.h"

#include "hcxmodel/Crc32.h"
#include "modelwriter/NetworkParamsWriter.h"

#include <array>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>

namespace hcx::modelwriter {
namespace {

// Byte-wise table for the reflected CRC-32 polynomial, built at compile time. It must describe the
// same CRC as hcx::crc32: forgeCrc takes its starting register from that function and steps on
// with this table, so another polynomial or bit order would give bytes that miss the target.
constexpr std::array<std::uint32_t, 256> crcTable()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}

constexpr auto kCrcTable = crcTable();

// Four bytes that, appended to `prefix`, give the whole a CRC-32 of
// `target`. CRC-32 is affine over GF(2) and the table's top bytes are all
// distinct, so the four table indices follow from the target byte by byte.
std::array<std::uint8_t, 4> forgeCrc(std::span<const std::uint8_t> prefix, std::uint32_t target)
{
    // Maps a table entry's top byte back to its index. One CRC step is table[k] ^ (reg >> 8), and
    // the shift leaves the top byte zero, so the top byte after a step tells which entry was used.
    std::array<int, 256> byTopByte{};
    for (int i = 0; i < 256; ++i)
        byTopByte[kCrcTable[i] >> 24] = i;

    // Works backwards from the register the CRC must end with, which is the target with the final
    // inversion undone. The last index is read from the top byte; taking that entry out exposes
    // the next byte down, which belongs to the step before. After four steps the starting register
    // has been shifted out completely, so these indices depend on the target alone.
    std::uint32_t x = ~target;
    std::array<int, 4> k{};
    for (int step = 0; step < 4; ++step) {
        const int shift = 8 * step;
        const int index = byTopByte[(x >> (24 - shift)) & 0xFF];
        k[3 - step] = index;
        x ^= kCrcTable[index] >> shift;
    }
    // Runs forwards from the prefix's register, again without the final inversion. Each output
    // byte is what turns the register's low byte into the wanted index: a low byte of 0x5A and an
    // index of 0x0F give 0x55.
    std::uint32_t reg = ~hcx::crc32(prefix.data(), prefix.size());
    std::array<std::uint8_t, 4> out{};
    for (int i = 0; i < 4; ++i) {
        out[i] = std::uint8_t((reg ^ std::uint32_t(k[i])) & 0xFF);
        reg = kCrcTable[k[i]] ^ (reg >> 8);
    }
    return out;
}

std::uint32_t crcOf(std::span<const std::uint8_t> bytes)
{
    return hcx::crc32(bytes.data(), bytes.size());
}

} // namespace

void ValueWriter::fixedU16(std::uint16_t v)
{
    // Shifting instead of copying memory makes the output little-endian on any host.
    byte(std::uint8_t(v));
    byte(std::uint8_t(v >> 8));
}

void ValueWriter::fixedU32(std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        byte(std::uint8_t(v >> (8 * i)));
}

// A single byte holds values up to 250 because 251 to 253 are markers. 250 is written as one byte,
// 251 as the marker 251 followed by FB 00, and 48000 (0xBB80) as 251, 80, BB. A forced form must
// be wide enough for the value, since the casts below drop higher bits.
void ValueWriter::unsignedValue(std::uint64_t v, Form form)
{
    if (form == Form::Shortest)
        form = v <= 250 ? Form::Shortest : v <= 0xFFFF ? Form::U16 : v <= 0xFFFFFFFFu ? Form::U32 : Form::U64;
    // Shortest can only remain here for values up to 250, so its one-byte cast loses nothing.
    switch (form) {
    case Form::Shortest:
        byte(std::uint8_t(v));
        return;
    case Form::U16:
        byte(251);
        fixedU16(std::uint16_t(v));
        return;
    case Form::U32:
        byte(252);
        fixedU32(std::uint32_t(v));
        return;
    case Form::U64:
        byte(253);
        fixedU32(std::uint32_t(v));
        fixedU32(std::uint32_t(v >> 32));
        return;
    }
}

void ValueWriter::f32(float v)
{
    // Copies the bit pattern instead of converting the number, so 0.5f becomes 00 00 00 3F in the
    // file.
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    fixedU32(bits);
}

void ValueWriter::text(std::string_view s)
{
    // The length counts bytes, not characters. Nothing is terminated or checked for valid UTF-8.
    unsignedValue(s.size());
    raw({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

void ValueWriter::duration(const ModelDuration& d)
{
    unsignedValue(d.seconds);
    unsignedValue(d.nanoseconds);
}

void ValueWriter::optionalF32(const std::optional<float>& v)
{
    // An absent value takes one byte and a present one five, so everything after it moves.
    byte(v ? 1 : 0);
    if (v)
        f32(*v);
}

ModelConfig ModelSpec::identityConfig()
{
    // Fields not set here keep ModelConfig's own defaults. The samples start from this
    // configuration, and some of them patch fixed byte positions that depend on it.
    ModelConfig c;
    c.sample_rate = 48000;
    c.fft_size = 960;
    c.hop_size = 480;
    c.delay_hops = 1;
    return c;
}

std::vector<std::uint8_t> encodeDefinition(const ModelSpec& modelSpec, bool longIntegers)
{
    using Form = ValueWriter::Form;
    // Only the integer forms change with longIntegers; flags, optional tags and floats have a
    // single encoding.
    const Form u32Form = longIntegers ? Form::U32 : Form::Shortest;
    const Form u64Form = longIntegers ? Form::U64 : Form::Shortest;
    ValueWriter w;
    // Spelled out instead of calling text(), which takes no form and would keep the length short
    // under longIntegers.
    w.unsignedValue(modelSpec.id.size(), u64Form);
    w.raw({reinterpret_cast<const std::uint8_t*>(modelSpec.id.data()), modelSpec.id.size()});
    w.unsignedValue(modelSpec.bump_arena_size, u64Form);
    w.unsignedValue(modelSpec.stack_arena_size, u64Form);
    w.unsignedValue(modelSpec.heap_arena_size, u64Form);
    w.unsignedValue(modelSpec.network, u32Form);
    // The record goes in unchecked and without a length, so the configuration starts wherever
    // decoding the record ends. It has to match the network index written just before.
    w.raw(modelSpec.network_payload);
    const ModelConfig& c = modelSpec.config;
    w.boolean(c.flag);
    w.unsignedValue(c.sample_rate, u32Form);
    w.unsignedValue(c.fft_size, u64Form);
    w.unsignedValue(c.hop_size, u64Form);
    w.unsignedValue(c.delay_hops, u64Form);
    w.optionalF32(c.default_level);
    w.optionalF32(c.level_multiplier);
    w.optionalF32(c.default_sensitivity);
    w.byte(c.dynamic_oa_config ? 1 : 0);
    // Seconds are a u64 field and nanoseconds a u32 field, so their long forms differ: nine bytes
    // against five.
    auto duration = [&](const ModelDuration& d) {
        w.unsignedValue(d.seconds, u64Form);
        w.unsignedValue(d.nanoseconds, u32Form);
    };
    if (const auto& o = c.dynamic_oa_config) {
        duration(o->smoothing_time);
        duration(o->vad_min_speech_duration);
        duration(o->vad_hold_duration);
        w.f32(o->vad_threshold_low_clip);
        w.f32(o->vad_threshold_max);
        w.f32(o->max_dry_wet);
        w.f32(o->routing_vad_threshold);
        duration(o->routing_duration);
    }
    // No tag announces this field. When it is zero nothing is written and the definition ends with
    // the smart-mixer part, so a presence byte must not be added here without changing the format.
    if (c.synthesis_size != 0)
        w.unsignedValue(c.synthesis_size, u64Form);
    return w.take();
}

std::vector<std::uint8_t> writeContainer(std::span<const std::uint8_t> definition, const ContainerOptions& o)
{
    // Forging leaves both corrupt flags without effect, because they are applied only where the
    // checksums are computed directly.
    const bool forging = o.header_crc_value.has_value();
    std::vector<std::uint8_t> data = o.data;
    if (forging)
        data.resize(data.size() + 4); // steered last, to give body_crc its value

    // H, the padding and the varint widths depend on each other: lay the
    // file out until the header length stops changing.
    std::vector<std::uint8_t> header, body;
    std::size_t crcFieldAt = 0; // where body_crc's four free bytes sit when forging
    std::uint64_t H = 0;
    for (int round = 0; round < 16; ++round) {
        // The 6 stands for the two-byte header length and the four-byte definition length, so the
        // data region starts at a multiple of 64 in the file. With H = 20 and D = 40 the sum is
        // 66, which leaves 2 over and needs 62 bytes of padding, ending at 128. The outer modulo
        // turns a full 64 into none.
        const std::uint64_t padding =
            o.padding_length.value_or((64 - ((6 + H + definition.size()) % 64)) % 64);
        ValueWriter b;
        b.fixedU32(o.definition_length.value_or(std::uint32_t(definition.size())));
        b.raw(definition);
        for (std::uint64_t i = 0; i < padding; ++i)
            b.byte(o.padding_byte);
        b.raw(data);
        body = b.take();

        ValueWriter h;
        h.raw(o.magic);
        h.byte(o.marker);
        using Form = ValueWriter::Form;
        const Form u32Form = o.long_header_integers ? Form::U32 : Form::Shortest;
        h.unsignedValue(o.version, u32Form);
        // The padding counts towards the body length, so a new header size can change the padding,
        // the width of this integer and with it the header size again. That is the cycle the loop
        // settles.
        h.unsignedValue(o.body_length.value_or(body.size()), o.long_header_integers ? Form::U64 : Form::Shortest);
        std::uint32_t headerCrc;
        if (forging) {
            // The field is pinned to its five-byte form because its value is known only after the
            // loop; a width that depended on the value would undo the layout.
            h.byte(252);
            crcFieldAt = h.bytes().size();
            h.fixedU32(0);
            headerCrc = *o.header_crc_value;
        } else {
            // Flipping the top bit guarantees a wrong value. The header checksum below is computed
            // over the flipped field, so a corrupt body_crc still leaves the header's own check
            // correct.
            h.unsignedValue(crcOf(body) ^ (o.corrupt_body_crc ? 0x80000000u : 0u), u32Form);
            headerCrc = crcOf(h.bytes()) ^ (o.corrupt_header_crc ? 0x80000000u : 0u);
        }
        h.unsignedValue(headerCrc, o.header_crc_form);
        h.raw(o.header_tail);
        header = h.take();
        // The padding in this round was computed from H, so it fits only if the header came out
        // with that same size.
        if (header.size() == H)
            break;
        H = header.size();
    }
    // The length is stored in two bytes, and a longer header would be cut silently by the cast
    // below.
    if (H > 0xFFFF)
        throw std::length_error("model header longer than 65535 bytes");

    // The header has to be solved first. body_crc is the last field that header_crc covers, so its
    // four bytes can be chosen to reach the requested value; read as a little-endian number they
    // are then the checksum the body must have.
    if (forging) {
        const auto crcBytes = forgeCrc({header.data(), crcFieldAt}, *o.header_crc_value);
        std::memcpy(header.data() + crcFieldAt, crcBytes.data(), 4);
        std::uint32_t bodyCrc = 0;
        for (int i = 0; i < 4; ++i)
            bodyCrc |= std::uint32_t(crcBytes[i]) << (8 * i);
        // The four spare bytes at the end of the data give the body that checksum. The header
        // holds nothing else that depends on their content, so it stays correct, and the sizes do
        // not change.
        const auto tail = forgeCrc({body.data(), body.size() - 4}, bodyCrc);
        std::memcpy(body.data() + body.size() - 4, tail.data(), 4);
    }

    ValueWriter file;
    file.fixedU16(std::uint16_t(H));
    file.raw(header);
    file.raw(body);
    return file.take();
}

std::vector<std::uint8_t> writeModel(const ModelSpec& modelSpec, const ContainerOptions& options)
{
    const auto definition = encodeDefinition(modelSpec);
    return writeContainer(definition, options);
}

namespace {

using SampleFn = std::function<std::vector<std::uint8_t>()>;

std::vector<std::uint8_t> withConfig(const std::function<void(ModelConfig&)>& edit)
{
    ModelSpec modelSpec;
    edit(modelSpec.config);
    return writeModel(modelSpec);
}

std::vector<std::uint8_t> withOptions(const std::function<void(ContainerOptions&)>& edit)
{
    ContainerOptions o;
    edit(o);
    return writeModel(ModelSpec{}, o);
}

// A valid identity model whose definition ends with these raw bytes in
// place of the configuration's last value (the smart-mixer tag).
std::vector<std::uint8_t> withDefinitionTail(std::span<const std::uint8_t> tail)
{
    // Dropping one byte removes exactly the tag only while the default configuration has no smart
    // mixer and a zero synthesis_size.
    auto definition = encodeDefinition(ModelSpec{});
    definition.pop_back();
    definition.insert(definition.end(), tail.begin(), tail.end());
    return writeContainer(definition);
}

DynamicOaConfig smartMixer()
{
    DynamicOaConfig m;
    // Durations are seconds and nanoseconds, so this is 100 ms, followed by 50 ms, 300 ms and one
    // second.
    m.smoothing_time = {0, 100'000'000};
    m.vad_min_speech_duration = {0, 50'000'000};
    m.vad_hold_duration = {0, 300'000'000};
    m.vad_threshold_low_clip = 0.25f;
    m.vad_threshold_max = 0.8f;
    m.max_dry_wet = 0.3f;
    m.routing_vad_threshold = 0.65f;
    m.routing_duration = {1, 0};
    return m;
}

// Parameter records with every value 0, every optional absent and every
// tensor reference eleven zero bytes.
std::vector<std::uint8_t> zeroDeepFilterNet()
{
    // An empty region is enough: writeTensor handles tensors without data before it looks at the
    // region's base.
    const DataRegion region(0);
    return encodeDeepFilterNetParams(tessel::DeepFilterNetParams{}, region);
}

std::vector<std::uint8_t> zeroFastEnhancer()
{
    const DataRegion region(0);
    return encodeFastEnhancerParams(tessel::FastEnhancerParams{}, region);
}

std::vector<std::uint8_t> withNetwork(std::uint32_t index, std::vector<std::uint8_t> payload,
                                      std::vector<std::uint8_t> data = {})
{
    ModelSpec modelSpec;
    modelSpec.network = index;
    modelSpec.network_payload = std::move(payload);
    ContainerOptions options;
    options.data = std::move(data);
    return writeModel(modelSpec, options);
}

std::vector<std::uint8_t> patched(std::vector<std::uint8_t> payload, std::size_t at, std::uint8_t value)
{
    // at() throws when the offset lies beyond the record, so a shortened record cannot be patched
    // out of bounds.
    payload.at(at) = value;
    return payload;
}

// Offsets in the all-zero DeepFilterNet record: the configuration values
// come first (22 bytes), then the forward filterbank's reference.
constexpr std::size_t kDfnSeparable = 12;
constexpr std::size_t kDfnUpsampleConv = 13;
// In an all-zero record each integer is one byte, so an offset equals the number of fields before
// it: twelve sizes, separable, upsample_conv and five more put this one at 19. A field added to
// the encoder ahead of it shifts these constants.
constexpr std::size_t kDfnMaskActivation = 19;
constexpr std::size_t kDfnVadTag = 21;
constexpr std::size_t kDfnFilterbank = 22;
// First rnn_block_params tag in the all-zero FastEnhancer record.
constexpr std::size_t kFeFirstRnnBlockTag = 92;

// The all-zero DeepFilterNet record whose forward filterbank is the given
// eleven reference fields, over a data region of 16 floats (64 bytes).
std::vector<std::uint8_t> withFilterbank(std::initializer_list<std::uint64_t> fields)
{
    // The fields are the start and end byte, the dimension count, four shape slots and four
    // strides, the strides counted in floats. They are not checked here, so a sample can describe
    // a tensor that does not fit.
    auto zero = zeroDeepFilterNet();
    ValueWriter ref;
    for (auto f : fields)
        ref.unsignedValue(f);
    // Splices instead of overwriting, because a field above 250 takes more than the one zero byte
    // it replaces.
    std::vector<std::uint8_t> payload(zero.begin(), zero.begin() + kDfnFilterbank);
    payload.insert(payload.end(), ref.bytes().begin(), ref.bytes().end());
    payload.insert(payload.end(), zero.begin() + kDfnFilterbank + 11, zero.end());
    std::vector<std::uint8_t> data(64);
    for (std::size_t i = 0; i < data.size(); i += 4)
        data[i + 3] = 0x3F; // 0.5f
    return withNetwork(1, std::move(payload), std::move(data));
}

const std::vector<std::pair<std::string, SampleFn>>& samples()
{
    // The entries are functions, so listing names builds no file. The table is made on the first
    // call and its order is the order of sampleNames.
    static const std::vector<std::pair<std::string, SampleFn>> table = {
        {"valid", [] { return writeModel(ModelSpec{}); }},
        {"valid-smart-mixer", [] { return withConfig([](ModelConfig& c) {
             c.default_level = 0.8f;
             c.level_multiplier = 1.0f;
             c.default_sensitivity = 6.5f;
             c.dynamic_oa_config = smartMixer();
         }); }},
        {"valid-header-tail", [] { return withOptions([](ContainerOptions& o) { o.header_tail = {1, 2, 3}; }); }},
        {"valid-data-region", [] { return withOptions([](ContainerOptions& o) { o.data.assign(256, 0x3F); }); }},
        {"empty", [] { return std::vector<std::uint8_t>{}; }},
        {"bad-magic", [] { return withOptions([](ContainerOptions& o) { o.magic[3] = 0x72; }); }},
        {"bad-marker", [] { return withOptions([](ContainerOptions& o) { o.marker = 0xC6; }); }},
        {"version-2", [] { return withOptions([](ContainerOptions& o) { o.version = 2; }); }},
        {"version-4-bad-header-crc", [] { return withOptions([](ContainerOptions& o) {
             o.version = 4;
             o.corrupt_header_crc = true;
         }); }},
        {"bad-header-crc", [] { return withOptions([](ContainerOptions& o) { o.corrupt_header_crc = true; }); }},
        {"long-header-crc", [] { return withOptions([](ContainerOptions& o) {
             // 250 is the largest value that fits one byte, and the U16 form writes it as 251, FA,
             // 00. Forging makes the checksum really equal 250, so only its encoding is unusual.
             o.header_crc_value = 250;
             o.header_crc_form = ValueWriter::Form::U16;
         }); }},
        {"bad-body-crc", [] { return withOptions([](ContainerOptions& o) { o.corrupt_body_crc = true; }); }},
        {"length-short", [] {
             // Cutting the finished file leaves the header's body_length as it was, one more than
             // the bytes that follow.
             auto f = writeModel(ModelSpec{});
             f.pop_back();
             return f;
         }},
        {"length-long", [] {
             auto f = writeModel(ModelSpec{});
             f.push_back(0);
             return f;
         }},
        {"short-padding", [] { return withOptions([](ContainerOptions& o) { o.padding_length = 3; }); }},
        {"definition-too-long", [] { return withOptions([](ContainerOptions& o) { o.definition_length = 1000; }); }},
        {"trailing-definition", [] {
             // The extra byte goes in before wrapping, so definition_length and both checksums
             // include it and only the definition's own contents end too early.
             auto definition = encodeDefinition(ModelSpec{});
             definition.push_back(0);
             return writeContainer(definition);
         }},
        {"bad-network", [] {
             ModelSpec modelSpec;
             modelSpec.network = 3;
             return writeModel(modelSpec);
         }},
        {"bad-bool", [] {
             auto definition = encodeDefinition(ModelSpec{});
             // The flag follows id, three arena sizes and the network index.
             definition[1 + ModelSpec{}.id.size() + 3 + 1] = 2;
             return writeContainer(definition);
         }},
        {"bad-optional", [] {
             const std::uint8_t tail[] = {2};
             return withDefinitionTail(tail);
         }},
        {"bad-utf8", [] {
             ModelSpec modelSpec;
             modelSpec.id = "model\xff";
             return writeModel(modelSpec);
         }},
        {"nul-in-id", [] {
             ModelSpec modelSpec;
             // The explicit length keeps the NUL and the x after it; without it the string would
             // stop at "model".
             modelSpec.id = std::string("model\0x", 7);
             return writeModel(modelSpec);
         }},
        {"duration-overflow", [] {
             return withConfig([](ModelConfig& c) {
                 auto m = smartMixer();
                 // Carrying the extra second out of 1.5e9 nanoseconds pushes the seconds past 64
                 // bits. The nanoseconds themselves still fit their u32 field.
                 m.routing_duration = {UINT64_MAX, 1'500'000'000};
                 c.dynamic_oa_config = m;
             });
         }},
        {"zero-sample-rate", [] { return withConfig([](ModelConfig& c) { c.sample_rate = 0; }); }},
        {"zero-hop", [] { return withConfig([](ModelConfig& c) { c.hop_size = 0; }); }},
        {"hop-over-fft", [] { return withConfig([](ModelConfig& c) { c.hop_size = c.fft_size + 1; }); }},
        {"huge-fft", [] { return withConfig([](ModelConfig& c) {
             // The hop stays below the transform size, so hop-over-fft's condition does not apply
             // and the sizes alone are at fault.
             c.fft_size = UINT64_MAX;
             c.hop_size = UINT64_MAX / 2;
         }); }},
        {"huge-delay", [] { return withConfig([](ModelConfig& c) { c.delay_hops = UINT64_MAX / 100; }); }},
        {"valid-deepfilternet-zero", [] { return withNetwork(1, zeroDeepFilterNet()); }},
        {"valid-fastenhancer-zero", [] { return withNetwork(2, zeroFastEnhancer()); }},
        {"params-activation-5", [] { return withNetwork(1, patched(zeroDeepFilterNet(), kDfnMaskActivation, 5)); }},
        {"params-upsample-2", [] { return withNetwork(1, patched(zeroDeepFilterNet(), kDfnUpsampleConv, 2)); }},
        {"valid-params-upsample-transposed", [] {
             return withNetwork(1, patched(zeroDeepFilterNet(), kDfnUpsampleConv, 1));
         }},
        {"params-separable-2", [] { return withNetwork(1, patched(zeroDeepFilterNet(), kDfnSeparable, 2)); }},
        {"params-vad-tag-2", [] { return withNetwork(1, patched(zeroDeepFilterNet(), kDfnVadTag, 2)); }},
        {"params-rnn-block-tag-2", [] {
             return withNetwork(2, patched(zeroFastEnhancer(), kFeFirstRnnBlockTag, 2));
         }},
        {"params-truncated-filterbank", [] {
             ModelSpec modelSpec;
             modelSpec.network = 1;
             modelSpec.network_payload = zeroDeepFilterNet();
             auto definition = encodeDefinition(modelSpec);
             // id, three arena sizes and the network index come first; end the
             // section five bytes before the inverse filterbank's reference ends.
             const std::size_t payloadEnd = 1 + modelSpec.id.size() + 3 + 1 + modelSpec.network_payload.size();
             // Six of the last reference's eleven bytes remain, and the configuration after the
             // record is cut away too.
             definition.resize(payloadEnd - 5);
             return writeContainer(definition);
         }},
        {"valid-params-tensor", [] { return withFilterbank({0, 64, 2, 1, 1, 4, 4, 16, 16, 4, 1}); }},
        {"valid-params-tensor-empty-at-end", [] { return withFilterbank({64, 64, 1, 1, 1, 1, 0, 0, 0, 0, 1}); }},
        {"params-tensor-outside-data", [] { return withFilterbank({0, 68, 1, 1, 1, 1, 17, 17, 17, 17, 1}); }},
        {"params-tensor-odd-length", [] { return withFilterbank({0, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1}); }},
        {"params-tensor-misaligned", [] { return withFilterbank({2, 6, 1, 1, 1, 1, 1, 1, 1, 1, 1}); }},
        {"params-tensor-shape-outside", [] { return withFilterbank({0, 64, 2, 1, 1, 4, 5, 20, 20, 5, 1}); }},
        {"params-tensor-stride-overflow", [] {
             // The last element has index 2^63 + 1. Its byte offset, four times that, wraps to 4
             // in 64 bits and would seem to lie inside the 64-byte region.
             return withFilterbank({0, 64, 2, 1, 1, 2, 2, 1, 1, std::uint64_t(1) << 63, 1});
         }},
        {"params-tensor-ndim-5", [] { return withFilterbank({0, 64, 5, 1, 1, 4, 4, 16, 16, 4, 1}); }},
        {"wrapping-arenas", [] {
             ModelSpec modelSpec;
             // Added to the 64 below, this wraps round to 53, so a plain 64-bit sum of the arenas
             // looks small.
             modelSpec.bump_arena_size = UINT64_MAX - 10;
             modelSpec.heap_arena_size = 64;
             return writeModel(modelSpec);
         }},
    };
    return table;
}

} // namespace

std::vector<std::string> sampleNames()
{
    std::vector<std::string> names;
    for (const auto& [name, fn] : samples())
        names.push_back(name);
    return names;
}

std::optional<std::vector<std::uint8_t>> writeSample(std::string_view name)
{
    // Names are compared in table order and only the matching sample is built.
    for (const auto& [n, fn] : samples())
        if (n == name)
            return fn();
    return std::nullopt;
}

AlignedBuffer::AlignedBuffer(std::span<const std::uint8_t> bytes, std::size_t offset)
    : storage_(bytes.size() + offset + 64), size_(bytes.size())
{
    // Up to 63 bytes are skipped to reach the boundary, which the 64 spare bytes in storage_
    // cover. An address 16 past a boundary skips 48, and an offset of 4 makes start_ 52. The
    // position is tied to this allocation: moving the vector keeps it, while a copy would land at
    // another address.
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    start_ = (64 - address % 64) % 64 + offset;
    if (!bytes.empty())
        std::memcpy(storage_.data() + start_, bytes.data(), bytes.size());
}

} // namespace hcx::modelwriter
