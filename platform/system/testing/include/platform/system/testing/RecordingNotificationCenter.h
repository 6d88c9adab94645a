#pragma once

#include "platform/system/UserNotificationCenter.h"

#include <string>
#include <thread>
#include <vector>

namespace platform::testing {

// A notification centre a test scripts: the authorization status, the user's
// answer to the permission prompt and the result of add(). It records what it
// was asked, and runs each completion on a thread of its own (joined before
// the call returns), as the system may.
class RecordingNotificationCenter final : public UserNotificationCenter {
public:
    void getNotificationSettings(std::function<void(UNAuthorizationStatus)> completion) override
    {
        calls.push_back("settings");
        onOtherThread([&] { completion(status); });
    }
    void requestAuthorization(UNAuthorizationOptions options,
        std::function<void(bool granted, Error error)> completion) override
    {
        calls.push_back(std::string("requestAuthorization") + (options.alert ? " alert" : "") + (options.sound ? " sound" : ""));
        if (!authorizationError && grantOnRequest)
            status = UNAuthorizationStatus::authorized;
        else if (!authorizationError)
            status = UNAuthorizationStatus::denied;
        onOtherThread([&] { completion(grantOnRequest && !authorizationError, authorizationError); });
    }
    void add(UNNotificationRequest request, std::function<void(Error error)> completion) override
    {
        calls.push_back("add");
        requests.push_back(request);
        onOtherThread([&] { completion(addError); });
    }

    UNAuthorizationStatus status = UNAuthorizationStatus::authorized;
    bool grantOnRequest = true;
    Error authorizationError;
    Error addError;
    std::vector<std::string> calls;
    std::vector<UNNotificationRequest> requests;

private:
    template <class F>
    static void onOtherThread(F f)
    {
        std::thread(f).join();
    }
};

} // namespace platform::testing
