/*
 * Calls the driver through its own interface, past the HAL, with the driver's object ids: 2 for
 * the box and 3 for the device. The setters hand back the driver's status for the test to check.
 * The client list and the property changes come from the host's records instead.
 */
#include "PublishedDriverSupport.h"

#include "platform/audio/plugin/PlugInHost.h"

namespace hushcaster::driver::test {

using namespace platform;

OSStatus setBoxAcquired(PublishedPlugIn& plugIn, bool acquired)
{
    AudioServerPlugInDriverRef driver = plugIn.host().driver();
    const AudioObjectPropertyAddress address{kAudioBoxPropertyAcquired, kAudioObjectPropertyScopeGlobal, 0};
    const UInt32 value = acquired ? 1 : 0;
    return (*driver)->SetPropertyData(driver, 2, 0, &address, 0, nullptr, sizeof value, &value);
}

OSStatus identifyBox(PublishedPlugIn& plugIn)
{
    AudioServerPlugInDriverRef driver = plugIn.host().driver();
    const AudioObjectPropertyAddress address{kAudioObjectPropertyIdentify, kAudioObjectPropertyScopeGlobal, 0};
    const UInt32 value = 1;
    return (*driver)->SetPropertyData(driver, 2, 0, &address, 0, nullptr, sizeof value, &value);
}

UInt32 driverDeviceIsRunning(PublishedPlugIn& plugIn)
{
    AudioServerPlugInDriverRef driver = plugIn.host().driver();
    const AudioObjectPropertyAddress address{kAudioDevicePropertyDeviceIsRunning, kAudioObjectPropertyScopeGlobal, 0};
    // Starts at 7, neither stopped nor running, so a read that leaves value untouched matches
    // neither 0 nor 1.
    UInt32 value = 7, used = 0;
    (*driver)->GetPropertyData(driver, 3, 0, &address, 0, nullptr, sizeof value, &used, &value);
    return value;
}

std::vector<std::int32_t> deviceClientPIDs(PublishedPlugIn& plugIn)
{
    std::vector<std::int32_t> pids;
    for (const auto& [client, pid] : plugIn.host().deviceClients(3))
        pids.push_back(pid);
    return pids;
}

int takeIdentifyNotifications(PublishedPlugIn& plugIn)
{
    int count = 0;
    // A record counts only when identify is its sole address; other changes taken here are not
    // handed on to the caller.
    for (const PropertyChangeRecord& record : plugIn.host().takePropertyChanges())
        count += record.object == 2 && record.addresses.size() == 1
            && record.addresses[0].mSelector == kAudioObjectPropertyIdentify;
    return count;
}

} // namespace hushcaster::driver::test
