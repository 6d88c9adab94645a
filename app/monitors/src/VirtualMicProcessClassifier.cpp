/*
 * Sorts process observations into clients of one target input device and sums them up as a single
 * result. classify() checks each process step by step and stops as soon as it proves irrelevant,
 * vanished or unreadable. Vanished processes leave no trace, while failed reads are kept because
 * they put an inactive verdict in doubt. activity() then condenses a classification into one
 * label, which rawValue() turns into text.
 */
#include "hushcaster/monitors/VirtualMicProcessClassifier.h"

#include <algorithm>

namespace hushcaster {

using Classifier = VirtualMicProcessClassifier;

const char* Classifier::rawValue(Activity activity)
{
    switch (activity) {
    case Activity::unknown: return "unknown";
    case Activity::idle: return "idle";
    case Activity::selected: return "selected";
    case Activity::active: return "active";
    }
    return "unknown";
}

// Matches the exact spelling, so "Idle" gives nullopt and not Activity::unknown.
std::optional<Classifier::Activity> Classifier::activity(std::string_view raw)
{
    for (auto a : {Activity::unknown, Activity::idle, Activity::selected, Activity::active})
        if (raw == rawValue(a))
            return a;
    return std::nullopt;
}

Classifier::Activity Classifier::activity(const Classification& c)
{
    switch (c.result) {
    case Result::active: return Activity::active;
    case Result::inactive: return c.selectedClients.empty() ? Activity::idle : Activity::selected;
    case Result::unavailable: return Activity::unknown;
    }
    return Activity::unknown;
}

Classifier::Classification Classifier::classify(const std::vector<ProcessObservation>& observations,
    AudioObjectID targetDeviceID, std::int32_t selfPID, const std::string& selfBundleID)
{
    Classification out;
    auto& failures = out.failedReads;

    for (const auto& o : observations) {
        const AudioObjectID id = o.objectID;

        // Input devices: a failure is listed even though the process may not
        // use the target at all.
        if (auto s = o.inputDeviceIDs.failedStatus()) {
            failures.push_back({id, *s});
            continue;
        }
        const auto* devices = o.inputDeviceIDs.valueIf();
        if (!devices || std::find(devices->begin(), devices->end(), targetDeviceID) == devices->end())
            continue;

        // Process identifier. Failures found from here on stay pending until
        // the process is known not to be this application or to have vanished.
        std::vector<FailedRead> pending;
        if (o.pid.isVanished())
            continue;
        const std::int32_t* pid = o.pid.valueIf();
        if (pid && *pid == selfPID)
            continue;
        // A failed pid read does not end the checks, because the bundle identifier can still show
        // that the process is this application, whose failures must not count.
        if (auto s = o.pid.failedStatus())
            pending.push_back({id, *s});
        const bool identified = pid != nullptr;

        // Bundle identifier.
        std::optional<std::string> bundleID;
        if (o.bundleID.isVanished())
            continue;
        if (auto s = o.bundleID.failedStatus()) {
            pending.push_back({id, *s});
        } else {
            const auto& value = *o.bundleID.valueIf();
            if (value && *value == selfBundleID)
                continue;
            // An empty value means the process has no bundle, which does not stop it from being a
            // client.
            bundleID = value;
        }

        // A Client needs a pid, so without one only the failures are kept.
        if (!identified) {
            failures.insert(failures.end(), pending.begin(), pending.end());
            continue;
        }

        if (o.startToken.isVanished())
            continue;
        if (auto s = o.startToken.failedStatus()) {
            failures.insert(failures.end(), pending.begin(), pending.end());
            failures.push_back({id, *s});
            continue;
        }

        if (o.isRunningInput.isVanished())
            continue;
        if (auto s = o.isRunningInput.failedStatus()) {
            failures.insert(failures.end(), pending.begin(), pending.end());
            failures.push_back({id, *s});
            continue;
        }

        Client client{id, *pid, *o.startToken.valueIf(), std::move(bundleID)};
        // Copied here before the move below empties it. A running client appears in both lists.
        if (*o.isRunningInput.valueIf())
            out.activeClients.push_back(client);
        out.selectedClients.push_back(std::move(client));
        // A failed bundle read alone still yields a client, with no bundle identifier and the
        // failure listed beside it.
        failures.insert(failures.end(), pending.begin(), pending.end());
    }

    // One active client settles the result whatever else failed. With one idle client and one
    // failed read the result is unavailable, since the unread process might be recording.
    if (!out.activeClients.empty())
        out.result = Result::active;
    else if (!failures.empty())
        out.result = Result::unavailable;
    else
        out.result = Result::inactive;
    return out;
}

} // namespace hushcaster
