#pragma once

#include "platform/system/CaptureAuthorization.h"

#include <functional>
#include <optional>
#include <thread>
#include <vector>

namespace platform::testing {

// Microphone permission a test scripts. A request while notDetermined waits
// until the test answers it (answer(), which runs the completions of every
// waiting request on a thread of its own, as the system may); any other
// status answers at once.
class ScriptedCaptureAuthorization final : public CaptureAuthorization {
public:
    AVAuthorizationStatus authorizationStatus() const override { return status; }
    void requestAccess(std::function<void(bool granted)> completion) override
    {
        ++requests;
        if (status == AVAuthorizationStatus::notDetermined) {
            pending_.push_back(std::move(completion));
            return;
        }
        bool granted = status == AVAuthorizationStatus::authorized;
        std::thread([&] { completion(granted); }).join();
    }

    bool hasPendingRequest() const { return !pending_.empty(); }
    // The user answers the prompt: every waiting request hears it.
    void answer(bool granted)
    {
        status = granted ? AVAuthorizationStatus::authorized : AVAuthorizationStatus::denied;
        auto completions = std::move(pending_);
        pending_.clear();
        for (auto& completion : completions)
            std::thread([&] { completion(granted); }).join();
    }

    AVAuthorizationStatus status = AVAuthorizationStatus::authorized;
    int requests = 0;

private:
    std::vector<std::function<void(bool)>> pending_;
};

} // namespace platform::testing
