/*
 * Reports whether a telephony service process is currently running audio input. Three triggers
 * lead to evaluate(): a listener on the process-object list, a listener on each matching process,
 * and a repeating timer that covers missed or refused listeners. evaluate() rebuilds the whole
 * picture on each pass, brings the per-process listeners in line with it, and calls onChange_ only
 * when the combined answer flips. Listeners and timer all target main_, and pollTimer_ doubles as
 * the sign that watching is on.
 */
#include "hushcaster/monitors/TelephonyCallMonitor.h"

#include "platform/audio/CFString.h"

#include <algorithm>

namespace hushcaster {

using namespace platform;

namespace {

constexpr AudioObjectPropertyAddress global(AudioObjectPropertySelector selector)
{
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The bundle identifier: a string, none (the process has none), or the
// read failed (nullopt).
std::optional<std::optional<std::string>> readBundleID(AudioObjectID object)
{
    const auto address = global(kAudioProcessPropertyBundleID);
    CFStringOwner value;
    UInt32 size = sizeof(CFStringRef);
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, value.out()) != noErr)
        return std::nullopt;
    // Success without a string is a definite answer, so evaluate() drops the process instead of
    // falling back on its last contribution.
    if (!value)
        return std::optional<std::string>{};
    return std::optional<std::string>{value.str()};
}

std::optional<bool> readRunningInput(AudioObjectID object)
{
    const auto address = global(kAudioProcessPropertyIsRunningInput);
    UInt32 value = 0;
    UInt32 size = sizeof value;
    if (AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value) != noErr)
        return std::nullopt;
    return value != 0;
}

} // namespace

const std::set<std::string, std::less<>>& TelephonyCallMonitor::telephonyBundleIDs()
{
    static const std::set<std::string, std::less<>> ids{"com.apple.avconferenced", "com.apple.telephonyutilities.callservicesd"};
    return ids;
}

std::shared_ptr<TelephonyCallMonitor> TelephonyCallMonitor::create(Services services)
{
    return std::shared_ptr<TelephonyCallMonitor>(new TelephonyCallMonitor(std::move(services)));
}

TelephonyCallMonitor::TelephonyCallMonitor(Services services)
    : main_(services.main)
    , scheduler_(services.scheduler)
    , log_(std::move(services.log))
    , osLog_("zip.Vellik.Hushcaster", "TelephonyCallMonitor", requiredOsLog(std::move(services.osLog), "TelephonyCallMonitor"))
{
}

void TelephonyCallMonitor::start(std::function<void(bool)> onChange)
{
    if (pollTimer_)
        return;
    onChange_ = std::move(onChange);

    // The timer and the stored blocks belong to this object, so they hold it weakly. A callback
    // that comes after its destruction does nothing.
    std::weak_ptr<TelephonyCallMonitor> weak = weak_from_this();
    auto block = makePropertyListenerBlock([weak](UInt32, const AudioObjectPropertyAddress*) {
        if (auto self = weak.lock())
            self->evaluate();
    });
    const OSStatus status = AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &listAddress_, main_, block);
    // A failed registration does not end start(), since the timer still finds changes, only up to
    // one poll interval later.
    if (status == noErr) {
        listListenerBlock_ = std::move(block);
        listListenerInstalled_ = true;
    } else {
        osLog_.error("process-object list listener failed: " + std::to_string(status) + " — polling only");
    }

    // This must be set before the evaluate() call at the end of start(), which returns at once
    // without a timer.
    pollTimer_ = scheduler_.every(kPollInterval, main_, [weak] {
        if (auto self = weak.lock())
            self->evaluate();
    });

    if (log_)
        log_(DiagLogger::Level::critical, "Pipeline",
            std::string("telephony monitor started (poll ") + "2" + "s, list listener "
                + (listListenerInstalled_ ? "on" : "unavailable") + ")",
            true);
    evaluate();
}

std::optional<std::vector<AudioObjectID>> TelephonyCallMonitor::readProcessObjectList() const
{
    UInt32 size = 0;
    if (AudioObjectGetPropertyDataSize(kAudioObjectSystemObject, &listAddress_, 0, nullptr, &size) != noErr)
        return std::nullopt;
    // An empty list is a valid reading and lets evaluate() end a call, whereas nullopt makes it
    // keep the previous state.
    if (size == 0)
        return std::vector<AudioObjectID>{};
    std::vector<AudioObjectID> ids(size / sizeof(AudioObjectID));
    size = UInt32(ids.size() * sizeof(AudioObjectID));
    if (AudioObjectGetPropertyData(kAudioObjectSystemObject, &listAddress_, 0, nullptr, &size, ids.data()) != noErr)
        return std::nullopt;
    // The read may return fewer IDs than were sized for: 20 bytes give 5 slots, and 12 bytes
    // returned leave 3. The minimum keeps the vector from growing with zero IDs that were never
    // read.
    ids.resize(std::min<std::size_t>(ids.size(), size / sizeof(AudioObjectID)));
    return ids;
}

