/*
 * Implements a small set of Core Foundation values on one reference-counted struct, with number
 * conversion, a plain allocator and a lookup of bundle resources. Created values start with one
 * reference and count as live; the release that drops the last one marks the object dead and parks
 * it in a bounded list instead of freeing it at once. Constants are kept by content in a
 * process-wide registry, or built at start-up for the two booleans, and ignore retain and release.
 * A bundle is found only after CFBundleRegister has named it and its resource directory.
 * Allocation failures can be injected, so callers must be ready for null from the create
 * functions.
 */
#include "platform/audio/plugin/CFValues.h"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>

namespace platform {

// The enumerators double as the type IDs handed out by CFGetTypeID, so they must stay distinct and
// non-zero: 0 is the answer for a null reference.
enum class Kind : CFTypeID { string = 7, url = 29, boolean = 21, number = 22, uuid = 31 };

// One layout serves every kind, and kind decides which of the value fields mean anything. The
// counters are mutable because retain and release reach the object through const references.
struct CFObject {
    Kind kind;
    bool immortal;
    mutable std::atomic<long> refs{1};
    std::string text; // string bytes, URL path
    bool flag = false; // Boolean
    CFNumberType numberType = kCFNumberSInt64Type;
    // Holds both integer widths; real is used instead when numberType is kCFNumberFloat64Type.
    SInt64 integer = 0;
    Float64 real = 0;
    CFUUIDBytes uuid{};
    mutable std::atomic<bool> dead{false};
};

namespace {

std::atomic<std::size_t> gLive{0};
std::atomic<std::size_t> gOverReleases{0};
std::atomic<int> gFailAllocations{0};

// Freed objects are kept for a while so that a late extra release lands on
// a tombstone instead of freed memory.
constexpr std::size_t kTombstones = 4096;
std::mutex gTombMutex;
// The list is never destroyed, so a release during static destruction still finds it. Callers hold
// gTombMutex.
std::deque<std::unique_ptr<CFObject>>& tombstones()
{
    static auto* list = new std::deque<std::unique_ptr<CFObject>>();
    return *list;
}

// Uses up one injected failure, if one is left. A failed exchange reloads n, so two threads cannot
// spend the same one and the count never drops below zero: after a setting of 2, two calls return
// true and the third false.
bool allocationFails()
{
    int n = gFailAllocations.load();
    while (n > 0) {
        if (gFailAllocations.compare_exchange_weak(n, n - 1))
            return true;
    }
    return false;
}

CFObject* make(Kind kind)
{
    if (allocationFails())
        return nullptr;
    auto* object = new CFObject;
    object->kind = kind;
    object->immortal = false;
    gLive.fetch_add(1);
    return object;
}

// Skips both the injected failures and the live count, so constants neither fail nor look like
// leaks.
CFObject* immortal(Kind kind)
{
    auto* object = new CFObject;
    object->kind = kind;
    object->immortal = true;
    return object;
}

const CFObject* object(CFTypeRef ref)
{
    return static_cast<const CFObject*>(ref);
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, CFObject*> strings;
    std::map<std::string, CFObject*> uuids;
    std::map<std::string, std::unique_ptr<CFBundle>> bundles;
};

// Never destroyed, so constants and bundle pointers stay valid through static destruction.
Registry& registry()
{
    static auto* r = new Registry();
    return *r;
}

} // namespace

struct CFBundle {
    std::string identifier;
    std::string resources;
};

CFTypeRef CFRetain(CFTypeRef ref)
{
    if (ref && !object(ref)->immortal)
        object(ref)->refs.fetch_add(1);
    return ref;
}

// With two references, the first release sees 2 and returns, the second sees 1 and retires the
// object, and a third finds it dead and is counted as an over-release.
void CFRelease(CFTypeRef ref)
{
    if (!ref)
        return;
    const CFObject* o = object(ref);
    if (o->immortal)
        return;
    if (o->dead.load()) {
        gOverReleases.fetch_add(1);
        return;
    }
    long before = o->refs.fetch_sub(1);
    if (before > 1)
        return;
    // Two releases of a last reference can both pass the dead test above; the one that arrives
    // second sees 0 here and is counted.
    if (before < 1) {
        gOverReleases.fetch_add(1);
        return;
    }
    o->dead.store(true);
    gLive.fetch_sub(1);
    std::lock_guard lock(gTombMutex);
    auto& list = tombstones();
    // The list takes ownership. Beyond kTombstones entries the oldest is really freed, and an
    // extra release can be recognised only until then.
    list.emplace_back(const_cast<CFObject*>(o));
    if (list.size() > kTombstones)
        list.pop_front();
}

CFTypeID CFGetTypeID(CFTypeRef ref)
{
    return ref ? CFTypeID(object(ref)->kind) : 0;
}

CFIndex CFGetRetainCount(CFTypeRef ref)
{
    if (!ref)
        return 0;
    return object(ref)->immortal ? std::numeric_limits<CFIndex>::max() : object(ref)->refs.load();
}

CFTypeID CFStringGetTypeID() { return CFTypeID(Kind::string); }
CFTypeID CFURLGetTypeID() { return CFTypeID(Kind::url); }
CFTypeID CFBooleanGetTypeID() { return CFTypeID(Kind::boolean); }
CFTypeID CFNumberGetTypeID() { return CFTypeID(Kind::number); }
CFTypeID CFUUIDGetTypeID() { return CFTypeID(Kind::uuid); }

bool CFEqual(CFTypeRef a, CFTypeRef b)
{
    // Identity comes first, so two nulls are equal, and a NaN number equals itself though not
    // another NaN object.
    if (a == b)
        return true;
    if (!a || !b || object(a)->kind != object(b)->kind)
        return false;
    const CFObject* x = object(a);
    const CFObject* y = object(b);
    switch (x->kind) {
    case Kind::string:
    case Kind::url:
        return x->text == y->text;
    case Kind::boolean:
        return x->flag == y->flag;
    case Kind::number:
        // If either side is real, both are compared as Float64, so integer 1 equals real 1.0.
        // Integers beyond 2^53 may round: 9007199254740993 equals real 9007199254740992.
        if (x->numberType == kCFNumberFloat64Type || y->numberType == kCFNumberFloat64Type) {
            Float64 u = x->numberType == kCFNumberFloat64Type ? x->real : Float64(x->integer);
            Float64 v = y->numberType == kCFNumberFloat64Type ? y->real : Float64(y->integer);
            return u == v;
        }
        return x->integer == y->integer;
    case Kind::uuid:
        return std::memcmp(&x->uuid, &y->uuid, sizeof(CFUUIDBytes)) == 0;
    }
    return false;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* text, CFStringEncoding)
{
    if (!text)
        return nullptr;
    CFObject* o = make(Kind::string);
    if (o)
        o->text = text;
    return o;
}

// Equal text yields the same object every time, so constants can be compared by pointer. The text
// must not be null, since it becomes a std::string key.
CFStringRef CFStringMakeConstant(const char* text)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.strings.try_emplace(text, nullptr);
    if (inserted) {
        it->second = immortal(Kind::string);
        it->second->text = text;
    }
    return it->second;
}

