/*
 * Keeps property listeners on the audio system object, the target device and the processes of
 * other applications, and turns a snapshot of those processes into a classification whenever a
 * scan is requested. Notifications are posted again to the source's queue, where a handler either
 * brings the process registrations up to date or just emits an event; events reach the sink on the
 * main queue. A scan also repairs missing registrations, so a listener that could not be added is
 * tried again next time. The registrations, the resolved device and the current listener ids have
 * no lock: start, setTarget and scan must run on the source's queue, while stop moves there by
 * itself. Stopping is final.
 */
#include "hushcaster/monitors/CoreAudioDemandSource.h"

#include "hushcaster/engine/AudioDevices.h"

#include "platform/audio/AudioWorld.h"
#include "platform/audio/CFString.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace hushcaster {

using namespace platform;
using Source = CoreAudioDemandSource;
using Classifier = VirtualMicProcessClassifier;
using StartToken = Classifier::ProcessStartToken;

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

const AudioObjectPropertyAddress kServiceRestartAddress = global(kAudioHardwarePropertyServiceRestarted);
const AudioObjectPropertyAddress kProcessListAddress = global(kAudioHardwarePropertyProcessObjectList);
const AudioObjectPropertyAddress kTargetGoneAddress = global(kAudioDevicePropertyDeviceHasGone);
const AudioObjectPropertyAddress kRunningInputAddress = global(kAudioProcessPropertyIsRunningInput);
const AudioObjectPropertyAddress kInputDevicesAddress = {
    kAudioProcessPropertyDevices, kAudioObjectPropertyScopeInput, kAudioObjectPropertyElementMain};

// A failed platform call: a dead object has vanished, anything else failed.
template <class T>
Classifier::Read<T> failure(OSStatus status)
{
    return status == kAudioHardwareBadObjectError ? Classifier::Read<T>::vanished() : Classifier::Read<T>::failed(status);
}

// Nullopt means the property exists and the caller goes on to read it. Otherwise the result is a
// ready failed read with the unknown-property status, so a missing property is not mistaken for an
// empty or zero value.
template <class T>
std::optional<Classifier::Read<T>> lacks(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    if (AudioObjectHasProperty(object, &address))
        return std::nullopt;
    return Classifier::Read<T>::failed(kAudioHardwareUnknownPropertyError);
}

// Asks for the size first and then for the data; the list may change between the two calls.
Classifier::Read<std::vector<AudioObjectID>> liveReadObjectIDs(AudioObjectID object, const AudioObjectPropertyAddress& address)
{
    using R = Classifier::Read<std::vector<AudioObjectID>>;
    if (auto missing = lacks<std::vector<AudioObjectID>>(object, address))
        return *missing;
    UInt32 size = 0;
    if (OSStatus s = AudioObjectGetPropertyDataSize(object, &address, 0, nullptr, &size); s != noErr)
        return failure<std::vector<AudioObjectID>>(s);
    // An empty list is a successful read, not a failure, and needs no data call.
    if (size == 0)
        return R::value({});
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID), 0);
    // Passes the capacity in whole ids, so the platform cannot write past the buffer.
    size = UInt32(ids.size() * sizeof(AudioObjectID));
    if (OSStatus s = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, ids.data()); s != noErr)
        return failure<std::vector<AudioObjectID>>(s);
    // The platform reports how much it really wrote. With room for 3 ids (12 bytes) and 8 bytes
    // written, the list is cut to 2, and no zero ids remain at its end.
    ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID)));
    return R::value(std::move(ids));
}

Classifier::Read<UInt32> liveReadUInt32(AudioObjectID object, AudioObjectPropertySelector selector)
{
    const auto address = global(selector);
    if (auto missing = lacks<UInt32>(object, address))
        return *missing;
    UInt32 value = 0;
    UInt32 size = sizeof value;
    if (OSStatus s = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value); s != noErr)
        return failure<UInt32>(s);
    return Classifier::Read<UInt32>::value(value);
}

Classifier::Read<std::optional<std::string>> liveReadBundleID(AudioObjectID object)
{
    using R = Classifier::Read<std::optional<std::string>>;
    const auto address = global(kAudioProcessPropertyBundleID);
    if (auto missing = lacks<std::optional<std::string>>(object, address))
        return *missing;
    CFStringOwner value;
    UInt32 size = sizeof(CFStringRef);
    if (OSStatus s = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, value.out()); s != noErr)
        return failure<std::optional<std::string>>(s);
    // A successful read without a string means that the process has no bundle identifier, which is
    // a value of its own and differs from a failed read.
    if (!value)
        return R::value(std::nullopt);
    return R::value(value.str());
}

