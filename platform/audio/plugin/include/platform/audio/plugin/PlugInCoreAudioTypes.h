#pragma once

// The CoreAudio-shaped base types and constants that an audio-server plug-in
// and its host share. Names follow the platform's so that driver code reads
// the same; the four-character codes are the ones the driver answers with.

#include <cstddef>
#include <cstdint>

namespace platform {

using OSStatus = std::int32_t;
using OSType = std::uint32_t;
using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using UInt32 = std::uint32_t;
using SInt32 = std::int32_t;
using UInt64 = std::uint64_t;
using SInt64 = std::int64_t;
using Float32 = float;
using Float64 = double;
using Boolean = std::uint8_t;

// A four-character code as the platform packs it: first character in the
// highest byte. fourcc("dIn ") == 0x64496e20.
constexpr std::uint32_t fourcc(const char (&code)[5])
{
    return (std::uint32_t(std::uint8_t(code[0])) << 24) | (std::uint32_t(std::uint8_t(code[1])) << 16)
        | (std::uint32_t(std::uint8_t(code[2])) << 8) | std::uint32_t(std::uint8_t(code[3]));
}

constexpr OSStatus noErr = 0;

using AudioObjectID = UInt32;
using AudioClassID = UInt32;
using AudioObjectPropertySelector = UInt32;
using AudioObjectPropertyScope = UInt32;
using AudioObjectPropertyElement = UInt32;

struct AudioObjectPropertyAddress {
    AudioObjectPropertySelector mSelector;
    AudioObjectPropertyScope mScope;
    AudioObjectPropertyElement mElement;

