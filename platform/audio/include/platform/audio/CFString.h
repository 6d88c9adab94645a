#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The string objects the HAL hands out for string properties (names, UIDs,
// bundle identifiers). Pointer-sized, reference counted, immutable.
// A "copy" property read returns a reference the caller owns: release it with
// CFRelease (or hold it in a CFStringOwner). A null reference read with noErr
// is the platform's "yields no string".
// Threads: any thread; never on a real-time thread (allocates).
struct __CFString;
using CFStringRef = const __CFString*;

CFStringRef CFStringCreateWithUTF8(std::string_view text);
CFStringRef CFRetain(CFStringRef string);
void CFRelease(CFStringRef string);
// The UTF-8 text; empty for a null reference.
std::string CFStringGetUTF8(CFStringRef string);
// Live string objects in the process, for leak checks in tests.
std::size_t CFStringLiveCount();

// Owns one reference.
class CFStringOwner {
public:
    CFStringOwner() = default;
    explicit CFStringOwner(CFStringRef adopted) : ref_(adopted) { }
    CFStringOwner(const CFStringOwner&) = delete;
    CFStringOwner& operator=(const CFStringOwner&) = delete;
    CFStringOwner(CFStringOwner&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    ~CFStringOwner()
    {
        if (ref_)
            CFRelease(ref_);
    }
    CFStringRef get() const { return ref_; }
    // For reads: the out-parameter a property read fills.
    CFStringRef* out()
    {
        if (ref_)
            CFRelease(ref_);
        ref_ = nullptr;
        return &ref_;
    }
    explicit operator bool() const { return ref_ != nullptr; }
    std::string str() const { return CFStringGetUTF8(ref_); }

private:
    CFStringRef ref_ = nullptr;
};

} // namespace platform
