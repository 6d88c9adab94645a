#pragma once

// Holding the strings the HAL hands out. A string property read writes one
// CFStringRef of the shared value layer that the caller owns (a "copy"); a
// null reference read with noErr is the platform's "yields no string".

#include "platform/audio/plugin/CFValues.h"

#include <string>

namespace platform {

// The UTF-8 text of a string; empty for a null reference.
inline std::string CFStringToStdString(CFStringRef string)
{
    const char* text = string ? CFStringGetCStringPtr(string, kCFStringEncodingUTF8) : nullptr;
    return text ? std::string(text) : std::string();
}

// Owns one reference and releases it.
class CFStringOwner {
public:
    CFStringOwner() = default;
    explicit CFStringOwner(CFStringRef adopted) : ref_(adopted) { }
    CFStringOwner(const CFStringOwner&) = delete;
    CFStringOwner& operator=(const CFStringOwner&) = delete;
    CFStringOwner(CFStringOwner&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
    ~CFStringOwner() { reset(); }

    CFStringRef get() const { return ref_; }
    // The out-parameter of a property read (drops what was held).
    CFStringRef* out()
    {
        reset();
        return &ref_;
    }
    explicit operator bool() const { return ref_ != nullptr; }
    std::string str() const { return CFStringToStdString(ref_); }

private:
    void reset()
    {
        if (ref_)
            CFRelease(ref_);
        ref_ = nullptr;
    }
    CFStringRef ref_ = nullptr;
};

} // namespace platform
