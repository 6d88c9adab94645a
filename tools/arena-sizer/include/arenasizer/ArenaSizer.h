#pragma once

// Measures the arena sizes a model's network needs, so that model files
// declare exactly what one frame uses: the BumpArena bytes of the recurrent
// states, the StackArena and HeapArena high-water marks. Every frame repeats
// the same allocation sequence, so one measured frame (plus a second one that
// runs with the states in place) covers them all.

#include "hcxmodel/ModelDefinition.h"

#include <cstdint>
#include <span>
#include <vector>

namespace hcx::arenasizer {

struct ArenaSizes {
    std::uint64_t bump = 0;
    std::uint64_t stack = 0;
    std::uint64_t heap = 0;

    bool operator==(const ArenaSizes&) const = default;
};

// Builds the definition's network, runs two frames in ample arenas and
// reports what they used, then runs two frames again in arenas of exactly
// those sizes to confirm them. The identity network needs nothing.
// Throws tessel::Error when the network cannot be built or run.
ArenaSizes measure(const ModelDefinition& definition);

// Runs two frames of the definition's network in arenas of the given sizes;
// throws tessel::Error when they do not suffice.
void verify(const ModelDefinition& definition, const ArenaSizes& sizes);

// A copy of a valid model file (as decoded by ModelFile::decode) whose
// definition declares `sizes`; everything else, the data region included,
// stays as it was. Throws std::invalid_argument for a file that does not
// decode.
std::vector<std::uint8_t> withArenaSizes(std::span<const std::uint8_t> file, const ArenaSizes& sizes);

} // namespace hcx::arenasizer