// The process's start time as the kernel reports it: the BSD-info lookup
// first, the process-table lookup second. Both come from the audio world,
// whose client processes are simulated.
Classifier::Read<StartToken> liveReadProcessStartToken(std::int32_t pid)
{
    using R = Classifier::Read<StartToken>;
    if (pid < 1)
        return R::failed(EINVAL);
    const AudioWorld* world = AudioWorld::current();
    // Without an audio world both lookups count as "no such process", and the result is a failure
    // with ESRCH.
    const ProcessStartLookup lookup = world ? world->lookupProcessStart(pid) : ProcessStartLookup{std::nullopt, ESRCH, std::nullopt, ESRCH};
    const auto micros = [](const ProcessStartTime& t) { return t.microseconds >= 0 && t.microseconds <= 999'999; };
    // A start time is taken only when its seconds are set and its microseconds are in range;
    // otherwise the second lookup decides.
    if (lookup.pidInfo && lookup.pidInfo->seconds != 0 && micros(*lookup.pidInfo))
        return R::value({std::uint64_t(lookup.pidInfo->seconds), std::uint64_t(lookup.pidInfo->microseconds)});
    if (lookup.sysctl && lookup.sysctl->seconds >= 1 && micros(*lookup.sysctl))
        return R::value({std::uint64_t(lookup.sysctl->seconds), std::uint64_t(lookup.sysctl->microseconds)});
    // No usable time: the error of the second lookup goes first, then that of the first. EIO
    // covers the case where neither reported an error but both times were missing or unusable.
    if (lookup.sysctlErrno != 0)
        return R::failed(lookup.sysctlErrno);
    if (lookup.pidInfoErrno != 0)
        return R::failed(lookup.pidInfoErrno);
    return R::failed(EIO);
}

} // namespace

// Object id, pid and start time all enter the hash, so an object id or pid that is used again for
// a later process gives a different key.
std::size_t Source::ProcessIdentityHash::operator()(const ProcessIdentity& p) const noexcept
{
    std::size_t h = p.objectID;
    h = h * 1000003u ^ std::uint32_t(p.pid);
    return h * 1000003u ^ Classifier::ProcessStartTokenHash{}(p.startToken);
}

// Binds the source to the real platform calls. The own pid and bundle identifier are read once
// here and stay fixed for the source's lifetime.
Source::Dependencies Source::Dependencies::live()
{
    Dependencies d;
    d.resolveDeviceID = [](const std::string& uid) { return AudioDevices::deviceID(uid); };
    d.readObjectIDs = liveReadObjectIDs;
    d.readPID = [](AudioObjectID object) {
        auto r = liveReadUInt32(object, kAudioProcessPropertyPID);
        if (auto v = r.valueIf())
            return Read<std::int32_t>::value(std::int32_t(*v));
        if (r.isVanished())
            return Read<std::int32_t>::vanished();
        // Value and vanished are handled above, so the outcome is a failure and its status is
        // present.
        return Read<std::int32_t>::failed(*r.failedStatus());
    };
    d.readProcessStartToken = liveReadProcessStartToken;
    d.readBundleID = liveReadBundleID;
    d.readRunningInput = [](AudioObjectID object) {
        auto r = liveReadUInt32(object, kAudioProcessPropertyIsRunningInput);
        if (auto v = r.valueIf())
            return Read<bool>::value(*v != 0);
        if (r.isVanished())
            return Read<bool>::vanished();
        return Read<bool>::failed(*r.failedStatus());
    };
    d.addListener = [](AudioObjectID object, const Address& address, Executor& queue, const Token& token) {
        return AudioObjectAddPropertyListenerBlock(object, &address, queue, token->block());
    };
    // The platform finds a listener by its queue and block, so removal must pass the same token
    // that was used to add it.
    d.removeListener = [](AudioObjectID object, const Address& address, Executor& queue, const Token& token) {
        return AudioObjectRemovePropertyListenerBlock(object, &address, queue, token->block());
    };
    const AudioWorld* world = AudioWorld::current();
    d.selfPID = world ? world->ownProcessID() : std::int32_t(::getpid());
    d.selfBundleID = selfBundleIdentifier();
    return d;
}

