#pragma once

#include "hcx/runner/NetworkRunner.h"

#include <memory>

namespace hcx {

// Builds the DeepFilterNet or FastEnhancer network a model names, over the
// model's borrowed weights, for the model's transform size. Returns nullptr
// for the identity network. Throws tessel::Error when the parameters cannot
// run (missing records, unsupported kinds, sizes that do not fit together or
// do not match the model's transform).
std::unique_ptr<Network> build_enhancement_network(const ModelDefinition& definition);

} // namespace hcx
