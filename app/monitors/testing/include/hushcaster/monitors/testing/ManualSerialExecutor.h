#pragma once

// A serial queue that a test's harness runs (the demand source's queue on
// virtual time); sync() runs the queue until the work has run.

#include "hushcaster/monitors/MonitorServices.h"

#include "platform/dispatch/ManualExecutor.h"

#include <functional>
#include <utility>

namespace hushcaster::testing {

class ManualSerialExecutor final : public SerialExecutor {
public:
    explicit ManualSerialExecutor(platform::ManualExecutor& executor) : executor_(executor) {}
    void post(Work fn) override { executor_.post(std::move(fn)); }
    bool isCurrent() const override { return executor_.isCurrent(); }
    void sync(const std::function<void()>& fn) override
    {
        bool done = false;
        executor_.post([&] {
            fn();
            done = true;
        });
        while (!done && executor_.runOne()) {
        }
    }

private:
    platform::ManualExecutor& executor_;
};

} // namespace hushcaster::testing
