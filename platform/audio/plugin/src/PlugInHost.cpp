/*
 * Loads an audio-server plug-in bundle and plays the HAL's part towards its driver: it finds the
 * factory through Info.plist, hands the driver a table of host callbacks and runs IO on its
 * devices. Driver callbacks land in static functions that recover the PlugInHost from the host
 * reference and record what was asked; control calls and cycles go out through driver_. load() has
 * to succeed before initialize(), and a device needs startIO before its cycles run. ioMutex_
 * serialises the control calls that touch IO, while cycles enter through a per-device atomic gate
 * instead of a lock.
 */
#include "platform/audio/plugin/PlugInHost.h"

#include "platform/audio/InputFile.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <plist/plist.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <dlfcn.h>
#include <filesystem>
#include <thread>
#include <utility>

namespace platform {

// ---- HostStorage ------------------------------------------------------------------

HostStorage::~HostStorage()
{
    // Each stored value carries the one reference that write() took.
    for (auto& [key, value] : values_)
        CFRelease(value);
}

// The caller gets a reference of its own and has to release it; an unknown key gives nullptr.
// Retaining under the lock keeps a concurrent write() from releasing the value in between.
CFPropertyListRef HostStorage::copy(const std::string& key) const
{
    std::lock_guard lock(mutex_);
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : CFRetain(it->second);
}

// Replaces the value of a key, or deletes the key when value is null. The old entry is erased
// first because emplace would leave an existing one as it is.
void HostStorage::write(const std::string& key, CFPropertyListRef value)
{
    CFPropertyListRef old = nullptr;
    {
        std::lock_guard lock(mutex_);
        auto it = values_.find(key);
        if (it != values_.end()) {
            old = it->second;
            values_.erase(it);
        }
        if (value)
            values_.emplace(key, CFRetain(value));
    }
    CFRelease(old);
}

// ---- Host interface -------------------------------------------------------------------

struct PlugInHost::HostRecord {
    AudioServerPlugInHostInterface interface; // first: the host reference points here
    PlugInHost* owner;
};

// The driver passes back the pointer it got in Initialize, the address of the record's interface
// member. Being the first member, it shares the record's address, and this cast depends on that.
PlugInHost& PlugInHost::self(AudioServerPlugInHostRef host)
{
    return *reinterpret_cast<const HostRecord*>(host)->owner;
}

// Runs on whichever thread the driver calls from. The change is recorded before the observer hears
// of it, and also when no observer is set. A count of 0 may come with a null address list.
OSStatus PlugInHost::propertiesChanged(
    AudioServerPlugInHostRef host, AudioObjectID object, UInt32 count, const AudioObjectPropertyAddress* addresses)
{
    if (!host || (count > 0 && !addresses))
        return kAudioHardwareIllegalOperationError;
    PlugInHost& h = self(host);
    PropertyChangeRecord record{object, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)};
    {
        std::lock_guard lock(h.recordMutex_);
        h.changes_.push_back(record);
    }
    // The pointer is copied under the lock and called outside it, so the observer may itself be
    // replaced during the call, and the function being run lives until the call is over.
    std::shared_ptr<const std::function<void(const PropertyChangeRecord&)>> observer;
    {
        std::lock_guard lock(h.observerMutex_);
        observer = h.observer_;
    }
    if (observer)
        (*observer)(record);
    return noErr;
}

// A key without a value answers noErr with *out set to null; otherwise the driver receives a
// reference that it has to release.
OSStatus PlugInHost::copyFromStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef* out)
{
    const char* name = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    if (!host || !name || !out)
        return kAudioHardwareIllegalOperationError;
    *out = self(host).storage_.copy(name);
    return noErr;
}

OSStatus PlugInHost::writeToStorage(AudioServerPlugInHostRef host, CFStringRef key, CFPropertyListRef data)
{
    // Called while the driver may hold its own locks: record and return,
    // never call back into the driver from here.
    const char* name = CFStringGetCStringPtr(key, kCFStringEncodingUTF8);
    if (!host || !name)
        return kAudioHardwareIllegalOperationError;
    PlugInHost& h = self(host);
    h.storage_.write(name, data);
    std::lock_guard lock(h.recordMutex_);
    h.storageWrites_.emplace_back(name);
    return noErr;
}