void TelephonyCallMonitor::evaluate()
{
    // Only while watching: a late listener callback after stop() must not
    // register listeners again or mark a call.
    if (!pollTimer_)
        return;
    // An unreadable list says nothing about the call: skip the pass.
    const auto list = readProcessObjectList();
    if (!list)
        return;

    bool active = false;
    std::vector<AudioObjectID> matched;
    std::map<AudioObjectID, bool> contributions;
    for (AudioObjectID object : *list) {
        const auto last = lastContribution_.find(object);
        const auto bundleID = readBundleID(object);
        bool running = false;
        if (!bundleID) {
            // Unreadable: a call-service process keeps what it contributed
            // last (and its listener); anything else stays out.
            if (last == lastContribution_.end())
                continue;
            running = last->second;
        } else {
            // A readable identifier that does not match removes the object even if it contributed
            // before, so an ID reused by another process does not inherit the old state.
            if (!*bundleID || !telephonyBundleIDs().contains(**bundleID))
                continue;
            // When this read fails, the last known value stands, which keeps a brief error from
            // ending a call. An object seen for the first time has no such value and counts as not
            // running.
            if (const auto read = readRunningInput(object))
                running = *read;
            else if (last != lastContribution_.end())
                running = last->second;
        }
        matched.push_back(object);
        contributions[object] = running;
        active = active || running;
    }
    // Replacing the whole map forgets objects that left the list, while those that were unreadable
    // this time were carried over above.
    lastContribution_ = std::move(contributions);

    std::weak_ptr<TelephonyCallMonitor> weak = weak_from_this();
    const auto runningInputAddress = global(kAudioProcessPropertyIsRunningInput);
    for (AudioObjectID object : matched) {
        // Registering twice would deliver each change twice and lose track of one of the blocks.
        if (inputListeners_.contains(object))
            continue;
        auto block = makePropertyListenerBlock([weak](UInt32, const AudioObjectPropertyAddress*) {
            if (auto self = weak.lock())
                self->evaluate();
        });
        // A refused registration is tried again at the next pass.
        if (AudioObjectAddPropertyListenerBlock(object, &runningInputAddress, main_, block) == noErr)
            inputListeners_.emplace(object, std::move(block));
    }
    const auto isMatched = [&](AudioObjectID object) { return std::find(matched.begin(), matched.end(), object) != matched.end(); };
    // Listeners of processes that no longer match are removed here. erase() returns the next valid
    // iterator, so the loop advances by hand only when it keeps an entry.
    for (auto it = inputListeners_.begin(); it != inputListeners_.end();) {
        if (isMatched(it->first)) {
            ++it;
            continue;
        }
        AudioObjectRemovePropertyListenerBlock(it->first, &runningInputAddress, main_, it->second);
        it = inputListeners_.erase(it);
    }

    // With two processes running input, one stopping leaves active true and nothing is reported;
    // only when the second stops does onChange_ receive false.
    if (active != callActive_) {
        callActive_ = active;
        if (onChange_)
            onChange_(active);
    }
}

void TelephonyCallMonitor::stop()
{
    if (pollTimer_)
        pollTimer_->cancel();
    // From here on evaluate() returns early, so callbacks already queued on main_ cannot undo the
    // cleanup below.
    pollTimer_.reset();
    if (listListenerInstalled_ && listListenerBlock_)
        AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &listAddress_, main_, listListenerBlock_);
    listListenerBlock_.reset();
    listListenerInstalled_ = false;
    const auto runningInputAddress = global(kAudioProcessPropertyIsRunningInput);
    for (auto& [object, block] : inputListeners_)
        AudioObjectRemovePropertyListenerBlock(object, &runningInputAddress, main_, block);
    inputListeners_.clear();
    lastContribution_.clear();
    // The callback is dropped without a last call, so an owner that was told true gets no matching
    // false from stop().
    onChange_ = nullptr;
    callActive_ = false;
}

} // namespace hushcaster
