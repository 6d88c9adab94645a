#pragma once

#include "hushcaster/monitors/MonitorServices.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/CoreAudioTypes.h"
#include "platform/dispatch/Executor.h"
#include "platform/foundation/UnifiedLog.h"

#include <memory>
#include <optional>
#include <string>

namespace hushcaster {

// Keeps a device (the virtual microphone) the system default input: listens
// to changes of the default input and sets it back whenever it is something
// else. The controller decides when enforcement runs and drops the enforcer
// after stopping it.
//
// Threads: main actor only; the listener is delivered on the main executor.
// Lifetime: held by shared_ptr; the listener holds it weakly, so a late
// notification after release does nothing.
class DefaultInputEnforcer : public std::enable_shared_from_this<DefaultInputEnforcer> {
public:
    struct Services {
        platform::Executor& main;
        DiagLog log;
        // The unified log; required.
        std::shared_ptr<platform::LogSink> osLog;
    };

    static std::shared_ptr<DefaultInputEnforcer> create(Services services);

    // Starts or retargets enforcement and enforces once; with the UID
    // already enforced it changes nothing.
    void start(const std::string& targetUID);
    // One enforcement cycle.
    void enforce();
    // Ends enforcement; does nothing when stopped.
    void stop();

    const std::optional<std::string>& targetUID() const { return targetUID_; }
    bool listenerInstalled() const { return listenerInstalled_; }

private:
    explicit DefaultInputEnforcer(Services services);

    platform::Executor& main_;
    DiagLog log_;
    platform::Logger osLog_;
    std::optional<std::string> targetUID_;
    bool listenerInstalled_ = false;
    platform::AudioObjectPropertyListenerBlock listenerBlock_;
    const platform::AudioObjectPropertyAddress address_{platform::kAudioHardwarePropertyDefaultInputDevice,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
};

} // namespace hushcaster