OSStatus PlugInHost::requestDeviceConfigurationChange(
    AudioServerPlugInHostRef host, AudioObjectID device, UInt64 action, void* info)
{
    if (!host)
        return kAudioHardwareIllegalOperationError;
    PlugInHost& h = self(host);
    {
        std::lock_guard lock(h.recordMutex_);
        // An empty answer marks the request as pending; performConfigurationChanges() later fills
        // in the driver's status.
        h.configurationChanges_.push_back({device, action, info, std::nullopt});
    }
    // Later, on a thread of the host's own, never inside the driver's call.
    globalQueueAsync([&h] { h.performConfigurationChanges(); });
    return noErr;
}

// ---- Loading ------------------------------------------------------------------------

namespace {

// 32 digits, 4 dashes and the terminator fill the 37 characters exactly. load() looks the plug-in
// type up by this upper-case text, so the plist key has to be spelled the same way.
std::string uuidText(CFUUIDRef uuid)
{
    CFUUIDBytes b = CFUUIDGetUUIDBytes(uuid);
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b.byte0,
        b.byte1, b.byte2, b.byte3, b.byte4, b.byte5, b.byte6, b.byte7, b.byte8, b.byte9, b.byte10, b.byte11, b.byte12,
        b.byte13, b.byte14, b.byte15);
    return text;
}

// A missing node or one of another type gives an empty string, which load() treats as an absent
// entry. plist_get_string_val allocates the text it returns, hence the free.
std::string stringValue(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return {};
    char* value = nullptr;
    plist_get_string_val(node, &value);
    std::string result = value ? value : "";
    free(value);
    return result;
}

// How deep the arrays and dictionaries of an Info.plist may nest: a real one
// nests three or four levels, and the property-list parser recurses once per
// level, so a much deeper file would run it out of stack.
constexpr int kMaxPlistNesting = 64;

// Scans the tags in a loop, so its own stack use does not grow with the nesting. With a limit of
// 2, a dict in an array in a dict reaches depth 3 and returns true, while arrays that follow one
// another stay at depth 1, since each closing tag takes its level back.
bool isPlistNestedDeeperThan(std::string_view xml, int maxDepth)
{
    int depth = 0;
    for (std::size_t at = xml.find('<'); at != std::string_view::npos; at = xml.find('<', at + 1)) {
        const std::string_view tag = xml.substr(at + 1);
        const bool closing = tag.starts_with('/');
        const std::string_view name = closing ? tag.substr(1) : tag;
        std::size_t length = name.starts_with("array") ? 5 : name.starts_with("dict") ? 4 : 0;
        // The character after the name decides: a tag called arrays does not count as array, and a
        // name that ends with the text is skipped.
        if (length == 0 || length == name.size() || (name[length] != '>' && name[length] != '/'
                && !std::isspace(static_cast<unsigned char>(name[length]))))
            continue;
        if (closing) {
            --depth;
            continue;
        }
        const std::size_t end = name.find('>', length);
        if (end != std::string_view::npos && name[end - 1] == '/')
            continue; // <array/>: empty, nothing inside
        if (++depth > maxDepth)
            return true;
    }
    return false;
}

// The bundle's Info.plist, or why it cannot be used. Only a regular file
// is read: a FIFO would hold the host for good, a device such as /dev/zero
// never ends.
std::string readInfoPlist(const std::string& bundlePath, std::string& xml)
{
    const std::filesystem::path path = bundlePath + "/Contents/Info.plist";
    std::error_code missing;
    // With an error code, exists() returns false instead of throwing, so a path that cannot be
    // examined is reported as a missing Info.plist too.
    if (!std::filesystem::exists(path, missing))
        return "no Info.plist in " + bundlePath;
    try {
        const std::vector<std::uint8_t> bytes = readInputFile(path);
        xml.assign(bytes.begin(), bytes.end());
    } catch (const InputFileError& e) {
        return e.what();
    }
    if (isPlistNestedDeeperThan(xml, kMaxPlistNesting))
        return path.string() + " nests more than " + std::to_string(kMaxPlistNesting) + " levels deep";
    return {};
}

