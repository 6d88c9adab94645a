#pragma once

#include "hushcaster/monitors/MonitorServices.h"
#include "hushcaster/monitors/VirtualMicProcessClassifier.h"
#include "platform/audio/AudioHardware.h"
#include "platform/audio/CoreAudioTypes.h"
#include "platform/dispatch/Executor.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace hushcaster {

// The piece of the demand machine that talks to the CoreAudio HAL: resolves
// the target device from its UID, keeps listeners on the system object, the
// target device and every identified process object, turns their callbacks
// into events, and scans: reads every process object and classifies the
// snapshot.
//
// Threads: every field lives on the source's serial queue. start, setTarget
// and scan must run there (the monitor's dependencies enqueue them); stop
// may be called from anywhere but the queue's own work and runs there
// synchronously. Events go to the sink through an asynchronous post to the
// main executor.
// Lifetime: held by shared_ptr; listener blocks and queued work hold it
// weakly. The main executor must outlive it; the queue must be owned by a
// shared_ptr (the HAL then retains it for every listener the source
// registers, so a source destroyed without stop() leaves no registration
// posting to a freed queue, and its late callbacks do nothing). Destroying
// it calls no platform function (stop removes the listeners).
class CoreAudioDemandSource : public std::enable_shared_from_this<CoreAudioDemandSource> {
public:
    using AudioObjectID = platform::AudioObjectID;
    using Address = platform::AudioObjectPropertyAddress;
    using Classifier = VirtualMicProcessClassifier;
    template <class T>
    using Read = Classifier::Read<T>;

    enum class Event {
        hint, // the processes or the target changed: a new scan is worthwhile
        serviceRestarted, // the audio service restarted; listeners were rebuilt
        targetRebound, // the target went away or resolves to another object
    };

    struct Scan {
        std::optional<std::string> targetUID; // the UID the scan was asked for
        std::optional<AudioObjectID> targetDeviceID; // none when unresolved
        Classifier::Classification classification;
        friend bool operator==(const Scan&, const Scan&) = default;
    };

    // The process behind a process object; a reused pid gives another identity.
    struct ProcessIdentity {
        AudioObjectID objectID = 0;
        std::int32_t pid = 0;
        Classifier::ProcessStartToken startToken;
        friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
    };
    struct ProcessIdentityHash {
        std::size_t operator()(const ProcessIdentity& p) const noexcept;
    };

    // One installed listener: the block the platform holds (matched by
    // identity on removal) and the id its callbacks are checked against.
    class ListenerToken {
    public:
        ListenerToken(std::uint64_t id, platform::AudioObjectPropertyListenerBlock block)
            : id_(id), block_(std::move(block)) {}
        std::uint64_t id() const { return id_; }
        const platform::AudioObjectPropertyListenerBlock& block() const { return block_; }

    private:
        std::uint64_t id_;
        platform::AudioObjectPropertyListenerBlock block_;
    };
    using Token = std::shared_ptr<const ListenerToken>;

    // All platform access. Called on the source's queue only.
    struct Dependencies {
        std::function<std::optional<AudioObjectID>(const std::string& uid)> resolveDeviceID;
        std::function<Read<std::vector<AudioObjectID>>(AudioObjectID, const Address&)> readObjectIDs;
        std::function<Read<std::int32_t>(AudioObjectID)> readPID;
        std::function<Read<Classifier::ProcessStartToken>(std::int32_t pid)> readProcessStartToken;
        std::function<Read<std::optional<std::string>>(AudioObjectID)> readBundleID;
        std::function<Read<bool>(AudioObjectID)> readRunningInput;
        std::function<platform::OSStatus(AudioObjectID, const Address&, platform::Executor& queue, const Token&)> addListener;
        std::function<platform::OSStatus(AudioObjectID, const Address&, platform::Executor& queue, const Token&)> removeListener;
        std::int32_t selfPID = 0;
        std::string selfBundleID;

        // The HAL calls of the current audio world; this process's pid and
        // bundle identifier.
        static Dependencies live();
    };

    // Runs on the main actor.
    using EventSink = std::function<void(Event)>;

    static std::shared_ptr<CoreAudioDemandSource> create(Dependencies dependencies, SerialExecutor& queue,
        platform::Executor& mainQueue);

    // Queue only. Once: installs the system listeners and the per-process
    // listeners; emits nothing.
    void start(EventSink eventSink);
    // Queue only. The new UID is resolved by the next scan.
    void setTarget(const std::optional<std::string>& uid);
    // Queue only. One scan; keeps the listeners in step with what it finds.
    Scan scan(const std::optional<std::string>& targetUID);
    // Any thread. Removes every listener and silences the source for good;
    // when it returns no further event will be emitted.
    void stop();

    // The failure statuses of scans that could not look at processes.
    static constexpr std::int32_t kStoppedStatus = 1937010544; // 'stop'
    static constexpr std::int32_t kNoDeviceStatus = 560227702; // '!dev'

private:
    struct Registration {
        AudioObjectID objectID;
        Address address;
        Token token;
    };
    struct ProcessRegistrations {
        std::optional<Registration> runningInput;
        std::optional<Registration> inputDevices;
    };
    struct ProcessIdentityReads {
        Read<std::int32_t> pid;
        Read<Classifier::ProcessStartToken> startToken;
    };
    using Handler = void (CoreAudioDemandSource::*)();

    CoreAudioDemandSource(Dependencies dependencies, SerialExecutor& queue, platform::Executor& mainQueue);

    void emit(Event event);
    std::optional<Registration> addListener(AudioObjectID objectID, const Address& address, Handler handler);
    void removeRegistration(const Registration& registration);
    void removeTargetListener();
    void installSystemListeners();
    ProcessIdentityReads readIdentity(AudioObjectID object);
    std::unordered_map<AudioObjectID, ProcessIdentityReads> syncProcessRegistrations(
        std::optional<std::vector<AudioObjectID>> processList);
    void stopOnQueue();

    void onServiceRestarted();
    void onProcessListChanged();
    void onHint();

    Dependencies dependencies_;
    SerialExecutor& queue_;
    platform::Executor& mainQueue_;
    EventSink eventSink_;
    bool started_ = false;
    bool stopped_ = false;
    std::optional<std::string> configuredTargetUID_;
    std::optional<AudioObjectID> resolvedTargetID_;
    std::optional<Registration> processListRegistration_;
    std::optional<Registration> serviceRestartRegistration_;
    std::optional<Registration> targetRegistration_;
    std::unordered_map<ProcessIdentity, ProcessRegistrations, ProcessIdentityHash> processRegistrations_;
    std::uint64_t nextListenerTokenID_ = 0;
    std::unordered_set<std::uint64_t> activeListenerTokenIDs_;
};

} // namespace hushcaster
