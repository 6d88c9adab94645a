#pragma once

#include "platform/system/CaptureAuthorization.h"

#include <functional>
#include <optional>
#include <thread>

namespace platform::testing {

// Microphone permission a test scripts. A request while notDetermined waits
// until the test answers it (answer(), which runs the completion on a thread
// of its own, as the system may); any other status answers at once.
class ScriptedCaptureAuthorization final : public CaptureAuthorization {
public:
    AVAuthorizationStatus authorizationStatus() const override { return status; }
    void requestAccess(std::function<void(bool granted)> completion) override
    {
        ++requests;
        if (status == AVAuthorizationStatus::notDetermined) {
            pending_ = std::move(completion);
            return;
        }
        bool granted = status == AVAuthorizationStatus::authorized;
        std::thread([&] { completion(granted); }).join();
    }

    bool hasPendingRequest() const { return pending_.has_value(); }
    // The user answers the prompt.
    void answer(bool granted)
    {
        status = granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
        auto completion = std::move(*pending_);
        pending_.reset();
        std::thread([&] { completion(granted); }).join();
    }

    AVAuthorizationStatus status = AVAuthorizationStatus::authorized;
    int requests = 0;

private:
    std::optional<std::function<void(bool)>> pending_;
};

} // namespace platform::testing
