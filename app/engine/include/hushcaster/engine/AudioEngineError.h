#pragma once

#include "platform/audio/CoreAudioTypes.h"

#include <stdexcept>
#include <string>
#include <variant>

namespace hushcaster {

// The error of the audio engine and of the controller's engine set-up.
// what() is the localized description.
class AudioEngineError : public std::runtime_error {
public:
    struct invalidInputFormat { std::string message; };
    struct audioUnitUnavailable { std::string step; };
    struct deviceAssignmentFailed { platform::OSStatus status; std::string step; };
    struct outputDeviceNotFound { std::string uid; };
    struct outputAudioUnitUnavailable { };
    struct microphonePermissionDenied { };
    using Case = std::variant<invalidInputFormat, audioUnitUnavailable, deviceAssignmentFailed, outputDeviceNotFound,
        outputAudioUnitUnavailable, microphonePermissionDenied>;

    explicit AudioEngineError(Case value);
    const Case& value() const { return value_; }
    static std::string errorDescription(const Case& value);

private:
    Case value_;
};

} // namespace hushcaster
