#pragma once

#include <stdexcept>
#include <string>

namespace tessel {

// A breach of the engine's invariants: an arena region too small for the
// network, a malformed layer parameter record, or an operation given tensors
// whose shapes do not fit. Thrown before anything is written out of bounds.
// The model runner exercises one full frame when a processor is created, so a
// model whose arena sizes or weights do not fit fails there, never later on
// the audio thread (every frame repeats the same allocation sequence).
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Throws Error(message) when the condition does not hold.
inline void require(bool condition, const char* message)
{
    if (!condition) {
        throw Error(message);
    }
}

} // namespace tessel