std::shared_ptr<Source> Source::create(Dependencies dependencies, SerialExecutor& queue, Executor& mainQueue)
{
    // The source must be owned by a shared_ptr before it adds listeners, because their callbacks
    // hold it through weak_from_this(). The queue is kept by reference and must outlive the
    // source.
    return std::shared_ptr<Source>(new Source(std::move(dependencies), queue, mainQueue));
}

Source::CoreAudioDemandSource(Dependencies dependencies, SerialExecutor& queue, Executor& mainQueue)
    : dependencies_(std::move(dependencies)), queue_(queue), mainQueue_(mainQueue)
{
}

void Source::emit(Event event)
{
    if (!eventSink_ || stopped_)
        return;
    // The sink is copied into the posted work, so an event posted before the stop can still arrive
    // after it.
    mainQueue_.post([sink = eventSink_, event] { sink(event); });
}

std::optional<Source::Registration> Source::addListener(AudioObjectID objectID, const Address& address, Handler handler)
{
    // Ids only count up and are not used again, so a late callback of a removed listener cannot
    // match a newer one.
    const std::uint64_t id = ++nextListenerTokenID_;
    std::weak_ptr<Source> weak = weak_from_this();
    // The platform may call a block after its removal, or one of a listener
    // the source has forgotten: every callback re-enters the queue and runs
    // the handler only while its id is still current.
    auto block = makePropertyListenerBlock([weak, id, handler](UInt32, const AudioObjectPropertyAddress*) {
        auto self = weak.lock();
        if (!self)
            return;
        self->queue_.post([weak, id, handler] {
            auto source = weak.lock();
            if (source && source->activeListenerTokenIDs_.contains(id))
                ((*source).*handler)();
        });
    });
    Registration registration{objectID, address, std::make_shared<const ListenerToken>(id, std::move(block))};
    if (dependencies_.addListener(objectID, address, queue_, registration.token) != noErr)
        return std::nullopt;
    // A callback that arrives before this line is not lost: it only posts to the queue, which runs
    // the handler after the current work, when the id is known.
    activeListenerTokenIDs_.insert(id);
    return registration;
}

// Retires the id first, so a notification already waiting on the queue does nothing, whatever
// status the platform's removal returns.
void Source::removeRegistration(const Registration& registration)
{
    activeListenerTokenIDs_.erase(registration.token->id());
    dependencies_.removeListener(registration.objectID, registration.address, queue_, registration.token);
}

void Source::removeTargetListener()
{
    if (targetRegistration_)
        removeRegistration(*targetRegistration_);
    targetRegistration_.reset();
}

// Adds only what is missing, so it can be called repeatedly; each scan uses it to retry a listener
// that failed earlier.
void Source::installSystemListeners()
{
    if (!serviceRestartRegistration_)
        serviceRestartRegistration_ = addListener(kAudioObjectSystemObject, kServiceRestartAddress, &Source::onServiceRestarted);
    if (!processListRegistration_)
        processListRegistration_ = addListener(kAudioObjectSystemObject, kProcessListAddress, &Source::onProcessListChanged);
}

Source::ProcessIdentityReads Source::readIdentity(AudioObjectID object)
{
    // The start token stays "vanished" when the pid cannot be read or is our own.
    ProcessIdentityReads reads{dependencies_.readPID(object), Read<StartToken>::vanished()};
    // This application's own process is never followed, so its start is not read.
    if (auto pid = reads.pid.valueIf(); pid && *pid != dependencies_.selfPID)
        reads.startToken = dependencies_.readProcessStartToken(*pid);
    return reads;
}

