#pragma once

// Measures the arena sizes a model's network needs, so that model files
// declare exactly what one frame uses: the BumpArena bytes of the recurrent
// states, the StackArena and HeapArena high-water marks. Frames are run
// through the model runner, the same stepping path a processor uses; every
// frame repeats the same allocation sequence, so one measured frame (plus a
// second one that runs with the states in place) covers them all.

#include "hcx/runner/NetworkRunner.h"
#include "hcxmodel/LoadedModel.h"

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace hcx::arenasizer {

using ArenaSizes = hcx::ArenaSizes;

// Runs two frames of the model's network in ample arenas under every kernel
// variant this processor runs (KernelVariant.h) and reports the largest of
// what they used, region by region, then confirms that arenas of exactly
// those sizes suffice under each: a model sized here runs on a processor
// with fewer variants. The identity network needs nothing. Throws
// tessel::Error when the network cannot be built or run, or needs more than
// a loadable model may declare. It forces each variant in turn and puts
// back the one it found: call it where no network runs on another thread.
ArenaSizes measure(std::shared_ptr<const LoadedModel> model);

// Runs two frames of the model's network in arenas of the given sizes under
// every kernel variant this processor runs (forced as above); throws
// tessel::Error when they do not suffice under one of them.
void verify(std::shared_ptr<const LoadedModel> model, const ArenaSizes& sizes);

// A copy of a valid model file (as decoded by ModelFile::decode) whose
// definition declares `sizes`; everything else, the data region included,
// stays as it was. Throws std::invalid_argument for a file that does not
// decode.
std::vector<std::uint8_t> withArenaSizes(std::span<const std::uint8_t> file, const ArenaSizes& sizes);

} // namespace hcx::arenasizer
