/*
 * Turns a typed audio engine failure into an exception whose message is built once, at
 * construction, from the case and its details.
 */
#include "hushcaster/engine/AudioEngineError.h"

#include "Overloaded.h"

namespace hushcaster {

// The base class is initialised before value_, so the description reads the case before it is
// moved from.
AudioEngineError::AudioEngineError(Case value)
    : std::runtime_error(errorDescription(value))
    , value_(std::move(value))
{
}

std::string AudioEngineError::errorDescription(const Case& value)
{
    // Every lambda must return the same type, hence the std::string around bare literals.
    return std::visit(Overloaded{
                          [](const invalidInputFormat& e) { return e.message; },
                          [](const audioUnitUnavailable& e) { return "Audio unit is unavailable while trying to " + e.step; },
                          [](const deviceAssignmentFailed& e) {
                              // Step "start" with status -50 gives "Could not start (OSStatus
                              // -50)".
                              return "Could not " + e.step + " (OSStatus " + std::to_string(e.status) + ")";
                          },
                          [](const outputDeviceNotFound& e) { return "Output device \u2018" + e.uid + "\u2019 was not found."; },
                          [](const outputAudioUnitUnavailable&) { return std::string("Output audio unit not available"); },
                          [](const microphonePermissionDenied&) { return std::string("Microphone permission was denied"); },
                      },
        value);
}

} // namespace hushcaster