// The pointer is borrowed from the object and must not outlive it. The encoding is ignored: the
// bytes come back as they were stored.
const char* CFStringGetCStringPtr(CFStringRef string, CFStringEncoding)
{
    if (!string || object(string)->kind != Kind::string)
        return nullptr;
    return object(string)->text.c_str();
}

CFComparisonResult CFStringCompare(CFStringRef a, CFStringRef b, CFOptionFlags)
{
    int c = std::strcmp(CFStringGetCStringPtr(a, kCFStringEncodingUTF8) ?: "",
        CFStringGetCStringPtr(b, kCFStringEncodingUTF8) ?: "");
    return c < 0 ? kCFCompareLessThan : c > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

namespace {
CFObject* makeBoolean(bool value)
{
    CFObject* o = immortal(Kind::boolean);
    o->flag = value;
    return o;
}
} // namespace

// Both constants are built during static initialisation, so initialisers in other source files
// must not rely on them being set.
const CFBooleanRef kCFBooleanTrue = makeBoolean(true);
const CFBooleanRef kCFBooleanFalse = makeBoolean(false);

bool CFBooleanGetValue(CFBooleanRef boolean)
{
    return boolean && object(boolean)->kind == Kind::boolean && object(boolean)->flag;
}

CFNumberRef CFNumberCreate(CFAllocatorRef, CFNumberType type, const void* value)
{
    if (!value)
        return nullptr;
    CFObject* o = make(Kind::number);
    if (!o)
        return nullptr;
    o->numberType = type;
    switch (type) {
    case kCFNumberSInt32Type: {
        // Read at its own width and then widened, so only four bytes are taken from the caller and
        // −1 stays −1.
        SInt32 v;
        std::memcpy(&v, value, sizeof v);
        o->integer = v;
        break;
    }
    case kCFNumberSInt64Type:
        std::memcpy(&o->integer, value, sizeof o->integer);
        break;
    case kCFNumberFloat64Type:
        std::memcpy(&o->real, value, sizeof o->real);
        break;
    }
    return o;
}

namespace {

// A stored real as an integer of type Int: the fraction dropped, values
// beyond the type's range held at its ends, NaN as 0. exact says whether the
// integer is the real itself.
template <class Int>
Int integerOfReal(Float64 real, bool& exact)
{
    // For SInt32 the limits are −2147483648 and 2147483648. The upper one is derived by negation
    // because the largest SInt64, 2^63−1, has no exact Float64.
    constexpr Float64 lowest = Float64(std::numeric_limits<Int>::min()); // −2^(bits−1), exact
    constexpr Float64 beyond = -lowest; // the first value past the largest
    Int v = 0;
    // The range is tested before the cast, as converting an out-of-range real to an integer is
    // undefined. NaN fails all three comparisons and leaves v at 0.
    if (real >= beyond)
        v = std::numeric_limits<Int>::max();
    else if (real < lowest)
        v = std::numeric_limits<Int>::min();
    else if (real == real)
        v = Int(real);
    // Converting back is not proof enough: real 2^63 is held at 2^63−1, which rounds to 2^63
    // again, so the range test is needed to report it as inexact.
    exact = real >= lowest && real < beyond && Float64(v) == real;
    return v;
}

} // namespace

bool CFNumberGetValue(CFNumberRef number, CFNumberType type, void* value)
{
    if (!number || !value || object(number)->kind != Kind::number)
        return false;
    const CFObject* o = object(number);
    bool isReal = o->numberType == kCFNumberFloat64Type;
    switch (type) {
    case kCFNumberSInt32Type: {
        // Like the platform: the value is converted, and a lossy conversion
        // is reported while the converted value is still stored.
        bool exact = true;
        // An integer keeps its low 32 bits: 4294967297 stores 1, and the comparison below then
        // returns false.
        auto v = isReal ? integerOfReal<SInt32>(o->real, exact) : SInt32(std::uint32_t(o->integer));
        std::memcpy(value, &v, sizeof v);
        return exact && (isReal || SInt64(v) == o->integer);
    }
    case kCFNumberSInt64Type: {
        bool exact = true;
        SInt64 v = isReal ? integerOfReal<SInt64>(o->real, exact) : o->integer;
        std::memcpy(value, &v, sizeof v);
        return exact;
    }
    case kCFNumberFloat64Type: {
        // Rounding of a large integer is not reported here; the result is true either way.
        Float64 v = isReal ? o->real : Float64(o->integer);
        std::memcpy(value, &v, sizeof v);
        return true;
    }
    }
    return false;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef path)
{
    const char* text = CFStringGetCStringPtr(path, kCFStringEncodingUTF8);
    if (!text)
        return nullptr;
    CFObject* o = make(Kind::url);
    if (o)
        o->text = text;
    return o;
}

CFStringRef CFURLCopyFileSystemPath(CFURLRef url)
{
    if (!url || object(url)->kind != Kind::url)
        return nullptr;
    return CFStringCreateWithCString(nullptr, object(url)->text.c_str(), kCFStringEncodingUTF8);
}

CFUUIDRef CFUUIDCreateFromUUIDBytes(CFAllocatorRef, CFUUIDBytes bytes)
{
    CFObject* o = make(Kind::uuid);
    if (o)
        o->uuid = bytes;
    return o;
}

CFUUIDRef CFUUIDGetConstantUUIDWithBytes(CFAllocatorRef, UInt8 b0, UInt8 b1, UInt8 b2, UInt8 b3, UInt8 b4,
    UInt8 b5, UInt8 b6, UInt8 b7, UInt8 b8, UInt8 b9, UInt8 b10, UInt8 b11, UInt8 b12, UInt8 b13, UInt8 b14,
    UInt8 b15)
{
    CFUUIDBytes bytes{b0, b1, b2, b3, b4, b5, b6, b7, b8, b9, b10, b11, b12, b13, b14, b15};
    // The key is built with an explicit length, so zero bytes inside the UUID do not cut it short.
    std::string key(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto [it, inserted] = r.uuids.try_emplace(key, nullptr);
    if (inserted) {
        it->second = immortal(Kind::uuid);
        it->second->uuid = bytes;
    }
    return it->second;
}

CFUUIDBytes CFUUIDGetUUIDBytes(CFUUIDRef uuid)
{
    if (!uuid || object(uuid)->kind != Kind::uuid)
        return CFUUIDBytes{};
    return object(uuid)->uuid;
}

void* CFAllocatorAllocate(CFAllocatorRef, CFIndex size, CFOptionFlags)
{
    // A size of zero or less returns null without using up an injected failure.
    if (size <= 0 || allocationFails())
        return nullptr;
    return std::malloc(std::size_t(size));
}

void CFAllocatorDeallocate(CFAllocatorRef, void* memory)
{
    std::free(memory);
}

// The result is borrowed and is not a CFObject, so it must not be passed to CFRetain or CFRelease.
CFBundleRef CFBundleGetBundleWithIdentifier(CFStringRef identifier)
{
    const char* id = CFStringGetCStringPtr(identifier, kCFStringEncodingUTF8);
    if (!id)
        return nullptr;
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    auto it = r.bundles.find(id);
    return it == r.bundles.end() ? nullptr : it->second.get();
}

// Builds directory/subdirectory/name.type, leaving out a null subdirectory or type, and returns a
// URL only if that path is a regular file. The caller releases it.
CFURLRef CFBundleCopyResourceURL(CFBundleRef bundle, CFStringRef name, CFStringRef type, CFStringRef subdirectory)
{
    const char* n = CFStringGetCStringPtr(name, kCFStringEncodingUTF8);
    if (!bundle || !n)
        return nullptr;
    std::string path;
    {
        // CFBundleRegister may replace the directory meanwhile, so it is copied under the lock,
        // which is let go before the file system is touched.
        std::lock_guard lock(registry().mutex);
        path = bundle->resources;
    }
    if (const char* sub = CFStringGetCStringPtr(subdirectory, kCFStringEncodingUTF8))
        path += std::string("/") + sub;
    path += std::string("/") + n;
    if (const char* t = CFStringGetCStringPtr(type, kCFStringEncodingUTF8))
        path += std::string(".") + t;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return nullptr;
    CFObject* o = make(Kind::url);
    if (o)
        o->text = path;
    return o;
}

// Counts created objects whose last reference is still held; constants, tombstones and
// CFAllocatorAllocate memory are not included.
std::size_t CFLiveObjectCount()
{
    return gLive.load();
}

std::size_t CFOverReleaseCount()
{
    return gOverReleases.load();
}

// Replaces whatever count was left rather than adding to it, so 0 ends the injection.
void CFFailNextAllocations(int n)
{
    gFailAllocations.store(n);
}

void CFBundleRegister(const char* identifier, const char* resourceDirectory)
{
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    // Bundle references stay valid for the life of the process.
    auto& bundle = r.bundles[identifier];
    // Registering an identifier again reuses its object, so pointers handed out earlier see the
    // new directory.
    if (!bundle)
        bundle = std::make_unique<CFBundle>(CFBundle{identifier, {}});
    bundle->resources = resourceDirectory;
}

} // namespace platform
