#pragma once

#include "platform/servicemanagement/SMAppService.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace platform::testing {

// A login-item service whose answers a test scripts and whose calls it records
// ("register", "unregister", "status").
class RecordingAppService final : public SMAppService {
public:
    void registerService() override
    {
        calls.push_back("register");
        if (onRegister)
            onRegister();
        if (registerError)
            throw SMAppServiceError(*registerError);
        currentStatus = statusAfterRegister;
    }
    void unregisterService() override
    {
        calls.push_back("unregister");
        if (unregisterError)
            throw SMAppServiceError(*unregisterError);
        currentStatus = SMAppServiceStatus::notRegistered;
    }
    SMAppServiceStatus status() const override
    {
        calls.push_back("status");
        return currentStatus;
    }

    SMAppServiceStatus currentStatus = SMAppServiceStatus::notRegistered;
    SMAppServiceStatus statusAfterRegister = SMAppServiceStatus::enabled;
    std::optional<std::string> registerError;
    std::optional<std::string> unregisterError;
    mutable std::vector<std::string> calls;
    // Runs as registration begins (what the caller had done by then).
    std::function<void()> onRegister;
};

} // namespace platform::testing