// Frees the tree on whichever return load() takes. The nodes load() looks up belong to the tree
// and are not freed one by one.
struct PlistHolder {
    plist_t root = nullptr;
    ~PlistHolder()
    {
        if (root)
            plist_free(root);
    }
};

} // namespace

// The record keeps the address of this host, so the object has to stay where it is while a driver
// holds the reference.
PlugInHost::PlugInHost(HostStorage& storage)
    : storage_(storage)
    , record_(std::make_unique<HostRecord>(HostRecord{
          {&PlugInHost::propertiesChanged, &PlugInHost::copyFromStorage, &PlugInHost::writeToStorage,
              &PlugInHost::requestDeviceConfigurationChange},
          this}))
{
}

// The order matters: IO is stopped with one StopIO per counted start, queued work is drained, the
// driver is released, and only then is the library with its code closed.
PlugInHost::~PlugInHost()
{
    if (driver_) {
        // This lock ends before the flush below, because a queued performConfigurationChanges()
        // takes ioMutex_ as well and could not finish while it was held. Such a call then finds
        // the clients cleared and restarts no IO.
        std::lock_guard lock(ioMutex_);
        for (auto& io : ioStates_) {
            pause(*io);
            for (auto& [client, count] : io->clients)
                for (int i = 0; i < count; ++i)
                    (*driver_)->StopIO(driver_, io->device, client);
            io->clients.clear();
        }
    }
    // Work the driver queued must not outlive its code.
    PlugInSystemControl::flushGlobalQueue();
    if (driver_)
        (*driver_)->Release(driver_);
    if (library_)
        dlclose(library_);
}

// Returns an empty string on success and the reason otherwise. library_ and driver_ are set at the
// very end, so a failed load leaves both null, and each failure after dlopen has to close the
// library itself.
std::string PlugInHost::load(const std::string& bundlePath)
{
    if (library_)
        return "a plug-in is already loaded";
    std::string xml;
    if (std::string refusal = readInfoPlist(bundlePath, xml); !refusal.empty())
        return refusal;
    PlistHolder plist;
    plist_from_memory(xml.data(), uint32_t(xml.size()), &plist.root);
    if (!plist.root || plist_get_node_type(plist.root) != PLIST_DICT)
        return "Info.plist is not a dictionary";

    std::string identifier = stringValue(plist_dict_get_item(plist.root, "CFBundleIdentifier"));
    std::string executable = stringValue(plist_dict_get_item(plist.root, "CFBundleExecutable"));
    // The executable name becomes part of a path, so a slash is refused: a name such as ../x would
    // lead out of Contents/Linux.
    if (identifier.empty() || executable.empty() || executable.find('/') != std::string::npos)
        return "Info.plist lacks a valid CFBundleIdentifier or CFBundleExecutable";

    // CFPlugInTypes maps a type UUID to an array of factory UUIDs, and CFPlugInFactories maps a
    // factory UUID to a function name. Only the first factory of the array is tried.
    plist_t types = plist_dict_get_item(plist.root, "CFPlugInTypes");
    plist_t factories = plist_dict_get_item(plist.root, "CFPlugInFactories");
    plist_t forType = types ? plist_dict_get_item(types, uuidText(kAudioServerPlugInTypeUUID).c_str()) : nullptr;
    if (!forType || plist_get_node_type(forType) != PLIST_ARRAY || plist_array_get_size(forType) == 0)
        return "Info.plist registers no factory for the audio-server plug-in type";
    std::string factoryUUID = stringValue(plist_array_get_item(forType, 0));
    std::string factoryName = factories && plist_get_node_type(factories) == PLIST_DICT
        ? stringValue(plist_dict_get_item(factories, factoryUUID.c_str()))
        : std::string();
    if (factoryName.empty())
        return "Info.plist names no function for factory " + factoryUUID;

    // Comes before dlopen, which already runs the library's static constructors.
    CFBundleRegister(identifier.c_str(), (bundlePath + "/Contents/Resources").c_str());

    std::string path = bundlePath + "/Contents/Linux/" + executable + ".so";
    // RTLD_NOW makes an unresolved symbol fail here with a message, not later in the middle of a
    // driver call.
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return std::string("cannot open ") + path + ": " + dlerror();
    auto factory = reinterpret_cast<AudioServerPlugInFactory>(dlsym(library, factoryName.c_str()));
    if (!factory) {
        dlclose(library);
        return "no factory function " + factoryName;
    }
    void* unknown = factory(kCFAllocatorDefault, kAudioServerPlugInTypeUUID);
    if (!unknown) {
        dlclose(library);
        return "the factory made no plug-in";
    }
    // The object is a pointer to a pointer to a function table. One dereference reaches
    // QueryInterface, and the undereferenced pointer goes in as its first argument.
    auto* iunknown = *static_cast<AudioServerPlugInDriverInterface**>(unknown);
    void* driver = nullptr;
    HRESULT result =
        iunknown->QueryInterface(unknown, CFUUIDGetUUIDBytes(kAudioServerPlugInDriverInterfaceUUID), &driver);
    if (result != S_OK || !driver) {
        dlclose(library);
        return "the plug-in has no driver interface";
    }
    library_ = library;
    driver_ = static_cast<AudioServerPlugInDriverRef>(driver);
    return {};
}

