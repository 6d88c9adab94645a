#pragma once

#include "platform/system/Application.h"

#include <vector>

namespace platform::testing {

// An application object that records every policy it is given.
class RecordingApplication final : public Application {
public:
    void setActivationPolicy(ActivationPolicy policy) override { policies.push_back(policy); }
    ActivationPolicy activationPolicy() const override
    {
        return policies.empty() ? ActivationPolicy::regular : policies.back();
    }
    std::vector<ActivationPolicy> policies;
};

} // namespace platform::testing
