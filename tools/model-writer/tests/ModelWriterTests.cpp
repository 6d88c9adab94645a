#include "hcxmodel/ModelFile.h"
#include "modelwriter/ModelWriter.h"

#include <gtest/gtest.h>

#include <set>

namespace hcx::modelwriter {
namespace {

// The samples feed other modules' tables and the fuzzer's seed corpus: the
// valid ones must decode, every broken one must fail, and no two may be the
// same file.
TEST(ModelWriter, SamplesAreDistinctAndDecodeAsNamed)
{
    std::set<std::vector<std::uint8_t>> seen;
    for (const std::string& name : sampleNames()) {
        SCOPED_TRACE(name);
        const auto bytes = writeSample(name);
        ASSERT_TRUE(bytes);
        EXPECT_TRUE(seen.insert(*bytes).second) << "duplicate sample";
        AlignedBuffer buffer(*bytes);
        const auto decoded = ModelFile::decode(buffer.data(), buffer.size());
        const bool decodes = name.starts_with("valid") || name == "nul-in-id" || name == "zero-sample-rate" ||
                             name == "zero-hop" || name == "hop-over-fft" || name == "huge-fft" ||
                             name == "huge-delay" || name == "wrapping-arenas";
        EXPECT_EQ(bool(decoded), decodes) << (decoded ? "decoded" : "failed");
    }
    EXPECT_FALSE(writeSample("no-such-sample"));
}

} // namespace
} // namespace hcx::modelwriter