OSStatus PlugInHost::initialize()
{
    if (!driver_ || initialized_)
        return kAudioHardwareIllegalOperationError;
    // Set before the call, so a driver whose Initialize failed is not initialised a second time;
    // another attempt takes a new host.
    initialized_ = true;
    return (*driver_)->Initialize(driver_, &record_->interface);
}

// ---- Records --------------------------------------------------------------------------

void PlugInHost::setPropertyChangeObserver(std::function<void(const PropertyChangeRecord&)> observer)
{
    // An empty function becomes a null pointer, so propertiesChanged() has only the pointer to
    // test. The old observer may still be running on another thread when this returns.
    auto shared = observer ? std::make_shared<const std::function<void(const PropertyChangeRecord&)>>(std::move(observer))
                           : nullptr;
    std::lock_guard lock(observerMutex_);
    observer_ = std::move(shared);
}

// Hands the records over and leaves an empty list, so a change is returned once. storageWrites()
// and configurationChanges() return copies and keep theirs.
std::vector<PropertyChangeRecord> PlugInHost::takePropertyChanges()
{
    std::lock_guard lock(recordMutex_);
    return std::exchange(changes_, {});
}

std::vector<std::string> PlugInHost::storageWrites() const
{
    std::lock_guard lock(recordMutex_);
    return storageWrites_;
}

std::vector<ConfigurationChangeRequest> PlugInHost::configurationChanges() const
{
    std::lock_guard lock(recordMutex_);
    return configurationChanges_;
}

// Works through the requests without an answer, oldest first. ioMutex_ is held throughout, so two
// queued calls cannot take the same request. One the driver adds meanwhile is picked up by this
// same loop.
void PlugInHost::performConfigurationChanges()
{
    if (!driver_)
        return;
    std::lock_guard io(ioMutex_);
    for (std::size_t next = 0;; ++next) {
        ConfigurationChangeRequest request;
        {
            std::lock_guard lock(recordMutex_);
            while (next < configurationChanges_.size() && configurationChanges_[next].answer)
                ++next;
            if (next == configurationChanges_.size())
                return;
            // Copied because the lock is released during the driver call, when a new request may
            // reallocate the vector. The index stays valid, as entries are appended and not
            // removed.
            request = configurationChanges_[next];
        }
        DeviceIO* running = ioOf(request.device, false);
        if (running && running->clients.empty())
            running = nullptr;
        // IO stops for the change and is restored from the client counts, which stay untouched: a
        // client with a count of 2 gets two StopIO calls and later two StartIO calls.
        if (running) {
            pause(*running);
            for (auto& [client, count] : running->clients)
                for (int i = 0; i < count; ++i)
                    (*driver_)->StopIO(driver_, request.device, client);
        }
        const OSStatus answer
            = (*driver_)->PerformDeviceConfigurationChange(driver_, request.device, request.action, request.info);
        {
            std::lock_guard lock(recordMutex_);
            configurationChanges_[next].answer = answer;
        }
        if (running) {
            for (auto& [client, count] : running->clients)
                for (int i = 0; i < count; ++i)
                    (*driver_)->StartIO(driver_, request.device, client);
            // The time line starts over after a pause.
            running->lastZeroSampleTime.reset();
            running->nextCycleSampleTime.reset();
            running->lastCycleMeasuredTime.reset();
            running->cycleBegun = false;
            // The change may have altered the sample rate, so the measured rate gives way to the
            // nominal one until two new time stamps allow a measurement.
            running->ticksPerFrame = nominalTicksPerFrame(request.device);
            resume(*running);
        }
    }
}

