#pragma once

// A small reference-counted value layer shaped like the platform's: strings,
// URLs, Booleans, numbers and UUIDs, shared by a host and its plug-ins.
//
// Ownership: functions named Create or Copy return a new reference that the
// caller releases with CFRelease. Constant strings (CFSTR) and the two
// Booleans are immortal: retaining or releasing them does nothing. Every
// other object counts as live from creation until its last release;
// CFLiveObjectCount() makes leaks visible. A freed object stays readable for a
// while (the last few thousand are kept as tombstones) so that releasing it
// again is counted by CFOverReleaseCount() instead of corrupting memory.
// Threads: every function is callable from any thread, never from a real-time
// thread (creation allocates).

#include "platform/audio/plugin/Export.h"
#include "platform/audio/plugin/PlugInCoreAudioTypes.h"

#include <cstddef>

namespace platform {

struct CFObject;
using CFTypeRef = const void*;
using CFStringRef = const CFObject*;
using CFURLRef = const CFObject*;
using CFBooleanRef = const CFObject*;
using CFNumberRef = const CFObject*;
using CFUUIDRef = const CFObject*;
using CFPropertyListRef = CFTypeRef;
using CFDictionaryRef = CFTypeRef;
using CFAllocatorRef = const void*;
using CFIndex = long;
using CFTypeID = unsigned long;
using CFStringEncoding = UInt32;
using CFOptionFlags = unsigned long;

constexpr CFAllocatorRef kCFAllocatorDefault = nullptr;
constexpr CFStringEncoding kCFStringEncodingUTF8 = 0x08000100;

enum CFComparisonResult : CFIndex { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };

enum CFNumberType : CFIndex { kCFNumberSInt32Type = 3, kCFNumberSInt64Type = 4, kCFNumberFloat64Type = 6 };

struct CFUUIDBytes {
    UInt8 byte0, byte1, byte2, byte3, byte4, byte5, byte6, byte7;
    UInt8 byte8, byte9, byte10, byte11, byte12, byte13, byte14, byte15;
};

// ---- Every object ----------------------------------------------------------
PLATFORM_PLUGIN_API CFTypeRef CFRetain(CFTypeRef object);
PLATFORM_PLUGIN_API void CFRelease(CFTypeRef object);
PLATFORM_PLUGIN_API CFTypeID CFGetTypeID(CFTypeRef object);
PLATFORM_PLUGIN_API CFIndex CFGetRetainCount(CFTypeRef object);
// Same type and same value (strings byte for byte, numbers by value).
PLATFORM_PLUGIN_API bool CFEqual(CFTypeRef a, CFTypeRef b);

PLATFORM_PLUGIN_API CFTypeID CFStringGetTypeID();
PLATFORM_PLUGIN_API CFTypeID CFURLGetTypeID();
PLATFORM_PLUGIN_API CFTypeID CFBooleanGetTypeID();
PLATFORM_PLUGIN_API CFTypeID CFNumberGetTypeID();
PLATFORM_PLUGIN_API CFTypeID CFUUIDGetTypeID();

// ---- Strings ---------------------------------------------------------------
PLATFORM_PLUGIN_API CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding);
// The immortal string for text; the same object for the same text.
PLATFORM_PLUGIN_API CFStringRef CFStringMakeConstant(const char* text);
#define CFSTR(text) ::platform::CFStringMakeConstant(text)
// The string's UTF-8 bytes, valid while the string lives.
PLATFORM_PLUGIN_API const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding);
// Exact byte-wise comparison; the options are accepted and ignored.
PLATFORM_PLUGIN_API CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags options);

// ---- Booleans and numbers --------------------------------------------------
PLATFORM_PLUGIN_API extern const CFBooleanRef kCFBooleanTrue;
PLATFORM_PLUGIN_API extern const CFBooleanRef kCFBooleanFalse;
PLATFORM_PLUGIN_API bool CFBooleanGetValue(CFBooleanRef boolean);
PLATFORM_PLUGIN_API CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value);
// Converts to the requested type; false when the conversion is lossy.
PLATFORM_PLUGIN_API bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value);

// ---- URLs ------------------------------------------------------------------
PLATFORM_PLUGIN_API CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path);
PLATFORM_PLUGIN_API CFStringRef CFURLCopyFileSystemPath(CFURLRef url);

// ---- UUIDs -----------------------------------------------------------------
// A new UUID object, or null when it cannot be made.
PLATFORM_PLUGIN_API CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes);
// The immortal UUID for these bytes.
PLATFORM_PLUGIN_API CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2,
    UInt8 b3, UInt8 b4, UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12,
    UInt8 b13, UInt8 b14, UInt8 b15);
PLATFORM_PLUGIN_API CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid);

// ---- Raw memory --------------------------------------------------------------
// Null when the memory cannot be had.
PLATFORM_PLUGIN_API void* CFAllocatorAllocate(CFAllocatorRef, CFIndex size, CFOptionFlags hint);
PLATFORM_PLUGIN_API void CFAllocatorDeallocate(CFAllocatorRef, void* memory);

// ---- Bundles -----------------------------------------------------------------
struct CFBundle;
using CFBundleRef = CFBundle*;
// The registered bundle with this identifier (not retained), or null.
PLATFORM_PLUGIN_API CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier);
// A new URL of resources/<name>.<type> when that file exists, else null.
PLATFORM_PLUGIN_API CFURLRef CFBundleCopyResourceURL(
    CFBundleRef bundle, CFStringRef name, CFStringRef type, CFStringRef subdirectory);

// ---- Bookkeeping for hosts and tests -------------------------------------------
// Objects created and not yet released for the last time (immortal ones excluded).
PLATFORM_PLUGIN_API std::size_t CFLiveObjectCount();
// Releases of an object whose count was already zero.
PLATFORM_PLUGIN_API std::size_t CFOverReleaseCount();
// The next n creations or allocations of this layer fail (return null).
PLATFORM_PLUGIN_API void CFFailNextAllocations(int n);
// Makes identifier known with its resource folder; registering again moves
// it. Bundle references stay valid for the life of the process.
PLATFORM_PLUGIN_API void CFBundleRegister(const char* identifier, const char* resourceDirectory);

} // namespace platform
