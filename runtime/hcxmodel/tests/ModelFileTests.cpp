/*
 * Tests the container around a model definition: header, checksums, lengths, padding and the order
 * in which a decode checks them. Files come from modelwriter, with ContainerOptions injecting
 * faults, or from literal bytes. One hand-made file pins the format independently of the writer,
 * so that writer and decoder can't agree on the same mistake. In the tests H is the header length
 * stored in the first two bytes; the definition starts after 6 + H bytes, from 2 for that length
 * and 4 for the definition's own length.
 */
#include "hcxmodel/ModelFile.h"
#include "hcxmodel/TensorDecodeContext.h"
#include "modelwriter/ModelWriter.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace hcx {
namespace {

using modelwriter::AlignedBuffer;
using modelwriter::ContainerOptions;
using modelwriter::ModelSpec;
using modelwriter::ValueWriter;
using Bytes = std::vector<std::uint8_t>;

// The buffer dies on return, so callers may look only at what the result holds itself, such as
// definition and length, and not at the file's bytes. offset shifts the start away from the
// aligned position.
Result<ModelFile, ModelError> decodeAt(const Bytes& bytes, std::size_t offset = 0)
{
    AlignedBuffer buffer(bytes, offset);
    return ModelFile::decode(buffer.data(), buffer.size());
}

ModelError decode_error(ValueDecodeError e)
{
    return ModelError::decode_error(e);
}

ModelError truncated(std::uint64_t missing)
{
    return decode_error(ValueDecodeError::truncated(missing));
}

Bytes validFile(const ContainerOptions& options = {})
{
    return modelwriter::writeModel(ModelSpec{}, options);
}

std::uint64_t headerLength(const Bytes& file)
{
    return file[0] | file[1] << 8;
}

// The identity model computed by hand from the format rules (and its CRCs
// with zlib): id "", arenas 0, 48 kHz, fft 960, hop 480, one hop of delay.
const Bytes kGoldenIdentity = [] {
    Bytes b = {0x11, 0x00, 0xA1, 0xC0, 0x05, 0x71, 0xC5, 0x03, 0x2D, 0xFC, 0xD4, 0x8C, 0x73, 0x7C, 0xFC,
               0xC8, 0x2D, 0x3E, 0x11, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFB,
               0x80, 0xBB, 0xFB, 0xC0, 0x03, 0xFB, 0xE0, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00};
    // The first two bytes give H = 17 and the definition has 0x14 = 20 bytes, so it ends at 6 + 17
    // + 20 = 43. The 21 zero bytes reach the next multiple of 64; the body length 0x2D = 45 is 4 +
    // 20 + 21.
    b.resize(64, 0x00);
    return b;
}();

TEST(ModelFile, DecodesTheHandComputedIdentityModelAndTheWriterReproducesIt)
{
    auto decoded = decodeAt(kGoldenIdentity);
    ASSERT_TRUE(decoded) << decoded.error();
    const ModelDefinition& d = decoded.value().definition;
    EXPECT_EQ(d.id, "");
    EXPECT_EQ(d.bump_arena_size + d.stack_arena_size + d.heap_arena_size, 0u);
    EXPECT_EQ(d.network.kind, ModelNetwork::Kind::Identity);
    EXPECT_EQ(d.config, ModelSpec::identityConfig());
    EXPECT_EQ(decoded.value().length, 64u);

    ModelSpec modelSpec;
    // The default id is not empty, unlike the one in the hand-made bytes.
    modelSpec.id = "";
    EXPECT_EQ(modelwriter::writeModel(modelSpec), kGoldenIdentity);
}

struct OrderCase {
    std::string name;
    std::function<Bytes()> file;
    ModelError expected;
    std::size_t offset = 0;
};

// Each broken file holds several faults at once where that matters: the
// error must be the one of the earliest check.
std::vector<OrderCase> orderCases()
{
    // Used for edits and for the expected sizes; the lambdas capture it by value because they run
    // after this function returns.
    const Bytes good = validFile();
    const std::uint64_t H = headerLength(good);
    std::vector<OrderCase> cases;
    auto add = [&](std::string name, std::function<Bytes()> file, ModelError expected, std::size_t offset = 0) {
        cases.push_back({std::move(name), std::move(file), std::move(expected), offset});
    };

    add("misaligned valid file", [=] { return good; }, ModelError::misaligned(64), 32);
    add("misaligned empty buffer", [] { return Bytes{}; }, ModelError::misaligned(64), 1);
    add("empty", [] { return Bytes{}; }, truncated(2));
    add("one byte", [] { return Bytes{0x11}; }, truncated(1));
    add("header longer than buffer", [] { return Bytes{100, 0, 0xA1, 0xC0}; }, truncated(98));
    // Magic and marker take five bytes, so a shorter header lacks 5 - h even though the buffer has
    // 40: the header's own length is the limit.
    for (std::uint8_t h = 0; h <= 4; ++h) {
        add("header length " + std::to_string(h), [h] {
            Bytes b(40, 0);
            b[0] = h;
            return b;
        }, truncated(5 - h));
    }
    add("header of magic and marker only", [] { return Bytes{5, 0, 0xA1, 0xC0, 0x05, 0x71, 0xC5, 0, 0, 0}; },
        truncated(1));
    // The wrong magic is noticed only after the header fields have been read, so the short header
    // is reported first. Its seven bytes end after the body length.
    add("bad magic with short header reports truncation", [] {
        return Bytes{7, 0, 0xA1, 0xC0, 0x05, 0x72, 0xC5, 0x03, 0x2D, 0, 0};
    }, truncated(1));
    add("bad magic", [] {
        ContainerOptions o;
        o.magic = {0xA1, 0xC0, 0x05, 0x72};
        o.version = 2;
        return validFile(o);
    }, ModelError::invalid_magic());
    add("bad marker", [] {
        ContainerOptions o;
        o.marker = 0xC4;
        return validFile(o);
    }, ModelError::invalid_magic());
    add("u64 marker in the 32-bit version", [=] {
        Bytes b = good;
        // Offset 7 is the version: 2 length bytes, 4 of magic and 1 marker come before it. Offset
        // 8 is the body length.
        b[7] = 253;
        return b;
    }, decode_error(ValueDecodeError::invalid_integer_marker(32, 253)));
    add("marker 254 in body_length", [=] {
        Bytes b = good;
        b[8] = 254;
        return b;
    }, decode_error(ValueDecodeError::invalid_integer_marker(64, 254)));
    // Both checksums are wrong too, yet the version must be reported.
    for (std::uint32_t version : {2u, 4u}) {
        add("version " + std::to_string(version) + " with bad header crc", [=] {
            ContainerOptions o;
            o.version = version;
            o.corrupt_header_crc = true;
            o.corrupt_body_crc = true;
            return validFile(o);
        }, ModelError::incompatible_version(3, version));
    }
    add("bad header crc before length", [] {
        ContainerOptions o;
        o.corrupt_header_crc = true;
        Bytes b = validFile(o);
        b.push_back(0);
        return b;
    }, ModelError::header_checksum_mismatch());
    add("header crc in a longer form", [] {
        ContainerOptions o;
        // 250 would fit in one byte. Here the longer form is a mismatch, unlike for the other
        // header integers.
        o.header_crc_value = 250;
        o.header_crc_form = ValueWriter::Form::U16;
        return validFile(o);
    }, ModelError::header_checksum_mismatch());
    add("one byte too long", [=] {
        Bytes b = good;
        b.push_back(0);
        return b;
    }, ModelError::length_mismatch(good.size(), good.size() + 1));
    add("one byte too short, bad body crc too", [=] {
        ContainerOptions o;
        o.corrupt_body_crc = true;
        Bytes b = validFile(o);
        b.pop_back();
        return b;
    }, ModelError::length_mismatch(good.size(), good.size() - 1));
    for (std::uint64_t body_length = 0; body_length <= 3; ++body_length) {
        add("body length " + std::to_string(body_length), [=] {
            ContainerOptions o;
            o.body_length = body_length;
            Bytes b = validFile(o);
            // The file is cut to the claimed length so that the length check passes and the
            // missing part of the 4-byte definition length is what fails.
            b.resize(2 + headerLength(b) + body_length);
            return b;
        }, truncated(4 - body_length));
    }
    add("definition longer than body, bad body crc too", [=] {
        ContainerOptions o;
        o.definition_length = 1000;
        o.corrupt_body_crc = true;
        // What the body can offer is the file without the 2 length bytes, H and the 4-byte
        // definition length; the rest of the 1000 is missing.
        return validFile(o);
    }, truncated(1000 - (good.size() - 2 - H - 4)));
    add("bad body crc before padding", [] {
        ContainerOptions o;
        o.corrupt_body_crc = true;
        o.padding_length = 0;
        return validFile(o);
    }, ModelError::body_checksum_mismatch());
    // Padding runs to the next multiple of 64, and the outer % 64 turns a full 64 into 0. If the
    // definition ends at byte 51, 13 bytes are needed and 3 present leave 10 missing.
    add("padding cut short", [=] {
        ContainerOptions o;
        o.padding_length = 3;
        return validFile(o);
    }, truncated((64 - (6 + H + modelwriter::encodeDefinition(ModelSpec{}).size()) % 64) % 64 - 3));
    add("definition cut inside its last value", [] {
        Bytes definition = modelwriter::encodeDefinition(ModelSpec{});
        definition.pop_back();
        // The container is built around the shortened definition, so its lengths and checksums
        // agree and only the value decoding can fail.
        return modelwriter::writeContainer(definition);
    }, truncated(1));
    add("bad network kind", [] { return *modelwriter::writeSample("bad-network"); },
        decode_error(ValueDecodeError::invalid_variant("ModelNetwork", 0, 2, 3)));
    add("trailing definition bytes", [] { return *modelwriter::writeSample("trailing-definition"); },
        decode_error(ValueDecodeError::invalid(ValueDecodeError::kTrailingBytes)));
    return cases;
}

TEST(ModelFile, ChecksRunInTheirFixedOrder)
{
    for (const OrderCase& c : orderCases()) {
        SCOPED_TRACE(c.name);
        auto decoded = decodeAt(c.file(), c.offset);
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error(), c.expected) << "got " << decoded.error() << ", expected " << c.expected;
    }
}

