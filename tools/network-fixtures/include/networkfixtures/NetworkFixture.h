#pragma once

// Model files for the whole-network reference cases that
// tools/reference/generate_network_cases.py writes: the case's configuration
// and weights go through the model writer into a DeepFilterNet or
// FastEnhancer model at 48 kHz (960-point transform, 480-sample hop) whose
// arenas are measured to their exact sizes.

#include "ReferenceCases.h"

#include "modelwriter/NetworkParamsWriter.h"
#include "tessel/Params.h"

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace hcx::networkfixtures {

// One case of generate_network_cases.py.
struct NetworkCase {
    std::string kind; // "deep_filter_net" or "fast_enhancer"
    std::string name;
};

// Test names and failure messages show "<kind>.<name>".
inline void PrintTo(const NetworkCase& c, std::ostream* os)
{
    *os << c.kind << "." << c.name;
}

// Every case the generator writes (tests are listed before the cases are
// generated, so the names live here too): a DeepFilterNet of about two
// million parameters with a voice-activity decoder, a small separable one
// without, and FastEnhancers in a small, a large and a one-frame size.
const std::vector<NetworkCase>& networkCases();

// The directory the cases were generated into: $TESSEL_NETWORK_DIR.
std::string caseDirectory();
tessel::testing::ReferenceCase loadCase(const NetworkCase& c);

// kind: "deep_filter_net" or "fast_enhancer" (the case's kind). Throws
// std::invalid_argument for another kind and tessel::Error when the network
// cannot run.
// The case's parameter records, their tensors laid into `region` (which must
// hold c.float_count() + 16 * c.array_count() floats and outlive them).
tessel::DeepFilterNetParams deepFilterNetParams(const tessel::testing::ReferenceCase& c,
                                                modelwriter::DataRegion& region);
tessel::FastEnhancerParams fastEnhancerParams(const tessel::testing::ReferenceCase& c,
                                              modelwriter::DataRegion& region);

std::vector<std::uint8_t> modelFromCase(const tessel::testing::ReferenceCase& c, const std::string& kind,
                                        const std::string& id);
// The same with the model's own configuration (rate, transform, hop, delay
// in hops) instead of the 48 kHz one.
std::vector<std::uint8_t> modelFromCase(const tessel::testing::ReferenceCase& c, const std::string& kind,
                                        const std::string& id, const ModelConfig& config);

} // namespace hcx::networkfixtures
