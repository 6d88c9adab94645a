#pragma once

#include "platform/audio/plugin/PlugInHost.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace hushcaster::driver::test {

using namespace platform;

// Object ids the driver publishes.
enum : AudioObjectID {
    kPlugIn = 1,
    kBox = 2,
    kDevice = 3,
    kInputStream = 4,
    kInputVolume = 5,
    kInputMute = 6,
    kOutputStream = 7,
    kOutputVolume = 8,
    kOutputMute = 9,
    kPitch = 10,
    kClockSource = 11,
    kMirror = 12,
};

constexpr AudioObjectPropertyScope kGlobal = kAudioObjectPropertyScopeGlobal;
constexpr AudioObjectPropertyScope kInput = kAudioObjectPropertyScopeInput;
constexpr AudioObjectPropertyScope kOutput = kAudioObjectPropertyScopeOutput;

// 24 MHz host ticks: exactly 500 ticks per frame at 48 kHz.
constexpr HostTimeBase kTimeBase{125, 3};
constexpr UInt64 kTicksPerFrame = 500;
constexpr UInt64 kStartTicks = 1'000'000'000;

std::string fourccText(UInt32 code);

template <class T>
struct Got {
    OSStatus status = 0;
    T value{};
    UInt32 used = 0;
};

// A freshly loaded and initialised driver behind the stand-in host, on the
// manual host clock and global queue. Every test ends with no value of the
// value layer left alive and none released too often.
class DriverTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Unloads the driver and loads it again with the same host storage: what
    // a restart of the audio server does.
    void restartAudioServer();

    AudioServerPlugInDriverRef driver() const { return host->driver(); }
    AudioServerPlugInDriverInterface& entry() const { return **host->driver(); }

    template <class T>
    Got<T> get(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kGlobal,
        UInt32 qualifierSize = 0, const void* qualifier = nullptr, UInt32 dataSize = sizeof(T), T initial = T{})
    {
        Got<T> got;
        got.value = initial;
        AudioObjectPropertyAddress address{selector, scope, 0};
        got.status = entry().GetPropertyData(
            driver(), object, 0, &address, qualifierSize, qualifier, dataSize, &got.used, &got.value);
        return got;
    }

    // The text of a string-valued property (the reference is released), or
    // "<status>" when the call failed.
    std::string text(AudioObjectID object, AudioObjectPropertySelector selector, AudioObjectPropertyScope scope = kGlobal);

    template <class T>
    OSStatus set(AudioObjectID object, AudioObjectPropertySelector selector, const T& value,
        AudioObjectPropertyScope scope = kGlobal)
    {
        AudioObjectPropertyAddress address{selector, scope, 0};
        return entry().SetPropertyData(driver(), object, 0, &address, 0, nullptr, sizeof(T), &value);
    }

    std::vector<AudioObjectID> ids(AudioObjectID object, AudioObjectPropertySelector selector,
        AudioObjectPropertyScope scope = kGlobal, UInt32 bufferBytes = 64, OSStatus* status = nullptr);

    // IO cycle information with these sample times.
    static AudioServerPlugInIOCycleInfo cycle(Float64 current, Float64 input, Float64 output);
    OSStatus write(const std::vector<Float32>& samples, Float64 outputTime, Float64 currentTime);
    OSStatus read(std::vector<Float32>& samples, Float64 inputTime);

    HostStorage storage;
    std::unique_ptr<PlugInHost> host;
    std::size_t liveBefore = 0;
    std::size_t overReleasesBefore = 0;
};

} // namespace hushcaster::driver::test
