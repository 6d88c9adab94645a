/*
 * Publishes the devices of a loaded audio-server plug-in in the AudioWorld and routes the world's
 * IO calls for them back to the plug-in. PublishedPlugIn creates the host, loads the bundle,
 * attaches a PlugInDevicePublisher and then initialises the driver. The publisher's sync()
 * compares the driver's device list with published_, once after initialisation and again when the
 * driver announces a changed list. A device that is added gets a DriverDeviceIO, which turns
 * client starts, stops and cycles into PlugInHost calls. Those objects refer to the host, so the
 * publisher has to go before the host does.
 */
#include "platform/audio/plugin/PlugInDevicePublisher.h"

#include "platform/audio/plugin/PlugInHost.h"
#include "platform/audio/plugin/PlugInProperties.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <algorithm>
#include <atomic>
#include <cstring>

namespace platform {

namespace {

UInt64 worldClock(void* world)
{
    return static_cast<AudioWorld*>(world)->nowHostTicks();
}

// The HAL's side of a published device: its clients' IO starts and stops on
// their own (control) threads; its IO thread runs the cycles for whichever
// client has IO running.
class DriverDeviceIO final : public DeviceIODriver {
public:
    DriverDeviceIO(PlugInHost& host, AudioObjectID device, UInt32 inputChannels)
        : host_(&host), device_(device), inputChannels_(inputChannels)
    {
    }

    // A client counts once, so a repeated start is ignored and a single stopIO ends it. The client
    // is added to the driver before its IO starts and taken out again if the start fails, which
    // leaves started_ unchanged.
    void startIO(const Client& client) override
    {
        std::lock_guard lock(mutex_);
        if (!host_ || std::find(started_.begin(), started_.end(), client.id) != started_.end())
            return;
        host_->addDeviceClient(device_, client.id, client.pid);
        if (host_->startIO(device_, client.id) != noErr) {
            host_->removeDeviceClient(device_, client.id);
            return;
        }
        started_.push_back(client.id);
        // The client that started first stands for the device in the cycles. With 5 and then 7
        // started this holds 5; stopping 5 moves it to 7, and stopping 7 sets it to 0.
        cycleClient_.store(started_.front(), std::memory_order_release);
    }

    void stopIO(UInt32 clientID) override
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(started_.begin(), started_.end(), clientID);
        if (!host_ || it == started_.end())
            return;
        started_.erase(it);
        // The cycles move on to a remaining client before the driver hears of the stop, so a cycle
        // that loads the ID from here on does not use the one being stopped.
        cycleClient_.store(started_.empty() ? 0 : started_.front(), std::memory_order_release);
        host_->stopIO(device_, clientID);
        host_->removeDeviceClient(device_, clientID);
    }

    // Stops the clients still running, then drops the host: a startIO or stopIO that comes later
    // sees a null host_ and returns without effect.
    void endIO() override
    {
        std::lock_guard lock(mutex_);
        if (host_)
            for (UInt32 client : started_) {
                host_->stopIO(device_, client);
                host_->removeDeviceClient(device_, client);
            }
        started_.clear();
        cycleClient_.store(0, std::memory_order_release);
        host_ = nullptr;
    }

    // The cycles: no cycle runs after endIO, so host_ is not read beside it.
    void beginCycle(std::uint64_t, UInt32 frames) override
    {
        if (const UInt32 client = cycleClient_.load(std::memory_order_acquire))
            host_->beginIOCycle(device_, client, frames);
    }

    void readInput(std::uint64_t, float* input, UInt32 frames) override
    {
        const UInt32 client = cycleClient_.load(std::memory_order_acquire);
        // The fill counts samples, not frames: 512 frames of 3 channels clear 1536 floats.
        if (client == 0 || host_->readInput(device_, client, frames, input) != noErr)
            std::fill_n(input, std::size_t(frames) * inputChannels_, 0.0f);
    }

    void writeOutput(std::uint64_t, const float* output, UInt32 frames) override
    {
        if (const UInt32 client = cycleClient_.load(std::memory_order_acquire))
            host_->writeOutput(device_, client, frames, output);
    }

private:
    PlugInHost* host_; // null once the device left
    const AudioObjectID device_;
    const UInt32 inputChannels_;
    std::mutex mutex_; // control threads only
    std::vector<UInt32> started_;
    std::atomic<UInt32> cycleClient_{0}; // 0: no client runs IO
};

using driverprop::read;
using driverprop::readList;
using driverprop::readString;

// Gives one entry per stream of the scope, in the driver's order: a stereo and a mono stream give
// {2, 1}. A stream whose format cannot be read is left out.
std::vector<UInt32> streamChannels(PlugInHost& host, AudioObjectID device, AudioObjectPropertyScope scope)
{
    std::vector<UInt32> channels;
    for (AudioObjectID stream : readList(host, device, kAudioDevicePropertyStreams, scope))
        if (auto format = read<AudioStreamBasicDescription>(host, stream, kAudioStreamPropertyVirtualFormat))
            channels.push_back(format->mChannelsPerFrame);
    return channels;
}

} // namespace

