#pragma once

#include "hushcaster/monitors/CoreAudioDemandSource.h"
#include "hushcaster/monitors/MonitorServices.h"
#include "hushcaster/monitors/VirtualMicDemandCoordinator.h"
#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace hushcaster {

// How the application learns whether another application records from the
// virtual microphone. Owns the demand scan coordinator and carries out its
// commands through injected dependencies: scans on the CoreAudio demand
// source, the 2-second poll, the 15-second grace timers, deferred drains,
// the demand handed to the controller, and a "VirtualMicShadow" report line
// whenever the observed situation changes.
//
// Threads: main actor only. Every callback it hands out (source sink, scan
// completion, timer actions, deferred drain) holds it weakly.
// Lifetime: held by shared_ptr. Destroying it stops nothing; the controller
// calls stop() at termination.
class VirtualMicDemandMonitor : public std::enable_shared_from_this<VirtualMicDemandMonitor> {
public:
    using Demand = VirtualMicDemandReducer::Demand;
    using Duration = std::chrono::nanoseconds;
    using Action = std::function<void()>;
    using Classifier = VirtualMicProcessClassifier;

    // Stops a scheduled poll or grace timer. Main actor.
    struct Cancellation {
        std::function<void()> cancel;
    };

    // What one report line shows.
    struct Report {
        Classifier::Activity activity = Classifier::Activity::unknown;
        Demand demand = Demand::unknown;
        std::optional<std::string> targetUID;
        std::optional<Classifier::AudioObjectID> targetDeviceID;
        std::vector<Classifier::Client> activeClients;
        std::vector<Classifier::Client> selectedClients;
        std::vector<Classifier::FailedRead> failedReads;

        // "activity=active demand=active target_uid=Hushcaster_UID target_id=73
        // selected=[91:512:17.5:bundleless] active=[91:512:17.5:bundleless] failures=[]"
        std::string logLine() const;
        friend bool operator==(const Report&, const Report&) = default;
    };

    // Every callback runs on the main actor.
    struct Dependencies {
        std::function<void(CoreAudioDemandSource::EventSink)> startSource;
        std::function<void(const std::optional<std::string>& uid)> setSourceTarget;
        std::function<void(const std::optional<std::string>& uid, std::function<void(CoreAudioDemandSource::Scan)> completion)> scan;
        // Returns once the source has removed all its listeners.
        std::function<void()> stopSource;
        // Runs the action on a later turn of the main queue.
        std::function<void(Action)> deferAction;
        // Runs the action every interval, measured from the end of the
        // previous run (no catch-up), until cancelled.
        std::function<Cancellation(Duration interval, Action)> scheduleRepeating;
        std::function<Cancellation(Duration delay, Action)> scheduleOnce;
        std::function<void(Demand)> publishDemand;
        std::function<void(const Report&)> emit;
    };

    // What the live dependencies run on.
    struct Services {
        platform::Executor& main;
        platform::Scheduler& scheduler;
        DiagLog log;
        // The source's queue; null: a new serial queue labelled
        // "zip.Vellik.Hushcaster.virtual-mic-demand".
        std::shared_ptr<SerialExecutor> sourceQueue;
    };

    // The live set: a CoreAudioDemandSource on its own queue, timers on the
    // scheduler delivered to main, reports to the "VirtualMicShadow" log.
    static Dependencies live(std::function<void(Demand)> publishDemand, Services services);

    // Builds the live dependencies; starts nothing.
    static std::shared_ptr<VirtualMicDemandMonitor> create(std::function<void(Demand)> publishDemand, Services services);
    static std::shared_ptr<VirtualMicDemandMonitor> create(Dependencies dependencies);

    static constexpr Duration kGrace = std::chrono::seconds(15);
    static constexpr Duration kPollInterval = std::chrono::seconds(2);

    // Once; ignored when started or stopped.
    void start(const std::optional<std::string>& targetUID);
    void setTargetUID(const std::optional<std::string>& uid);
    void requestRescan();
    void systemWillSleep();
    void systemDidWake();
    // Final. Returns once the source has removed its listeners.
    void stop();

    Demand currentDemand() const { return coordinator_.currentDemand(); }

private:
    explicit VirtualMicDemandMonitor(Dependencies dependencies);

    struct CompletedScan {
        const VirtualMicDemandCoordinator::ScanTicket& ticket;
        const CoreAudioDemandSource::Scan& scan;
    };

    void run(const VirtualMicDemandCoordinator::Event& event);
    void execute(const std::vector<VirtualMicDemandCoordinator::Command>& commands,
        std::optional<CompletedScan> completed = std::nullopt);
    void publishReport(const Report& report);
    void publishBlankReport();
    void scheduleDrain();
    void drain();
    void setSleeping(bool sleeping);
    bool active() const { return started_ && !stopped_; }

    void handleSourceEvent(CoreAudioDemandSource::Event event);
    void handlePollTick();
    void handleScanResult(const VirtualMicDemandCoordinator::ScanTicket& ticket, const CoreAudioDemandSource::Scan& scan);
    void handleGraceExpired(std::uint64_t epoch);

    Dependencies dependencies_;
    VirtualMicDemandCoordinator coordinator_{kGrace};
    std::optional<std::string> targetUID_;
    bool started_ = false;
    bool stopped_ = false;
    bool drainScheduled_ = false;
    std::optional<Cancellation> pollCancellation_;
    std::map<std::uint64_t, Cancellation> graceCancellations_;
    std::optional<Report> lastReport_;
};

} // namespace hushcaster
