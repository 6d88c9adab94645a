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

} // namespace hushcaster::driver::test
