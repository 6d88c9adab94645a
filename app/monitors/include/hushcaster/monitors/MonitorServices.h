#pragma once

// What the monitors need from the rest of the application, passed in rather
// than reached through globals.

#include "hushcaster/diagnostics/DiagLogger.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/SerialQueue.h"
#include "platform/foundation/UnifiedLog.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace hushcaster {

// One diagnostic log line: DiagLogger::log in the application, a recorder in
// tests. Called on the main actor.
using DiagLog = std::function<void(DiagLogger::Level level, std::string_view category, std::string_view message,
    bool critical)>;

// Writes to logger, which must outlive every user of the result.
DiagLog diagLogTo(DiagLogger& logger);

// The unified log a monitor was given. A monitor without one is a broken
// call contract: the process stops with a message naming `who`.
std::shared_ptr<platform::LogSink> requiredOsLog(std::shared_ptr<platform::LogSink> osLog, const char* who);

// A serial executor that can also run work synchronously: the demand
// source's queue. post() from any thread; sync() from any thread except the
// queue itself.
class SerialExecutor : public platform::Executor {
public:
    // Runs fn on the queue after everything posted before, and returns once
    // it has run.
    virtual void sync(const std::function<void()>& fn) = 0;
};

// A SerialExecutor on a dispatch queue with a thread of its own.
class DispatchSerialExecutor final : public SerialExecutor {
public:
    explicit DispatchSerialExecutor(std::string label) : queue_(std::move(label)) {}
    void post(Work fn) override { queue_.post(std::move(fn)); }
    bool isCurrent() const override { return queue_.isCurrent(); }
    void sync(const std::function<void()>& fn) override { queue_.sync(fn); }
    const std::string& label() const { return queue_.label(); }

private:
    platform::SerialQueue queue_;
};

// The bundle identifier this application reports as its own: the main
// bundle's, or "zip.Vellik.Hushcaster" when it has none.
std::string selfBundleIdentifier();

} // namespace hushcaster
