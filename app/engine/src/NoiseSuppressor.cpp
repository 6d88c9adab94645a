/*
 * Gives suppressor failures a readable message while keeping the typed case, and provides a
 * suppressor that leaves the audio as it is.
 */
#include "hushcaster/engine/NoiseSuppressor.h"

#include "Overloaded.h"

namespace hushcaster {

// The base class is initialised before value_, so the message is built before value is moved from.
NoiseSuppressorError::NoiseSuppressorError(Case value)
    : std::runtime_error(errorDescription(value))
    , value_(std::move(value))
{
}

std::string NoiseSuppressorError::errorDescription(const Case& value)
{
    auto code = [](std::int32_t c) { return " (code " + std::to_string(c) + ")"; };
    // std::visit needs a lambda for each alternative, so a new error case without one does not
    // compile. A processFailed with code -3 reads "Audio processing failed (code -3)".
    return std::visit(Overloaded{
                          [&](const modelLoadFailed& e) { return "Failed to load model at " + e.path + code(e.code); },
                          [&](const processorCreateFailed& e) { return "Processor creation failed" + code(e.code); },
                          [&](const initFailed& e) { return "Processor initialization failed" + code(e.code); },
                          [&](const contextCreateFailed& e) { return "Processor context creation failed" + code(e.code); },
                          [&](const processFailed& e) { return "Audio processing failed" + code(e.code); },
                          [](const channelMismatch& e) {
                              return "Channel count mismatch: expected " + std::to_string(e.expected) + ", got "
                                  + std::to_string(e.got);
                          },
                      },
        value);
}

PassthroughSuppressor::PassthroughSuppressor(int channelCount)
    : channelCount_(channelCount)
{
}

// Leaves the samples untouched; a wrong plane count is still reported, as in NeuralSuppressor.
std::int32_t PassthroughSuppressor::process(float* const*, int planeCount, int)
{
    return planeCount == channelCount_ ? 0 : kChannelCountMismatch;
}

} // namespace hushcaster