// Makes the per-process listeners match the process list, given by a scan or else read here.
// Returns the identity reads by object id, so that the scan need not repeat them.
std::unordered_map<AudioObjectID, Source::ProcessIdentityReads> Source::syncProcessRegistrations(
    std::optional<std::vector<AudioObjectID>> processList)
{
    std::unordered_map<AudioObjectID, ProcessIdentityReads> reads;
    if (!processList) {
        auto list = dependencies_.readObjectIDs(kAudioObjectSystemObject, kProcessListAddress);
        // An unreadable list says nothing about which processes ended, so the registrations stay
        // as they are.
        if (!list.valueIf())
            return reads;
        processList = *list.valueIf();
    }

    std::vector<ProcessIdentity> current;
    std::unordered_set<ProcessIdentity, ProcessIdentityHash> currentSet;
    for (AudioObjectID object : *processList) {
        auto identity = readIdentity(object);
        const auto* pid = identity.pid.valueIf();
        const auto* token = identity.startToken.valueIf();
        // A process whose pid or start time cannot be read has no identity: it gets no listeners
        // here, and those it had are removed below.
        if (pid && *pid != dependencies_.selfPID && token) {
            ProcessIdentity p{object, *pid, *token};
            // An object listed twice is followed once.
            if (currentSet.insert(p).second)
                current.push_back(p);
        }
        reads.insert_or_assign(object, std::move(identity));
    }

    // Compares both size and content: with A and B registered and A and C current, the sizes agree
    // but B is missing, so it counts as a change. Going from no registrations to some does not
    // count, so start() emits no hint.
    bool changed = false;
    if (!processRegistrations_.empty()) {
        changed = processRegistrations_.size() != currentSet.size();
        for (const auto& [identity, _] : processRegistrations_)
            changed = changed || !currentSet.contains(identity);
    }

    for (auto it = processRegistrations_.begin(); it != processRegistrations_.end();) {
        if (currentSet.contains(it->first)) {
            ++it;
            continue;
        }
        if (it->second.runningInput)
            removeRegistration(*it->second.runningInput);
        if (it->second.inputDevices)
            removeRegistration(*it->second.inputDevices);
        it = processRegistrations_.erase(it);
    }

    // The entry is kept even when adding a listener fails; the empty slot is tried again at the
    // next sync.
    for (const auto& identity : current) {
        auto& entry = processRegistrations_[identity];
        if (!entry.runningInput)
            entry.runningInput = addListener(identity.objectID, kRunningInputAddress, &Source::onHint);
        if (!entry.inputDevices)
            entry.inputDevices = addListener(identity.objectID, kInputDevicesAddress, &Source::onHint);
    }

    if (changed)
        emit(Event::hint);
    return reads;
}

void Source::onServiceRestarted()
{
    if (!started_ || stopped_)
        return;
    // Every earlier listener died with the service: forget them without
    // asking the platform to remove them.
    activeListenerTokenIDs_.clear();
    // Clearing must come before the reinstall below, which skips registrations that are still set.
    processRegistrations_.clear();
    targetRegistration_.reset();
    processListRegistration_.reset();
    serviceRestartRegistration_.reset();
    // The configured UID is kept. The next scan resolves it afresh and adds the device listener
    // again, without a targetRebound event, since no earlier device is remembered.
    resolvedTargetID_.reset();
    installSystemListeners();
    syncProcessRegistrations(std::nullopt);
    emit(Event::serviceRestarted);
}

// Emits a hint even when the sync saw no change, because the sync does not report first
// registrations or processes without an identity. When it did see one, two hints go out.
void Source::onProcessListChanged()
{
    syncProcessRegistrations(std::nullopt);
    emit(Event::hint);
}

void Source::onHint()
{
    emit(Event::hint);
}

void Source::start(EventSink eventSink)
{
    if (started_ || stopped_)
        return;
    started_ = true;
    // The sink is in place before any listener exists, so no early notification finds it empty.
    eventSink_ = std::move(eventSink);
    installSystemListeners();
    syncProcessRegistrations(std::nullopt);
}

// Only forgets the old device. The new one is looked up and listened to by the next scan; setting
// the same UID again keeps the current listener.
void Source::setTarget(const std::optional<std::string>& uid)
{
    if (stopped_ || uid == configuredTargetUID_)
        return;
    configuredTargetUID_ = uid;
    resolvedTargetID_.reset();
    removeTargetListener();
}