// The client is recorded once the driver has accepted it. recordMutex_ is not held during the
// driver call, as the driver may call back into propertiesChanged(), which takes it.
OSStatus PlugInHost::addDeviceClient(AudioObjectID device, UInt32 clientID, std::int32_t pid)
{
    if (!driver_)
        return kAudioHardwareIllegalOperationError;
    const AudioServerPlugInClientInfo info{clientID, pid, true, nullptr};
    const OSStatus status = (*driver_)->AddDeviceClient(driver_, device, &info);
    if (status == noErr) {
        std::lock_guard lock(recordMutex_);
        deviceClients_[device][clientID] = pid;
    }
    return status;
}

OSStatus PlugInHost::removeDeviceClient(AudioObjectID device, UInt32 clientID)
{
    if (!driver_)
        return kAudioHardwareIllegalOperationError;
    std::int32_t pid = 0;
    {
        std::lock_guard lock(recordMutex_);
        auto clients = deviceClients_.find(device);
        if (clients == deviceClients_.end() || !clients->second.contains(clientID))
            return kAudioHardwareIllegalOperationError;
        // The driver is told the same process ID on removal as it was when the client was added.
        pid = clients->second[clientID];
    }
    const AudioServerPlugInClientInfo info{clientID, pid, true, nullptr};
    const OSStatus status = (*driver_)->RemoveDeviceClient(driver_, device, &info);
    // The record goes whatever the driver answered. The subscript may create the device's entry
    // again if another removal has just dropped it, and the empty check clears that away.
    std::lock_guard lock(recordMutex_);
    deviceClients_[device].erase(clientID);
    if (deviceClients_[device].empty())
        deviceClients_.erase(device);
    return status;
}

std::map<UInt32, std::int32_t> PlugInHost::deviceClients(AudioObjectID device) const
{
    std::lock_guard lock(recordMutex_);
    auto clients = deviceClients_.find(device);
    return clients == deviceClients_.end() ? std::map<UInt32, std::int32_t>{} : clients->second;
}

// ---- IO -------------------------------------------------------------------------------

AudioObjectID PlugInHost::streamOf(AudioObjectID device, AudioObjectPropertyScope scope) const
{
    // There is room for a single ID, so IO uses the first stream the driver reports for the scope.
    // A device with none gives kAudioObjectUnknown.
    AudioObjectPropertyAddress address{kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain};
    AudioObjectID stream = kAudioObjectUnknown;
    UInt32 used = 0;
    if ((*driver_)->GetPropertyData(driver_, device, 0, &address, 0, nullptr, sizeof stream, &used, &stream) != noErr
        || used < sizeof stream)
        return kAudioObjectUnknown;
    return stream;
}

