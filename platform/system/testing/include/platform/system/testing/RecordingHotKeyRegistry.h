/*
 * Puts a recording and scripting layer over the real hot-key registry. Each overridden call first
 * writes its line to one shared log, then either answers with a scripted refusal or goes on to the
 * base class, which does the actual bookkeeping. Tests set up refusals beforehand and afterwards
 * compare the log and the base class's counts.
 */
#pragma once

#include "platform/system/HotKeys.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

// The hot-key registry with what a test scripts and reads: failures of the
// next calls, combinations another application holds, and every call in
// order ("InstallEventHandler", "RegisterEventHotKey 46 0x0300 HSHK 1", …).
class RecordingHotKeyRegistry final : public HotKeyRegistry {
public:
    OSStatus InstallEventHandler(EventTargetRef target, EventHandlerProcPtr handler, UInt32 numTypes,
        const EventTypeSpec* list, void* userData, EventHandlerRef* outRef) override
    {
        // Logged before the failure check, so a refused install shows up in calls() as well.
        calls_.push_back("InstallEventHandler");
        if (installFailure_)
            return *installFailure_;
        return HotKeyRegistry::InstallEventHandler(target, handler, numTypes, list, userData, outRef);
    }
    OSStatus RemoveEventHandler(EventHandlerRef handler) override
    {
        calls_.push_back("RemoveEventHandler");
        return HotKeyRegistry::RemoveEventHandler(handler);
    }
    OSStatus RegisterEventHotKey(UInt32 keyCode, UInt32 modifiers, EventHotKeyID hotKeyID, EventTargetRef target,
        OptionBits options, EventHotKeyRef* outRef) override
    {
        char line[96];
        // The modifiers are padded to four hex digits, so expected strings must be too: 0x300 is
        // written as 0x0300. snprintf cuts an overlong line to fit the buffer.
        std::snprintf(line, sizeof line, "RegisterEventHotKey %u 0x%04X %s %u", keyCode, modifiers,
            codeText(hotKeyID.signature).c_str(), hotKeyID.id);
        calls_.push_back(line);
        // A scripted failure wins over a taken combination. Both return before the base class is
        // reached, so outRef stays as the caller left it and nothing is registered.
        if (registerFailure_)
            return *registerFailure_;
        // Key code and modifiers must both match: taking 46 with 0x0300 leaves 46 with 0x0100
        // free.
        if (std::find(takenElsewhere_.begin(), takenElsewhere_.end(), std::make_pair(keyCode, modifiers))
            != takenElsewhere_.end())
            return eventHotKeyExistsErr;
        return HotKeyRegistry::RegisterEventHotKey(keyCode, modifiers, hotKeyID, target, options, outRef);
    }
    OSStatus UnregisterEventHotKey(EventHotKeyRef hotKey) override
    {
        calls_.push_back("UnregisterEventHotKey");
        return HotKeyRegistry::UnregisterEventHotKey(hotKey);
    }

    // The next InstallEventHandler (resp. RegisterEventHotKey) calls answer
    // this status and do nothing, until cleared with nullopt.
    void setInstallEventHandlerFailure(std::optional<OSStatus> status) { installFailure_ = status; }
    void setRegisterEventHotKeyFailure(std::optional<OSStatus> status) { registerFailure_ = status; }
    // A combination another application holds.
    void takenElsewhere(UInt32 keyCode, UInt32 modifiers) { takenElsewhere_.emplace_back(keyCode, modifiers); }
    using HotKeyRegistry::handlerCount;
    using HotKeyRegistry::hotKeyCount;
    // Refers to the live log, so calls made later appear in it too; copy it to keep a snapshot.
    const std::vector<std::string>& calls() const { return calls_; }

private:
    std::vector<std::pair<UInt32, UInt32>> takenElsewhere_;
    std::optional<OSStatus> installFailure_;
    std::optional<OSStatus> registerFailure_;
    std::vector<std::string> calls_;
};

} // namespace platform::testing
