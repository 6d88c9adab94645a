/*
 * Runs each test against a freshly loaded driver and checks that no values are left behind. SetUp
 * puts the clock under manual control and notes the value counters before it makes the host;
 * TearDown ends IO, drops the host and compares the counters again. The other helpers wrap the
 * property and IO calls of the driver's entry table, so that tests can work with strings, id lists
 * and sample buffers.
 */
#include "DriverFixture.h"

namespace hushcaster::driver::test {

std::string fourccText(UInt32 code)
{
    std::string s(4, ' ');
    // The highest byte comes first: 0x676C6F62 gives 'g' from its top eight bits and reads 'glob'
    // as a whole.
    for (int i = 0; i < 4; ++i)
        s[i] = char((code >> (24 - 8 * i)) & 0xff);
    return "'" + s + "'";
}

void DriverTest::SetUp()
{
    PlugInSystemControl::useManual(kTimeBase, kStartTicks);
    PlugInSystemControl::takeLogLines();
    // Both counts are taken before the host exists, so whatever loading creates is part of the
    // balance TearDown checks.
    liveBefore = CFLiveObjectCount();
    overReleasesBefore = CFOverReleaseCount();
    host = std::make_unique<PlugInHost>(storage);
    ASSERT_EQ(host->load(HUSHCASTER_DRIVER_BUNDLE), "");
    ASSERT_EQ(host->initialize(), noErr);
}

void DriverTest::TearDown()
{
    // IO a test started by hand ends as the audio server would end it; the
    // driver itself never tears anything down.
    if (host && host->driver())
        for (AudioObjectID device : {kDevice, kMirror})
            while (entry().StopIO(driver(), device, 1) == noErr) {
            }
    host.reset();
    PlugInSystemControl::useReal();
    // An allocation failure that a test armed but did not use up must not reach later code.
    CFFailNextAllocations(0);
    EXPECT_EQ(CFOverReleaseCount(), overReleasesBefore) << "a value was released more often than retained";
    // Storage may hold what the driver wrote; it is the caller's and stays.
    storage.write("box acquired", nullptr);
    EXPECT_EQ(CFLiveObjectCount(), liveBefore) << "a value the driver handed out was never released";
}

void DriverTest::restartAudioServer()
{
    // The old host goes first; make_unique alone would build the new one while the old one still
    // exists.
    host.reset();
    host = std::make_unique<PlugInHost>(storage);
    ASSERT_EQ(host->load(HUSHCASTER_DRIVER_BUNDLE), "");
    ASSERT_EQ(host->initialize(), noErr);
}

std::string DriverTest::text(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope)
{
    auto got = get<CFStringRef>(object, selector, scope);
    if (got.status != noErr)
        return "<" + fourccText(UInt32(got.status)) + ">";
    std::string result;
    if (CFGetTypeID(got.value) == CFURLGetTypeID()) {
        CFStringRef path = CFURLCopyFileSystemPath(got.value);
        result = CFStringGetCStringPtr(path, kCFStringEncodingUTF8);
        CFRelease(path);
    } else {
        const char* chars = CFStringGetCStringPtr(got.value, kCFStringEncodingUTF8);
        result = chars ? chars : "<not a string>";
    }
    CFRelease(got.value);
    return result;
}

std::vector<AudioObjectID> DriverTest::ids(AudioObjectID object, AudioObjectPropertySelector selector,
    AudioObjectPropertyScope scope, UInt32 bufferBytes, OSStatus* status)
{
    std::vector<AudioObjectID> list(64, 0xdeadbeef);
    AudioObjectPropertyAddress address{selector, scope, 0};
    UInt32 used = 0;
    OSStatus result = entry().GetPropertyData(driver(), object, 0, &address, 0, nullptr, bufferBytes, &used, list.data());
    if (status)
        *status = result;
    // A refused call gives an empty list. Otherwise the bytes used decide the length: 4 used of a
    // 7-byte buffer give one id.
    list.resize(result == noErr ? used / sizeof(AudioObjectID) : 0);
    return list;
}

AudioServerPlugInIOCycleInfo DriverTest::cycle(Float64 current, Float64 input, Float64 output)
{
    AudioServerPlugInIOCycleInfo info{};
    info.mCurrentTime.mSampleTime = current;
    info.mInputTime.mSampleTime = input;
    info.mOutputTime.mSampleTime = output;
    return info;
}

OSStatus DriverTest::write(const std::vector<Float32>& samples, Float64 outputTime, Float64 currentTime)
{
    auto info = cycle(currentTime, 0, outputTime);
    // DoIOOperation takes a writable buffer, so the caller's samples are copied and stay as they
    // were.
    std::vector<Float32> buffer = samples;
    return entry().DoIOOperation(driver(), kDevice, kOutputStream, 1, kAudioServerPlugInIOOperationWriteMix,
        UInt32(buffer.size()), &info, buffer.data(), nullptr);
}

OSStatus DriverTest::read(std::vector<Float32>& samples, Float64 inputTime)
{
    auto info = cycle(inputTime, inputTime, 0);
    return entry().DoIOOperation(driver(), kDevice, kInputStream, 2, kAudioServerPlugInIOOperationReadInput,
        UInt32(samples.size()), &info, samples.data(), nullptr);
}

} // namespace hushcaster::driver::test