// Resolves the target, brings the listeners up to date, then reads each process and classifies the
// result. Whatever prevents a full reading of the target or the list gives `unavailable`, not
// `inactive`.
Source::Scan Source::scan(const std::optional<std::string>& targetUID)
{
    using Result = Classifier::Result;
    if (!started_ || stopped_)
        return {targetUID, std::nullopt, {Result::unavailable, {}, {}, {{std::nullopt, kStoppedStatus}}}};

    installSystemListeners();

    const std::optional<AudioObjectID> device = targetUID ? dependencies_.resolveDeviceID(*targetUID) : std::nullopt;
    if (!device) {
        // The loss of a device is announced once: the id is forgotten here, so further scans
        // without a device stay silent.
        if (resolvedTargetID_) {
            resolvedTargetID_.reset();
            removeTargetListener();
            emit(Event::targetRebound);
        }
        return {targetUID, std::nullopt, {Result::unavailable, {}, {}, {{std::nullopt, kNoDeviceStatus}}}};
    }
    const AudioObjectID d = *device;

    // A scan for another UID than the configured one adopts it, as setTarget() would, and does not
    // report it as a rebound.
    if (targetUID != configuredTargetUID_) {
        configuredTargetUID_ = targetUID;
        resolvedTargetID_.reset();
        removeTargetListener();
    }
    // Three cases under one UID. First resolution: remember the device and listen. Device 73 is
    // now 81: move the listener and emit targetRebound. Still 73 but without a listener: only
    // retry adding it.
    if (!resolvedTargetID_) {
        resolvedTargetID_ = d;
        targetRegistration_ = addListener(d, kTargetGoneAddress, &Source::onHint);
    } else if (*resolvedTargetID_ != d) {
        resolvedTargetID_ = d;
        // The old registration must be removed before it is overwritten, or its id would stay
        // current and its callbacks would still run.
        removeTargetListener();
        targetRegistration_ = addListener(d, kTargetGoneAddress, &Source::onHint);
        emit(Event::targetRebound);
    } else if (!targetRegistration_) {
        targetRegistration_ = addListener(d, kTargetGoneAddress, &Source::onHint);
    }

    auto list = dependencies_.readObjectIDs(kAudioObjectSystemObject, kProcessListAddress);
    if (auto s = list.failedStatus())
        return {targetUID, d, {Result::unavailable, {}, {}, {{std::nullopt, *s}}}};
    // A vanished system object carries no status, so the list of failures stays empty.
    if (list.isVanished())
        return {targetUID, d, {Result::unavailable, {}, {}, {}}};
    const auto& processes = *list.valueIf();

    // Uses the list just read, so registrations and observations describe the same set of
    // processes.
    auto reads = syncProcessRegistrations(processes);

    std::vector<Classifier::ProcessObservation> observations;
    observations.reserve(processes.size());
    for (AudioObjectID object : processes) {
        auto it = reads.find(object);
        ProcessIdentityReads identity = it != reads.end() ? it->second : readIdentity(object);

        Classifier::ProcessObservation o;
        o.objectID = object;
        o.pid = identity.pid;
        o.startToken = identity.startToken;
        o.inputDeviceIDs = dependencies_.readObjectIDs(object, kInputDevicesAddress);

        // Only the reads the classifier will look at are made.
        const auto* devices = o.inputDeviceIDs.valueIf();
        const auto* pid = o.pid.valueIf();
        const bool usesTarget = devices && std::find(devices->begin(), devices->end(), d) != devices->end();
        // A process whose pid could not be read still gets its bundle identifier read; only a
        // known own pid rules it out.
        const bool bundleRead = usesTarget && !(pid && *pid == dependencies_.selfPID);
        // A skipped read is filled with a plain value, not a failure. With target 73 and a process
        // using only device 42, the bundle is nullopt and running is false, and neither property
        // is asked for.
        o.bundleID = bundleRead ? dependencies_.readBundleID(object) : Read<std::optional<std::string>>::value(std::nullopt);

        const auto* bundle = o.bundleID.valueIf();
        const bool ownBundle = bundle && *bundle && **bundle == dependencies_.selfBundleID;
        // A failed bundle read does not prevent this read, but a vanished one does, as do our own
        // bundle identifier and an unreadable pid or start time.
        const bool runningRead = bundleRead && !ownBundle && !o.bundleID.isVanished() && pid && o.startToken.valueIf();
        o.isRunningInput = runningRead ? dependencies_.readRunningInput(object) : Read<bool>::value(false);
        observations.push_back(std::move(o));
    }

    return {targetUID, d,
        Classifier::classify(observations, d, dependencies_.selfPID, dependencies_.selfBundleID)};
}

void Source::stopOnQueue()
{
    if (stopped_)
        return;
    // Set before the removals, so that nothing is emitted from here on.
    stopped_ = true;
    for (auto& [identity, registrations] : processRegistrations_) {
        if (registrations.runningInput)
            removeRegistration(*registrations.runningInput);
        if (registrations.inputDevices)
            removeRegistration(*registrations.inputDevices);
    }
    processRegistrations_.clear();
    removeTargetListener();
    for (auto* registration : {&processListRegistration_, &serviceRestartRegistration_}) {
        if (*registration)
            removeRegistration(**registration);
        registration->reset();
    }
    // Releases whatever the sink captured.
    eventSink_ = nullptr;
}

void Source::stop()
{
    // A synchronous call from the queue to itself would wait forever, so the work runs directly
    // there. On either path the removals have been made when stop() returns.
    if (queue_.isCurrent()) {
        stopOnQueue();
        return;
    }
    queue_.sync([this] { stopOnQueue(); });
}

} // namespace hushcaster
