/*
 * Implements a reference-counted UTF-8 string: creation hands out one reference, retain and
 * release move the count, and the release that ends it deletes the object. A process-wide counter
 * rises on creation and falls on deletion, however many references a string has.
 */
#include "platform/audio/CFString.h"

#include <atomic>

struct platform::__CFString {
    std::string text;
    std::atomic<long> references{1};
};

namespace platform {

namespace {
std::atomic<std::size_t> liveStrings{0};
}

CFStringRef CFStringCreateWithUTF8(std::string_view text)
{
    auto* string = new __CFString{std::string(text)};
    liveStrings.fetch_add(1, std::memory_order_relaxed);
    return string;
}

CFStringRef CFRetain(CFStringRef string)
{
    if (string)
        const_cast<__CFString*>(string)->references.fetch_add(1, std::memory_order_relaxed);
    return string;
}

void CFRelease(CFStringRef string)
{
    if (!string)
        return;
    auto* s = const_cast<__CFString*>(string);
    // fetch_sub returns the count before the decrement, so 1 marks the last owner; acquire-release
    // ordering makes the other owners' earlier uses happen before the delete.
    if (s->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        delete s;
        liveStrings.fetch_sub(1, std::memory_order_relaxed);
    }
}

std::string CFStringGetUTF8(CFStringRef string)
{
    return string ? string->text : std::string();
}

std::size_t CFStringLiveCount()
{
    return liveStrings.load(std::memory_order_relaxed);
}

} // namespace platform
