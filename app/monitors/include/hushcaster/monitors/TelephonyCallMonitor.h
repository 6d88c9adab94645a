#pragma once

#include "hushcaster/monitors/MonitorServices.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/CoreAudioTypes.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/UnifiedLog.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace hushcaster {

// Tells the controller when a phone or FaceTime call relayed through this
// machine starts and ends: watches the audio process objects of the system's
// call services and reports whether any of them runs audio input. Passes run
// at start, every 2 seconds, and on process-list and input-activity
// notifications.
//
// A read that fails never ends a call: a pass whose process list cannot be
// read is skipped (state and listeners kept), and a call-service process
// whose bundle identifier or input state cannot be read keeps what it
// contributed last (and its listener). Nothing runs after stop(), not even
// a late listener callback.
//
// Threads: main actor only; listeners and the poll are delivered on the main
// executor. Lifetime: held by shared_ptr; listeners and the poll hold it
// weakly.
class TelephonyCallMonitor : public std::enable_shared_from_this<TelephonyCallMonitor> {
public:
    struct Services {
        platform::Executor& main;
        platform::Scheduler& scheduler;
        DiagLog log;
        // The unified log; required.
        std::shared_ptr<platform::LogSink> osLog;
    };

    // "com.apple.avconferenced" and "com.apple.telephonyutilities.callservicesd".
    static const std::set<std::string, std::less<>>& telephonyBundleIDs();
    static constexpr std::chrono::seconds kPollInterval{2};

    static std::shared_ptr<TelephonyCallMonitor> create(Services services);

    // Starts watching and evaluates at once. A second start changes nothing
    // (its callback is not taken).
    void start(std::function<void(bool active)> onChange);
    // One detection pass while watching (nothing when stopped); onChange
    // receives the state when it changed.
    void evaluate();
    // Stops watching; the state becomes false without a callback.
    void stop();

    // The process objects of the system; nullopt when the list cannot be read.
    std::optional<std::vector<platform::AudioObjectID>> readProcessObjectList() const;

    bool callActive() const { return callActive_; }

private:
    explicit TelephonyCallMonitor(Services services);

    platform::Executor& main_;
    platform::Scheduler& scheduler_;
    DiagLog log_;
    platform::Logger osLog_;

    bool callActive_ = false;
    std::function<void(bool)> onChange_;
    std::optional<platform::Cancellation> pollTimer_;
    bool listListenerInstalled_ = false;
    platform::AudioObjectPropertyListenerBlock listListenerBlock_;
    const platform::AudioObjectPropertyAddress listAddress_{platform::kAudioHardwarePropertyProcessObjectList,
        platform::kAudioObjectPropertyScopeGlobal, platform::kAudioObjectPropertyElementMain};
    std::map<platform::AudioObjectID, platform::AudioObjectPropertyListenerBlock> inputListeners_;
    // What each call-service process contributed to the last pass (running
    // input or not); a process whose reads fail keeps its entry.
    std::map<platform::AudioObjectID, bool> lastContribution_;
};

} // namespace hushcaster