Float64 PlugInHost::nominalTicksPerFrame(AudioObjectID device) const
{
    AudioObjectPropertyAddress address{
        kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
    Float64 rate = 0;
    UInt32 used = 0;
    // Written as a negated comparison so that NaN falls back to 48000 as well.
    if ((*driver_)->GetPropertyData(driver_, device, 0, &address, 0, nullptr, sizeof rate, &used, &rate) != noErr
        || !(rate > 0))
        rate = 48000.0;
    HostTimeBase base = hostClockTimeBase();
    // Ticks times numer / denom are nanoseconds, so this is ticks per second divided by the rate:
    // a 1/1 time base at 48000 gives about 20833.3 ticks per frame.
    return Float64(base.denom) / Float64(base.numer) * 1'000'000'000.0 / rate;
}

// The callers hold ioMutex_. Returns nullptr for a device without a state when make is false, or
// when all kMaxIODevices places are taken.
PlugInHost::DeviceIO* PlugInHost::ioOf(AudioObjectID device, bool make)
{
    for (auto& io : ioStates_)
        if (io->device == device)
            return io.get();
    if (!make || ioStates_.size() == kMaxIODevices)
        return nullptr;
    ioStates_.push_back(std::make_unique<DeviceIO>(device));
    // The release store publishes a fully built state to enter(), which reads the slots without a
    // lock. Its address stays the same when the vector grows, because the vector holds pointers.
    ioSlots_[ioStates_.size() - 1].store(ioStates_.back().get(), std::memory_order_release);
    return ioStates_.back().get();
}

void PlugInHost::pause(DeviceIO& io)
{
    // Closing the gate first keeps new cycles out, so the wait below is for one cycle at most.
    // Calling this from inside a cycle of the same device would wait for itself without end.
    io.gate.fetch_and(~DeviceIO::kOpen, std::memory_order_acq_rel);
    // A cycle inside ends within its buffer's time.
    while (io.gate.load(std::memory_order_acquire) & DeviceIO::kInside)
        std::this_thread::yield();
}

void PlugInHost::resume(DeviceIO& io)
{
    io.gate.fetch_or(DeviceIO::kOpen, std::memory_order_release);
}

// The way in for the IO thread, which does not block here: a closed gate, an unknown device or a
// caller already inside gives nullptr. Each successful call needs a leave(), or pause() would spin
// on.
PlugInHost::DeviceIO* PlugInHost::enter(AudioObjectID device)
{
    if (!driver_)
        return nullptr;
    for (auto& slot : ioSlots_) {
        DeviceIO* io = slot.load(std::memory_order_acquire);
        // Slots are filled in order, so the first null one ends the search.
        if (io == nullptr)
            return nullptr;
        if (io->device != device)
            continue;
        std::uint32_t open = DeviceIO::kOpen;
        return io->gate.compare_exchange_strong(
                   open, DeviceIO::kOpen | DeviceIO::kInside, std::memory_order_acquire, std::memory_order_relaxed)
            ? io
            : nullptr;
    }
    return nullptr;
}

void PlugInHost::leave(DeviceIO& io)
{
    // Clears the inside bit alone, so a pause() that closed the gate in the meantime keeps it
    // closed.
    io.gate.fetch_and(~DeviceIO::kInside, std::memory_order_release);
}

OSStatus PlugInHost::startIO(AudioObjectID device, UInt32 clientID)
{
    if (!driver_)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(ioMutex_);
    DeviceIO* io = ioOf(device, true);
    if (!io)
        return kAudioHardwareIllegalOperationError;
    // IO (of the device's other clients) pauses while the driver starts it.
    pause(*io);
    const OSStatus status = (*driver_)->StartIO(driver_, device, clientID);
    // The first client sets up the streams and a fresh time line; later clients join the one
    // already counting.
    if (status == noErr && io->clients.empty()) {
        io->inputStream = streamOf(device, kAudioObjectPropertyScopeInput);
        io->outputStream = streamOf(device, kAudioObjectPropertyScopeOutput);
        io->lastZeroSampleTime.reset();
        io->nextCycleSampleTime.reset();
        io->lastCycleMeasuredTime.reset();
        io->cycleBegun = false;
        io->ticksPerFrame = nominalTicksPerFrame(device);
    }
    if (status == noErr)
        ++io->clients[clientID];
    // After a failed first start there are no clients, and the gate stays closed.
    if (!io->clients.empty())
        resume(*io);
    return status;
}

OSStatus PlugInHost::stopIO(AudioObjectID device, UInt32 clientID)
{
    if (!driver_)
        return kAudioHardwareIllegalOperationError;
    std::lock_guard lock(ioMutex_);
    DeviceIO* io = ioOf(device, false);
    if (!io || !io->clients.contains(clientID))
        return kAudioHardwareIllegalOperationError;
    pause(*io);
    const OSStatus status = (*driver_)->StopIO(driver_, device, clientID);
    // The client is forgotten when its last start is undone. If the driver refuses the stop, the
    // count stays and cycles go on.
    if (status == noErr && --io->clients[clientID] == 0)
        io->clients.erase(clientID);
    if (!io->clients.empty())
        resume(*io);
    return status;
}

// Works on state guarded by the gate and not by a mutex: the caller must have come in through
// enter().
OSStatus PlugInHost::beginLocked(
    DeviceIO& io, AudioObjectID device, UInt32 clientID, UInt32 frames, IOCycleTimes* times, UInt64 now)
{
    Float64 zeroSampleTime = 0;
    UInt64 zeroHostTime = 0;
    UInt64 seed = 0;
    OSStatus status = (*driver_)->GetZeroTimeStamp(driver_, device, clientID, &zeroSampleTime, &zeroHostTime, &seed);
    if (status != noErr)
        return status;
    // The device's rate as measured between two zero time stamps.
    if (io.lastZeroSampleTime && zeroSampleTime > *io.lastZeroSampleTime && zeroHostTime > io.lastZeroHostTime)
        io.ticksPerFrame = Float64(zeroHostTime - io.lastZeroHostTime) / (zeroSampleTime - *io.lastZeroSampleTime);
    // Kept for the next measurement. Stamps 48000 samples and 1,000,200,000 ticks apart give
    // 20837.5 ticks per frame; a repeated stamp leaves the rate as it was.
    io.lastZeroSampleTime = zeroSampleTime;
    io.lastZeroHostTime = zeroHostTime;

    // Host times are unsigned, so the smaller is taken from the larger. A zero time stamp ahead of
    // now then gives a negative offset, not a huge positive one.
    const Float64 sinceZero = now >= zeroHostTime ? Float64(now - zeroHostTime) : -Float64(zeroHostTime - now);
    const Float64 measured = zeroSampleTime + sinceZero / io.ticksPerFrame;
    // The time line counts on while this cycle comes within a buffer and a
    // half of one buffer after the last (a wake-up's jitter, or a whole cycle
    // the server's clock skipped). Judged against the last cycle, not against
    // the count: the offset a skipped cycle leaves between the count and the
    // clock is kept, and a later drift of the clocks by a fraction of a frame
    // does not start the time line over.
    Float64 current = std::round(measured);
    // With 512 frames and a first cycle measured at 1000.2, current is 1000 and the count goes to
    // 1512. A second cycle measured at 1520 is 7.8 frames off the expected 1512.2, within 768, so
    // current is 1512. Had it been measured at 2600, 1087.8 frames off, the time line would have
    // restarted at 2600.
    if (io.nextCycleSampleTime && io.lastCycleMeasuredTime
        && std::fabs(measured - (*io.lastCycleMeasuredTime + frames)) <= 1.5 * Float64(frames))
        current = *io.nextCycleSampleTime;
    io.nextCycleSampleTime = current + frames;
    io.lastCycleMeasuredTime = measured;

    AudioServerPlugInIOCycleInfo& cycle = io.cycle;
    cycle = {};
    cycle.mIOCycleCounter = ++io.cycles;
    cycle.mNominalIOBufferFrameSize = frames;
    cycle.mCurrentTime.mSampleTime = current;
    cycle.mCurrentTime.mHostTime = now;
    cycle.mCurrentTime.mFlags = kAudioTimeStampSampleTimeValid | kAudioTimeStampHostTimeValid;
    cycle.mInputTime = cycle.mCurrentTime;
    // Input was recorded during the buffer before this cycle, and output plays in the one after it
    // unless outputTime_ says atCycleTime. With current 1512 and 512 frames that is 1000 and 2024.
    cycle.mInputTime.mSampleTime = current - frames;
    cycle.mOutputTime = cycle.mCurrentTime;
    cycle.mOutputTime.mSampleTime
        = outputTime_.load(std::memory_order_relaxed) == OutputTime::atCycleTime ? current : current + frames;
    cycle.mMainHostTicksPerFrame = io.ticksPerFrame;
    cycle.mDeviceHostTicksPerFrame = io.ticksPerFrame;
    io.cycleBegun = true;
    if (times)
        *times = {current, cycle.mInputTime.mSampleTime, cycle.mOutputTime.mSampleTime, seed};
    return noErr;
}

OSStatus PlugInHost::operationLocked(
    DeviceIO& io, AudioObjectID device, UInt32 clientID, UInt32 operation, UInt32 frames, void* buffer)
{
    const AudioObjectID stream = operation == kAudioServerPlugInIOOperationReadInput ? io.inputStream : io.outputStream;
    // An operation needs a begun cycle and the same frame count, because the driver receives that
    // cycle's description along with the buffer.
    if (!io.cycleBegun || frames != io.cycle.mNominalIOBufferFrameSize)
        return kAudioHardwareIllegalOperationError;
    // Having nothing to transfer is no error, which lets a caller of runIOCycle pass null for a
    // direction it does not want.
    if (!buffer || stream == kAudioObjectUnknown)
        return noErr;
    Boolean willDo = false;
    Boolean inPlace = true;
    OSStatus status = (*driver_)->WillDoIOOperation(driver_, device, clientID, operation, &willDo, &inPlace);
    if (status != noErr || !willDo)
        return status;
    status = (*driver_)->BeginIOOperation(driver_, device, clientID, operation, frames, &io.cycle);
    if (status == noErr)
        status = (*driver_)->DoIOOperation(driver_, device, stream, clientID, operation, frames, &io.cycle, buffer, nullptr);
    OSStatus ended = (*driver_)->EndIOOperation(driver_, device, clientID, operation, frames, &io.cycle);
    // The earliest failure is reported; the status of the end counts only when the steps before it
    // passed.
    return status != noErr ? status : ended;
}

// The gate is held for this call and not for the whole cycle, so a configuration change may come
// before the read or write. It clears cycleBegun, and those calls are then refused until a new
// cycle begins.
OSStatus PlugInHost::beginIOCycle(
    AudioObjectID device, UInt32 clientID, UInt32 frames, IOCycleTimes* times, std::optional<UInt64> cycleHostTime)
{
    DeviceIO* io = enter(device);
    if (!io)
        return kAudioHardwareIllegalOperationError;
    const OSStatus status = beginLocked(*io, device, clientID, frames, times, cycleHostTime.value_or(hostClockNow()));
    leave(*io);
    return status;
}

OSStatus PlugInHost::readInput(AudioObjectID device, UInt32 clientID, UInt32 frames, Float32* input)
{
    DeviceIO* io = enter(device);
    if (!io)
        return kAudioHardwareIllegalOperationError;
    const OSStatus status
        = operationLocked(*io, device, clientID, kAudioServerPlugInIOOperationReadInput, frames, input);
    leave(*io);
    return status;
}

OSStatus PlugInHost::writeOutput(AudioObjectID device, UInt32 clientID, UInt32 frames, const Float32* output)
{
    DeviceIO* io = enter(device);
    if (!io)
        return kAudioHardwareIllegalOperationError;
    // DoIOOperation has one non-const buffer parameter for both directions, hence the cast.
    const OSStatus status = operationLocked(
        *io, device, clientID, kAudioServerPlugInIOOperationWriteMix, frames, const_cast<Float32*>(output));
    leave(*io);
    return status;
}

// Stays inside the gate from begin to write, so pause() waits for all three steps. The first
// failure skips the rest.
OSStatus PlugInHost::runIOCycle(
    AudioObjectID device, UInt32 clientID, UInt32 frames, const Float32* output, Float32* input, IOCycleTimes* times)
{
    DeviceIO* io = enter(device);
    if (!io)
        return kAudioHardwareIllegalOperationError;
    OSStatus status = beginLocked(*io, device, clientID, frames, times, hostClockNow());
    if (status == noErr)
        status = operationLocked(*io, device, clientID, kAudioServerPlugInIOOperationReadInput, frames, input);
    if (status == noErr)
        status = operationLocked(
            *io, device, clientID, kAudioServerPlugInIOOperationWriteMix, frames, const_cast<Float32*>(output));
    leave(*io);
    return status;
}

} // namespace platform
