/*
 * Supplies the compile-time vocabulary with which a host addresses a driver's objects and reads
 * the answers; it holds no functions and no state. A selector joins a scope and an element in a
 * property address, which the driver's entry points take with an untyped buffer and a byte size.
 * The compiler therefore cannot match a selector to its value's type, and both sides must agree on
 * it. The records at the end travel through such buffers as raw bytes, so their layout is part of
 * the contract.
 */
#pragma once

// The CoreAudio-shaped types and constants that an audio-server plug-in and
// its host share beyond those of the simulated audio world. Names follow the
// platform's so that driver code reads the same; the four-character codes are
// the ones the driver answers with.

#include "platform/audio/CoreAudioTypes.h"

#include <cstddef>
#include <cstdint>

namespace platform {

using UInt8 = std::uint8_t;
using UInt16 = std::uint16_t;
using SInt64 = std::int64_t;

// A scope, so it belongs in the second member of a property address and not in the selector.
constexpr AudioObjectPropertyScope kAudioObjectPropertyScopePlayThrough = fourcc("ptru");

// ---- Classes ------------------------------------------------------------------

constexpr AudioClassID kAudioPlugInClassID = fourcc("aplg");
constexpr AudioClassID kAudioBoxClassID = fourcc("abox");
// Level, boolean and selector are the general control classes; volume, mute and clock source are
// their specialised forms. These are plain numbers, so no C++ type expresses that relation.
constexpr AudioClassID kAudioLevelControlClassID = fourcc("levl");
constexpr AudioClassID kAudioVolumeControlClassID = fourcc("vlme");
constexpr AudioClassID kAudioBooleanControlClassID = fourcc("togl");
constexpr AudioClassID kAudioMuteControlClassID = fourcc("mute");
constexpr AudioClassID kAudioStereoPanControlClassID = fourcc("span");
constexpr AudioClassID kAudioSelectorControlClassID = fourcc("slct");
constexpr AudioClassID kAudioClockSourceControlClassID = fourcc("clck");

// ---- Properties -----------------------------------------------------------------

// Every object
constexpr AudioObjectPropertySelector kAudioObjectPropertyModelName = fourcc("lmod");
constexpr AudioObjectPropertySelector kAudioObjectPropertyManufacturer = fourcc("lmak");
constexpr AudioObjectPropertySelector kAudioObjectPropertyIdentify = fourcc("iden");
constexpr AudioObjectPropertySelector kAudioObjectPropertySerialNumber = fourcc("snum");
constexpr AudioObjectPropertySelector kAudioObjectPropertyFirmwareVersion = fourcc("fwvn");
constexpr AudioObjectPropertySelector kAudioObjectPropertyControlList = fourcc("ctrl");

// Plug-ins
constexpr AudioObjectPropertySelector kAudioPlugInPropertyResourceBundle = fourcc("rsrc");
// A list's value is a packed array, so its entry count is the byte size divided by the size of one
// entry: 12 bytes of 4-byte object IDs are three objects.
constexpr AudioObjectPropertySelector kAudioPlugInPropertyBoxList = fourcc("box#");
constexpr AudioObjectPropertySelector kAudioPlugInPropertyDeviceList = fourcc("dev#");
// The UID to look up arrives as the qualifier, and the value returned is an object ID.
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
constexpr AudioObjectPropertySelector kAudioDevicePropertyModelUID = fourcc("muid");
constexpr AudioObjectPropertySelector kAudioDevicePropertyRelatedDevices = fourcc("akin");
constexpr AudioObjectPropertySelector kAudioDevicePropertyClockDomain = fourcc("clkd");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultDevice = fourcc("dflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyDeviceCanBeDefaultSystemDevice = fourcc("sflt");
constexpr AudioObjectPropertySelector kAudioDevicePropertyAvailableNominalSampleRates = fourcc("nsr#");
constexpr AudioObjectPropertySelector kAudioDevicePropertyIcon = fourcc("icon");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelsForStereo = fourcc("dch2");
constexpr AudioObjectPropertySelector kAudioDevicePropertyPreferredChannelLayout = fourcc("srnd");
// Counted in frames: the sample times from GetZeroTimeStamp step by this amount, so a period of
// 512 gives 0, 512, 1024.
constexpr AudioObjectPropertySelector kAudioDevicePropertyZeroTimeStampPeriod = fourcc("ring");

// Streams
constexpr AudioObjectPropertySelector kAudioStreamPropertyLatency = fourcc("ltnc");
constexpr AudioObjectPropertySelector kAudioStreamPropertyIsActive = fourcc("sact");
constexpr AudioObjectPropertySelector kAudioStreamPropertyTerminalType = fourcc("term");
// Both format lists are arrays of AudioStreamRangedDescription, so three formats take 168 bytes.
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailableVirtualFormats = fourcc("sfma");
constexpr AudioObjectPropertySelector kAudioStreamPropertyAvailablePhysicalFormats = fourcc("pfta");

// Terminal types are values that answer kAudioStreamPropertyTerminalType, not selectors.
constexpr UInt32 kAudioStreamTerminalTypeMicrophone = fourcc("micr");
constexpr UInt32 kAudioStreamTerminalTypeSpeaker = fourcc("spkr");

// Controls
constexpr AudioObjectPropertySelector kAudioControlPropertyScope = fourcc("cscp");
constexpr AudioObjectPropertySelector kAudioControlPropertyElement = fourcc("celm");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyScalarValue = fourcc("lcsv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelValue = fourcc("lcdv");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyDecibelRange = fourcc("lcdr");
// The two conversions use the data buffer both ways: it holds the number to convert on entry and
// the result on return, so it must not be cleared first.
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertScalarToDecibels = fourcc("lcsd");
constexpr AudioObjectPropertySelector kAudioLevelControlPropertyConvertDecibelsToScalar = fourcc("lcds");
constexpr AudioObjectPropertySelector kAudioBooleanControlPropertyValue = fourcc("bcvl");
constexpr AudioObjectPropertySelector kAudioStereoPanControlPropertyValue = fourcc("spcv");
constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyCurrentItem = fourcc("scci");
constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyAvailableItems = fourcc("scai");
// The qualifier carries the ID of the item whose name is wanted.
constexpr AudioObjectPropertySelector kAudioSelectorControlPropertyItemName = fourcc("scin");

// ---- Formats, layouts, time stamps ---------------------------------------------

struct AudioStreamRangedDescription {
    AudioStreamBasicDescription mFormat;
    AudioValueRange mSampleRateRange;
};
// 40 bytes of format plus 16 of rate range; a different size would shift the later entries of an
// array.
static_assert(sizeof(AudioStreamRangedDescription) == 56);

using AudioChannelLabel = UInt32;
using AudioChannelLayoutTag = UInt32;
// Labels run on from here, so the second channel of a stereo pair, the right one, is 2.
constexpr AudioChannelLabel kAudioChannelLabel_Left = 1;
// With this tag the channels are described by the array at the end of the layout, not by the
// bitmap.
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
    // Declared with one entry but used as the start of a longer array, so the buffer must be sized
    // by hand: 12 bytes of header plus 20 for each channel. Stereo needs 52 bytes, where sizeof
    // gives only 32.
    AudioChannelDescription mChannelDescriptions[1];
};
static_assert(sizeof(AudioChannelLayout) == 32);

} // namespace platform