    friend bool operator==(const AudioObjectPropertyAddress&, const AudioObjectPropertyAddress&) = default;
};

struct AudioValueRange {
    Float64 mMinimum;
    Float64 mMaximum;
};
static_assert(sizeof(AudioValueRange) == 16);

constexpr AudioObjectID kAudioObjectUnknown = 0;

constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeGlobal = fourcc("glob");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeInput = fourcc("inpt");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopeOutput = fourcc("outp");
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = fourcc("ptru");
constexpr AudioObjectPropertyElement kAudioObjectPropertyElementMain = 0;

// ---- Classes ------------------------------------------------------------------

constexpr AudioClassID kAudioObjectClassID = fourcc("aobj");
constexpr AudioClassID kAudioPlugInClassID = fourcc("aplg");
constexpr AudioClassID kAudioBoxClassID = fourcc("abox");
constexpr AudioClassID kAudioDeviceClassID = fourcc("adev");
constexpr AudioClassID kAudioStreamClassID = fourcc("astr");
constexpr AudioClassID kAudioLevelControlClassID = fourcc("levl");
constexpr AudioClassID kAudioVolumeControlClassID = fourcc("vlme");
constexpr AudioClassID kAudioBooleanControlClassID = fourcc("togl");
constexpr AudioClassID kAudioMuteControlClassID = fourcc("mute");
constexpr AudioClassID kAudioStereoPanControlClassID = fourcc("span");
constexpr AudioClassID kAudioSelectorControlClassID = fourcc("slct");
constexpr AudioClassID kAudioClockSourceControlClassID = fourcc("clck");

// ---- Properties -----------------------------------------------------------------

// Every object
constexpr AudioObjectPropertySelector kAudioObjectPropertyBaseClass = fourcc("bcls");
constexpr AudioObjectPropertySelector kAudioObjectPropertyClass = fourcc("clas");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwner = fourcc("stdv");
constexpr AudioObjectPropertySelector kAudioObjectPropertyName = fourcc("lnam");
constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = fourcc("lmod");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = fourcc("lmak");
constexpr AudioObjectPropertySelector kAudioObjectPropertyOwnedObjects = fourcc("ownd");
constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = fourcc("iden");
constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = fourcc("snum");
constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = fourcc("fwvn");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = fourcc("ctrl");

// Plug-ins
constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = fourcc("rsrc");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = fourcc("box#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = fourcc("dev#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToBox = fourcc("uidb");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyTranslateUIDToDevice = fourcc("uidd");

// Boxes
constexpr AudioObjectPropertySelector kAudioBoxPropertyBoxUID = fourcc("buid");
constexpr AudioObjectPropertySelector kAudioBoxPropertyTransportType = fourcc("tran");
constexpr AudioObjectPropertySelector kAudioBoxPropertyHasAudio = fourcc("bhau");
constexpr AudioObjectPropertySelector kAudioBoxPropertyHasVideo = fourcc("bhvi");
constexpr AudioObjectPropertySelector kAudioBoxPropertyHasMIDI = fourcc("bhmi");
constexpr AudioObjectPropertySelector kAudioBoxPropertyIsProtected = fourcc("bpro");
constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquired = fourcc("bxon");
constexpr AudioObjectPropertySelector kAudioBoxPropertyAcquisitionFailed = fourcc("bxof");
constexpr AudioObjectPropertySelector kAudioBoxPropertyDeviceList = fourcc("bdv#");

// Devices
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceUID = fourcc("uid ");
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourcc("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyTransportType = fourcc("tran");
constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = fourcc("akin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = fourcc("clkd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsAlive = fourcc("livn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceIsRunning = fourcc("goin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = fourcc("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = fourcc("sflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyLatency = fourcc("ltnc");
constexpr AudioObjectPropertySelector kAudioDevicePropertySafetyOffset = fourcc("saft");
constexpr AudioObjectPropertySelector kAudioDevicePropertyStreams = fourcc("stm#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyNominalSampleRate = fourcc("nsrt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = fourcc("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = fourcc("icon");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIsHidden = fourcc("hidn");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = fourcc("dch2");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = fourcc("srnd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = fourcc("ring");

// Streams
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = fourcc("ltnc");
constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = fourcc("sact");
constexpr AudioObjectPropertySelector kAudioStreamPropertyDirection = fourcc("sdir");
constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = fourcc("term");
constexpr AudioObjectPropertySelector kAudioStreamPropertyStartingChannel = fourcc("schn");
constexpr AudioObjectPropertySelector kAudioStreamPropertyVirtualFormat = fourcc("sfmt");
constexpr AudioObjectPropertySelector kAudioStreamPropertyPhysicalFormat = fourcc("pft ");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = fourcc("sfma");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = fourcc("pfta");

constexpr UInt32 kAudioStreamTerminalTypeMicrophone = fourcc("micr");
constexpr UInt32 kAudioStreamTerminalTypeSpeaker = fourcc("spkr");

// Controls
constexpr AudioObjectPropertySelector kAudioControlPropertyScope = fourcc("cscp");
constexpr AudioObjectPropertySelector kAudioControlPropertyElement = fourcc("celm");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = fourcc("lcsv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = fourcc("lcdv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = fourcc("lcdr");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = fourcc("lcsd");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = fourcc("lcds");
constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = fourcc("bcvl");
constexpr AudioObjectPropertySelector kAudioStereoPanControlPropertyValue = fourcc("spcv");
constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyCurrentItem = fourcc("scci");
constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyAvailableItems = fourcc("scai");
constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemName = fourcc("scin");

constexpr UInt32 kAudioDeviceTransportTypeVirtual = fourcc("virt");

// ---- Status codes ------------------------------------------------------------

constexpr OSStatus kAudioHardwareNoError = 0;
constexpr OSStatus kAudioHardwareUnspecifiedError = OSStatus(fourcc("what"));
constexpr OSStatus kAudioHardwareUnknownPropertyError = OSStatus(fourcc("who?"));
constexpr OSStatus kAudioHardwareBadPropertySizeError = OSStatus(fourcc("!siz"));
constexpr OSStatus kAudioHardwareIllegalOperationError = OSStatus(fourcc("nope"));
constexpr OSStatus kAudioHardwareBadObjectError = OSStatus(fourcc("!obj"));
constexpr OSStatus kAudioHardwareUnsupportedOperationError = OSStatus(fourcc("unop"));
constexpr OSStatus kAudioDeviceUnsupportedFormatError = OSStatus(fourcc("!dat"));

// ---- Formats, layouts, time stamps ---------------------------------------------

using AudioFormatID = UInt32;
using AudioFormatFlags = UInt32;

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
static_assert(sizeof(AudioStreamBasicDescription) == 40);

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
static_assert(sizeof(AudioStreamRangedDescription) == 56);

constexpr AudioFormatID kAudioFormatLinearPCM = fourcc("lpcm");
constexpr AudioFormatFlags kAudioFormatFlagIsFloat = 1u << 0;
constexpr AudioFormatFlags kAudioFormatFlagIsPacked = 1u << 3;

using AudioChannelLabel = UInt32;
using AudioChannelLayoutTag = UInt32;
constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
constexpr AudioChannelLayoutTag kAudioChannelLayoutTag_UseChannelDescriptions = 0;

struct AudioChannelDescription {
    AudioChannelLabel mChannelLabel;
    UInt32 mChannelFlags;
    Float32 mCoordinates[3];
};

// Variable length: mNumberChannelDescriptions entries; the one-entry form is
// 32 bytes.
struct AudioChannelLayout {
    AudioChannelLayoutTag mChannelLayoutTag;
    UInt32 mChannelBitmap;
    UInt32 mNumberChannelDescriptions;
    AudioChannelDescription mChannelDescriptions[1];
};
static_assert(sizeof(AudioChannelLayout) == 32);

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

constexpr UInt32 kAudioTimeStampSampleTimeValid = 1u << 0;
constexpr UInt32 kAudioTimeStampHostTimeValid = 1u << 1;

struct AudioTimeStamp {
    Float64 mSampleTime;
    UInt64 mHostTime;
    Float64 mRateScalar;
    UInt64 mWordClockTime;
    SMPTETime mSMPTETime;
    UInt32 mFlags;
    UInt32 mReserved;
};

} // namespace platform
