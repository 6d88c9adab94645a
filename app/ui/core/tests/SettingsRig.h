/*
 * Builds the application state on the rig's main executor and lets a test add devices to the audio
 * world, then has the state read them with refresh(). Call make() first, since refresh() goes
 * through the pointer that make() fills.
 */
#pragma once

// AppState on virtual time in a stepped audio world, for the settings view
// models.

#include "ShellRig.h"

#include "hushcaster/ui/SettingsPanes.h"

#include <gtest/gtest.h>

namespace hushcaster::testing {

struct SettingsRig : ShellRig {
    std::shared_ptr<AppState> make(bool runtimeEnabled = true)
    {
        onMain([&] { state = AppState::make(runtimeEnabled, appStateServices()); });
        return state;
    }
    // runUntilIdle() drains the queue before this returns, so fn may capture the caller's locals
    // by reference.
    template <class F>
    void onMain(F fn)
    {
        harness.main().post(std::move(fn));
        harness.runUntilIdle();
    }

    platform::AudioObjectID addInput(std::string uid, std::string name, unsigned channels = 1,
        platform::UInt32 transport = platform::kAudioDeviceTransportTypeBuiltIn)
    {
        return world.addDevice({.uid = std::move(uid), .name = std::move(name), .inputBuffers = {channels},
            .transportType = transport});
    }
    platform::AudioObjectID addOutput(std::string uid, std::string name,
        platform::UInt32 transport = platform::kAudioDeviceTransportTypeBuiltIn)
    {
        return world.addDevice(
            {.uid = std::move(uid), .name = std::move(name), .outputBuffers = {2}, .transportType = transport});
    }
    void refresh()
    {
        onMain([&] {
            state->refreshOutputDevices();
            state->refreshInputDevices();
        });
    }

    std::shared_ptr<AppState> state;
};

// Runs a control's action as a click would.
template <class C>
const C& control(const RowContent& row, std::size_t index = 0)
{
    // Hands back a reference into the row, so the row must outlive it. A bad index or another
    // control type throws and fails the test.
    return std::get<C>(row.right.at(index));
}

} // namespace hushcaster::testing