TEST(ModelFile, AcceptsLongerIntegerFormsEverywhereButTheHeaderCrc)
{
    ModelSpec modelSpec;
    modelSpec.bump_arena_size = 300;
    modelSpec.config.dynamic_oa_config = DynamicOaConfig{{1, 2}, {3, 4}, {5, 6}, 0.1f, 0.2f, 0.3f, 0.4f, {7, 8}};
    ContainerOptions o;
    o.long_header_integers = true;
    const Bytes longForms = modelwriter::writeContainer(modelwriter::encodeDefinition(modelSpec, true), o);
    const Bytes shortForms = modelwriter::writeModel(modelSpec);
    // Guards the test itself: without longer forms in the first file the comparison would prove
    // nothing.
    ASSERT_GT(longForms.size(), shortForms.size());

    auto a = decodeAt(longForms);
    auto b = decodeAt(shortForms);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(a.value().definition.config, b.value().definition.config);
    EXPECT_EQ(a.value().definition.bump_arena_size, 300u);
}

TEST(ModelFile, HeaderCrcCoversTheHeaderUpToItsShortestForm)
{
    // 250 is one byte, 251 and 65,535 three, 65,536 five.
    for (std::uint32_t value : {250u, 251u, 65535u, 65536u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(value);
        ContainerOptions o;
        o.header_crc_value = value;
        o.header_tail = {0xEE, 0xEE};
        Bytes file = validFile(o);
        auto decoded = decodeAt(file);
        ASSERT_TRUE(decoded) << decoded.error();

        // The bytes after the field are not covered.
        const std::uint64_t H = headerLength(file);
        // This is the last header byte, part of the two-byte tail after the checksum field.
        file[2 + H - 1] = 0x11;
        EXPECT_TRUE(decodeAt(file));
        // Any covered byte is: flip one inside body_crc.
        file[2 + 9] ^= 0x01;
        auto broken = decodeAt(file);
        ASSERT_FALSE(broken);
        EXPECT_EQ(broken.error(), ModelError::header_checksum_mismatch());
    }
}

TEST(ModelFile, DefinitionEndingOnA64ByteBoundaryNeedsNoPadding)
{
    // Grow the id until 6 + H + D is a multiple of 64, then add a data region.
    for (std::size_t idLength = 0; idLength < 64; ++idLength) {
        // Each id letter adds one byte to the definition, so trying 64 lengths in turn meets the
        // boundary as long as H stays the same.
        ModelSpec modelSpec;
        modelSpec.id.assign(idLength, 'm');
        const Bytes definition = modelwriter::encodeDefinition(modelSpec);
        ContainerOptions o;
        o.data.assign(8, 0x7F);
        const Bytes file = modelwriter::writeContainer(definition, o);
        const std::uint64_t H = headerLength(file);
        if ((6 + H + definition.size()) % 64 != 0)
            continue;
        // Only the 8 data bytes follow the definition, with no padding between.
        EXPECT_EQ(file.size(), 6 + H + definition.size() + 8);
        auto decoded = decodeAt(file);
        ASSERT_TRUE(decoded) << decoded.error();
        EXPECT_EQ(decoded.value().definition.id, modelSpec.id);
        return;
    }
    FAIL() << "no id length put the definition's end on a 64-byte boundary";
}

TEST(ModelFile, ADecodeAfterAFailedOneOnTheSameThreadSucceeds)
{
    EXPECT_FALSE(decodeAt(*modelwriter::writeSample("bad-network")));
    // A region left in the thread's slot would make the next Scope on this thread throw.
    EXPECT_FALSE(TensorDecodeContext::current());
    EXPECT_TRUE(decodeAt(validFile()));
    EXPECT_FALSE(TensorDecodeContext::current());
}

} // namespace
} // namespace hcx
