/*
 * Gives the HAL calls, the audio units and the simulated world one shared set of plain types,
 * property codes and status values. Code on the HAL side names what it wants with an object id and
 * a three-part property address, while unit code uses an instance handle with a property id, scope
 * and element. Samples then travel in AudioBufferList, described by AudioStreamBasicDescription
 * and dated by AudioTimeStamp. Nearly all the ids and codes are aliases of the same 32-bit
 * integer, so the compiler does not notice when one kind is passed for another. The structs are
 * aggregates without default values or ownership: callers fill in the fields and keep the memory
 * behind the pointers alive.
 */
#pragma once

// The CoreAudio-shaped types and constants of the simulated audio world.
// Names follow the platform's so that application code reads the same; the
// values are ours except where the application depends on them (the
// four-character codes and the status codes it prints or compares).

#include <cstddef>
#include <cstdint>

namespace platform {

using OSStatus = std::int32_t;
using OSType = std::uint32_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using Float32 = float;
using Float64 = double;
using Boolean = std::uint8_t;

// A four-character code as the platform packs it: first character in the
// highest byte. fourcc("dIn ") == 0x64496e20.
constexpr std::uint32_t fourcc(const char (&code)[5])
{
    // Each char goes through uint8_t first, because where char is signed a byte of 0x80 or more
    // would sign-extend and overwrite the higher bytes. The parameter type takes exactly four
    // characters plus the terminator, so a three-letter code needs its trailing space or it does
    // not compile. For example, "glob" gives 0x676C6F62.
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16)
        | (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr OSStatus noErr = 0;

// ---- HAL objects and properties ---------------------------------------------

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

// Names one property of one object: which property, for which direction, on which element. All
// three parts belong to the key, so the same selector under input and output scope makes two
// different addresses.
struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;

    // Compares the three fields literally. A wildcard equals only the same wildcard here, so code
    // that wants wildcard matching has to test for it itself.
    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

// The bounds are floating point even where they hold whole frame counts, as in DeviceConfig's
// default buffer range of 15 to 4096.
struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};

// Zero means no object, which is also what a read with the ZeroValue fault yields. HalFault uses
// the same value to mean any object, so its sense depends on where it stands.
constexpr AudioObjectID kAudioObjectUnknown = 0;
// A fixed id, so clients can reach the system object without looking it up first; the device list
// and the default devices are properties of it.
constexpr AudioObjectID kAudioObjectSystemObject = 1;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourcc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourcc("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeWildcard = fourcc("****");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;
// All bits set rather than zero, because zero already names the main element.
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementWildcard = 0xFFFFFFFF;
// Has the same bits as the scope wildcard, 0x2A2A2A2A, but differs from the element wildcard.
constexpr AudioObjectPropertySelector kAudioObjectPropertySelectorWildcard = fourcc("****");

// Classes
constexpr AudioClassID kAudioObjectClassID = fourcc("aobj");
constexpr AudioClassID kAudioSystemObjectClassID = fourcc("asys");
constexpr AudioClassID kAudioDeviceClassID = fourcc("adev");
constexpr AudioClassID kAudioStreamClassID = fourcc("astr");
constexpr AudioClassID kAudioProcessClassID = fourcc("clnt");

// Properties of every object
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourcc("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = fourcc("bcls");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = fourcc("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = fourcc("ownd");

// The system object
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDevices = fourcc("dev#");
// The trailing space is part of the code: the last byte is 0x20.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultInputDevice = fourcc("dIn ");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyDefaultOutputDevice = fourcc("dOut");
constexpr AudioObjectPropertySelector kAudioHardwarePropertyProcessObjectList = fourcc("prs#");
// AudioWorld::restartService fires this one. Object ids held from before the restart are stale by
// then, so devices have to be found again by UID.
constexpr AudioObjectPropertySelector kAudioHardwarePropertyServiceRestarted = fourcc("srst");

// Devices
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreamConfiguration = fourcc("slay");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourcc("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourcc("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourcc("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSize = fourcc("fsiz");
constexpr AudioObjectPropertySelector kAudioDevicePropertyBufferFrameSizeRange = fourcc("fsz#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourcc("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourcc("goin");
// Frames, per direction (input or output scope): the device's own latency and
// the safety offset its IO keeps from the current time.
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourcc("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourcc("saft");
// Listener-only: fired when a device leaves the system.
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceHasGone = fourcc("gone");

constexpr UInt32 kAudioDeviceTransportTypeBuiltIn = fourcc("bltn");
constexpr UInt32 kAudioDeviceTransportTypeUSB = fourcc("usb ");
constexpr UInt32 kAudioDeviceTransportTypeVirtual = fourcc("virt");
constexpr UInt32 kAudioDeviceTransportTypeBluetooth = fourcc("blue");
constexpr UInt32 kAudioDeviceTransportTypeBluetoothLE = fourcc("blea");
constexpr UInt32 kAudioDeviceTransportTypeAggregate = fourcc("grup");

// Streams
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = fourcc("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = fourcc("schn");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourcc("sfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = fourcc("pft ");

// Process objects
constexpr AudioObjectPropertySelector kAudioProcessPropertyPID = fourcc("ppid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyBundleID = fourcc("pbid");
constexpr AudioObjectPropertySelector kAudioProcessPropertyDevices = fourcc("pdv#");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunning = fourcc("pir?");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningInput = fourcc("piri");
constexpr AudioObjectPropertySelector kAudioProcessPropertyIsRunningOutput = fourcc("piro");

// HAL status codes
constexpr OSStatus kAudioHardwareNoError = 0;
// The casts to a signed status keep the value positive, since an ASCII first character leaves the
// top bit clear. For example, "what" is 0x77686174, or 2003329396 in decimal.
constexpr OSStatus kAudioHardwareNotRunningError = OSStatus(fourcc("stop"));
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourcc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourcc("!obj"));
constexpr OSStatus kAudioHardwareBadDeviceError = OSStatus(fourcc("!dev"));
constexpr OSStatus kAudioHardwareBadStreamError = OSStatus(fourcc("!str"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourcc("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(fourcc("!dat"));
// A plain negative number, unlike the codes above, so it cannot be printed as four characters.
constexpr OSStatus kAudio_ParamError = -50;

// ---- Buffers, formats, time stamps ------------------------------------------

struct AudioBuffer {
    // Channels interleaved within this one buffer, which is 1 per buffer in a non-interleaved
    // list.
    UInt32 mNumberChannels;
    // Counted in bytes, not frames: 512 frames of interleaved stereo Float32 take 512 × 2 × 4 =
    // 4096.
    UInt32 mDataByteSize;
    // A bare pointer: destroying or copying the struct neither frees nor duplicates the samples.
    void* mData;
};

// Variable length: mNumberBuffers entries follow, allocate with
// audioBufferListSize(n).
struct AudioBufferList {
    UInt32 mNumberBuffers;
    // Declared with one entry, so sizeof and plain struct copies cover just the first buffer; a
    // longer list must be allocated and copied by its computed size.
    AudioBuffer mBuffers[1];
};

// Counts from the offset of the array so that the padding before it is included. Zero buffers are
// sized as one, which keeps the result large enough for the declared struct. With 64-bit pointers
// the array starts at byte 8 and an entry takes 16, so 0 and 1 give 24 and 2 gives 40.
constexpr std::size_t audioBufferListSize(UInt32 buffers)
{
    return offsetof(AudioBufferList, mBuffers) + sizeof(AudioBuffer) * (buffers == 0 ? 1 : buffers);
}

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

// For linear PCM the sizes must agree with each other and with the flags. Interleaved stereo
// Float32 has 8 bytes per frame; with the non-interleaved flag the byte counts describe a single
// channel's buffer, so it is 4, while mChannelsPerFrame stays 2.
struct AudioStreamBasicDescription {
    Float64 mSampleRate;
    AudioFormatID mFormatID;
    AudioFormatFlags mFormatFlags;
    UInt32 mBytesPerPacket;
    UInt32 mFramesPerPacket;
    UInt32 mBytesPerFrame;
    UInt32 mChannelsPerFrame;
    UInt32 mBitsPerChannel;
    UInt32 mReserved;
};
// One 8-byte rate and eight 4-byte fields leave no padding. The check stops a changed field from
// silently altering the byte size that property calls pass along.
static_assert(sizeof(AudioStreamBasicDescription) == 40);

constexpr AudioFormatID kAudioFormatLinearPCM = fourcc("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
// When this bit is clear, samples are little-endian.
constexpr AudioFormatFlags kAudioFormatFlagIsBigEndian = 1u << 1;
constexpr AudioFormatFlags kAudioFormatFlagIsSignedInteger = 1u << 2;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;
// Changes how buffers are laid out, not the sample type: a list then carries one buffer per
// channel.
constexpr AudioFormatFlags kAudioFormatFlagIsNonInterleaved = 1u << 5;

struct SMPTETime {
    std::int16_t mSubframes;
    std::int16_t mSubframeDivisor;
    UInt32 mCounter;
    UInt32 mType;
    UInt32 mFlags;
    std::int16_t mHours;
    std::int16_t mMinutes;
    std::int16_t mSeconds;
    std::int16_t mFrames;
};

// Bits of AudioTimeStamp::mFlags. A reader should test the bit before using the matching field,
// since zero can also be a real time.
constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

// The host clock's time base: nanoseconds = ticks × numer ÷ denom.
struct HostTimeBase {
    // Multiply before dividing, or integer division loses precision. With the world's base of
    // 125/3, 24 ticks give 24 × 125 ÷ 3 = 1000 ns, while 125 ÷ 3 taken first gives 41 and so 984
    // ns.
    UInt32 numer;
    UInt32 denom;
};

struct AudioTimeStamp {
    // Counts sample frames on the device's timeline, as a double, so it can hold fractions.
    Float64 mSampleTime;
    UInt64 mHostTime; // host clock ticks (HostTime.h)
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};

// ---- Audio components and units ---------------------------------------------

struct AudioComponentDescription {
    OSType componentType;
    // The field that tells the HAL output unit from the voice-processing one; unit faults and unit
    // traits are selected by this code too.
    OSType componentSubType;
    OSType componentManufacturer;
    UInt32 componentFlags;
    UInt32 componentFlagsMask;
};

struct OpaqueAudioComponent;
// Only declared here, so application code can pass the handle around but not look inside or delete
// it. AudioUnit is the same pointer type as AudioComponentInstance, so one handle serves creation,
// rendering and disposal.
struct ComponentInstanceRecord;
using AudioComponent = OpaqueAudioComponent*;
using AudioComponentInstance = ComponentInstanceRecord*;
using AudioUnit = AudioComponentInstance;

using AudioUnitPropertyID = UInt32;
using AudioUnitScope = UInt32;
using AudioUnitElement = UInt32;
using AudioUnitRenderActionFlags = UInt32;

constexpr OSType kAudioUnitType_Output = fourcc("auou");
constexpr OSType kAudioUnitSubType_HALOutput = fourcc("ahal");
constexpr OSType kAudioUnitSubType_VoiceProcessingIO = fourcc("vpio");
constexpr OSType kAudioUnitManufacturer_Apple = fourcc("appl");

// Unit scopes are small integers, unlike the four-character HAL scopes, yet both are UInt32: a HAL
// scope passed to a unit call compiles.
constexpr AudioUnitScope kAudioUnitScope_Global = 0;
constexpr AudioUnitScope kAudioUnitScope_Input = 1;
constexpr AudioUnitScope kAudioUnitScope_Output = 2;

constexpr AudioUnitPropertyID kAudioUnitProperty_StreamFormat = 8;
// A requested value may be clamped to the unit type's ceiling, so read it back before sizing
// render buffers from it.
constexpr AudioUnitPropertyID kAudioUnitProperty_MaximumFramesPerSlice = 14;
constexpr AudioUnitPropertyID kAudioUnitProperty_SetRenderCallback = 23;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_CurrentDevice = 2000;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_ChannelMap = 2002;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_EnableIO = 2003;
constexpr AudioUnitPropertyID kAudioOutputUnitProperty_SetInputCallback = 2005;
constexpr AudioUnitPropertyID kAUVoiceIOProperty_VoiceProcessingEnableAGC = 2101;
constexpr AudioUnitPropertyID kAUVoiceIOProperty_OtherAudioDuckingConfiguration = 2108;

// A bit within the flags passed by pointer, so it is combined with the others by OR rather than
// assigned over them.
constexpr AudioUnitRenderActionFlags kAudioUnitRenderAction_OutputIsSilence = 1u << 4;

using AUVoiceIOOtherAudioDuckingLevel = UInt32;
// The default is 0 and lies outside the ordered steps from 10 to 30, so it is not a level weaker
// than the minimum. A zero-initialised configuration selects it.
constexpr AUVoiceIOOtherAudioDuckingLevel kAUVoiceIOOtherAudioDuckingLevelDefault = 0;
constexpr AUVoiceIOOtherAudioDuckingLevel kAUVoiceIOOtherAudioDuckingLevelMin = 10;
constexpr AUVoiceIOOtherAudioDuckingLevel kAUVoiceIOOtherAudioDuckingLevelMid = 20;
constexpr AUVoiceIOOtherAudioDuckingLevel kAUVoiceIOOtherAudioDuckingLevelMax = 30;

// The one-byte Boolean is followed by three bytes of padding, making 8 in all; pass sizeof as the
// data size and compare field by field, not byte by byte.
struct AUVoiceIOOtherAudioDuckingConfiguration {
    Boolean mEnableAdvancedDucking;
    AUVoiceIOOtherAudioDuckingLevel mDuckingLevel;
};

using AURenderCallback = OSStatus (*)(void* inRefCon, AudioUnitRenderActionFlags* ioActionFlags,
    const AudioTimeStamp* inTimeStamp, UInt32 inBusNumber, UInt32 inNumberFrames, AudioBufferList* ioData);

// The callback is a plain function pointer, so a capturing lambda does not convert to it and state
// has to travel through the context pointer. Nothing here owns that context: it must stay alive
// until stopping, uninitializing or disposing the unit has returned noErr.
struct AURenderCallbackStruct {
    AURenderCallback inputProc;
    void* inputProcRefCon;
};

// Audio unit status codes
constexpr OSStatus kAudioUnitErr_InvalidProperty = -10879;
constexpr OSStatus kAudioUnitErr_InvalidParameter = -10878;
constexpr OSStatus kAudioUnitErr_InvalidElement = -10877;
constexpr OSStatus kAudioUnitErr_NoConnection = -10876;
constexpr OSStatus kAudioUnitErr_FailedInitialization = -10875;
constexpr OSStatus kAudioUnitErr_TooManyFramesToProcess = -10874;
constexpr OSStatus kAudioUnitErr_FormatNotSupported = -10868;
constexpr OSStatus kAudioUnitErr_Uninitialized = -10867;
constexpr OSStatus kAudioUnitErr_InvalidScope = -10866;
constexpr OSStatus kAudioUnitErr_PropertyNotWritable = -10865;
constexpr OSStatus kAudioUnitErr_CannotDoInCurrentContext = -10863;
constexpr OSStatus kAudioComponentErr_InstanceInvalidated = -66749;
constexpr OSStatus kAudioOutputUnitErr_InvalidDevice = -10851;

} // namespace platform