PlugInDevicePublisher::PlugInDevicePublisher(AudioWorld& world, PlugInHost& host)
    : world_(world), host_(host), gate_(std::make_shared<Gate>())
{
    gate_->owner = this;
    PlugInSystemControl::setClockSource(&worldClock, &world_, AudioWorld::kHostTimeBase);
    // The observer captures the shared gate and not this, so a notification still under way when
    // the publisher goes finds a valid mutex and a null owner.
    host_.setPropertyChangeObserver([gate = gate_](const PropertyChangeRecord& record) {
        for (const AudioObjectPropertyAddress& address : record.addresses)
            if (address.mSelector == kAudioPlugInPropertyDeviceList) {
                std::lock_guard lock(gate->mutex);
                if (gate->owner)
                    gate->owner->sync();
                // One matching address is enough, because sync() rereads the whole list.
                return;
            }
    });
}

PlugInDevicePublisher::~PlugInDevicePublisher()
{
    // Clearing the observer does not wait for a call already running, as the host calls through
    // its own copy of the pointer. The gate does the waiting.
    host_.setPropertyChangeObserver(nullptr);
    {
        // Waits for a notification being handled; later ones find no owner.
        std::lock_guard lock(gate_->mutex);
        gate_->owner = nullptr;
    }
    std::map<AudioObjectID, AudioObjectID> published;
    {
        std::lock_guard lock(mutex_);
        // The map is emptied under the lock, but removeDevice runs after it is released.
        published = std::move(published_);
    }
    for (const auto& [device, worldID] : published)
        world_.removeDevice(worldID);
    // The clock source holds the address of world_, so it must be gone before the world is.
    PlugInSystemControl::setClockSource(nullptr, nullptr, HostTimeBase{1, 1});
}

// Brings the world in line with the driver's list. If 10 and 11 are published and the driver lists
// 11 and 12, then 10 is removed, 11 keeps its world ID and 12 is added. A device already published
// is not read again.
void PlugInDevicePublisher::sync()
{
    if (!host_.driver())
        return;
    std::lock_guard lock(mutex_);
    const std::vector<AudioObjectID> listed = readList(host_, 1, kAudioPlugInPropertyDeviceList);

    for (auto it = published_.begin(); it != published_.end();) {
        if (std::find(listed.begin(), listed.end(), it->first) == listed.end()) {
            world_.removeDevice(it->second);
            it = published_.erase(it);
        } else {
            ++it;
        }
    }

    for (AudioObjectID device : listed) {
        if (published_.contains(device))
            continue;
        DeviceConfig config;
        config.uid = readString(host_, device, kAudioDevicePropertyDeviceUID);
        config.name = readString(host_, device, kAudioObjectPropertyName);
        // Properties the driver does not answer fall back to 48 kHz, visible and virtual
        // transport.
        config.sampleRate = read<Float64>(host_, device, kAudioDevicePropertyNominalSampleRate).value_or(48000.0);
        config.hidden = read<UInt32>(host_, device, kAudioDevicePropertyIsHidden).value_or(0) != 0;
        config.transportType
            = read<UInt32>(host_, device, kAudioDevicePropertyTransportType).value_or(kAudioDeviceTransportTypeVirtual);
        config.inputBuffers = streamChannels(host_, device, kAudioObjectPropertyScopeInput);
        config.outputBuffers = streamChannels(host_, device, kAudioObjectPropertyScopeOutput);
        UInt32 inputChannels = 0;
        for (UInt32 c : config.inputBuffers)
            inputChannels += c;
        config.ioDriver = std::make_shared<DriverDeviceIO>(host_, device, inputChannels);
        published_[device] = world_.addDevice(std::move(config));
    }
}

std::optional<AudioObjectID> PlugInDevicePublisher::worldDevice(AudioObjectID plugInDevice) const
{
    std::lock_guard lock(mutex_);
    auto it = published_.find(plugInDevice);
    if (it == published_.end())
        return std::nullopt;
    return it->second;
}

PublishedPlugIn::PublishedPlugIn(AudioWorld& world, std::string bundlePath)
    : world_(world), bundlePath_(std::move(bundlePath)), storage_(std::make_unique<HostStorage>())
{
}

// On success error is empty; otherwise it holds the reason, and the half-started object is
// destroyed on return.
std::unique_ptr<PublishedPlugIn> PublishedPlugIn::load(AudioWorld& world, const std::string& bundlePath, std::string& error)
{
    std::unique_ptr<PublishedPlugIn> plugIn(new PublishedPlugIn(world, bundlePath));
    error = plugIn->start();
    if (!error.empty())
        return nullptr;
    return plugIn;
}

std::string PublishedPlugIn::start()
{
    host_ = std::make_unique<PlugInHost>(*storage_);
    std::string error = host_->load(bundlePath_);
    if (!error.empty())
        return error;
    // The host clock follows the world before the driver measures it.
    publisher_ = std::make_unique<PlugInDevicePublisher>(world_, *host_);
    if (OSStatus status = host_->initialize(); status != noErr) {
        // Dropping the publisher also takes back devices that were published by notifications
        // during initialize().
        publisher_.reset();
        return "the plug-in failed to initialise (" + std::to_string(status) + ")";
    }
    // Covers devices the driver had ready without announcing them.
    publisher_->sync();
    return {};
}

std::string PublishedPlugIn::restart()
{
    // The publisher goes first, since its destructor still calls the host. storage_ stays, so the
    // new host starts with the values written before.
    publisher_.reset();
    host_.reset();
    return start();
}

PublishedPlugIn::~PublishedPlugIn()
{
    publisher_.reset();
    host_.reset();
}

} // namespace platform
