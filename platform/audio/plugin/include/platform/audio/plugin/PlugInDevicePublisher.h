#pragma once

// Publishes the devices of an audio-server plug-in in the simulated audio
// world, as the audio server does for the HAL's clients: each device the
// plug-in lists becomes a world device with the plug-in's name, UID,
// visibility, transport, rate and streams, plus what the HAL adds of its own
// (stream configuration, buffer frame size and its range, process objects of
// the clients recording from it). Each client (an audio unit) that starts
// on the device is added to the driver and its IO started, on the thread
// that starts it; when it stops, its IO is stopped and it is removed. The
// device's IO cycles run the driver's reads for capturing clients and writes
// of the mix for playing clients.
//
// The host clock follows the world's clock from the publisher's creation
// until its end: create it before the plug-in is initialised (PublishedPlugIn
// does), so that the driver measures ticks by that clock.
// Threads: control threads; the driver's own notifications may arrive on
// any thread. Ownership: the world and the plug-in must outlive the
// publisher; destroying it removes the devices it published.

#include "platform/audio/AudioWorld.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class HostStorage;
class PlugInHost;

class PlugInDevicePublisher {
public:
    PlugInDevicePublisher(AudioWorld& world, PlugInHost& host);
    ~PlugInDevicePublisher();
    PlugInDevicePublisher(const PlugInDevicePublisher&) = delete;
    PlugInDevicePublisher& operator=(const PlugInDevicePublisher&) = delete;

    // Brings the world in line with the plug-in's device list: publishes
    // the devices it lists and withdraws those it no longer lists. Also run
    // whenever the plug-in reports that its device list changed.
    void sync();

    // The world device of a plug-in device, while published.
    std::optional<AudioObjectID> worldDevice(AudioObjectID plugInDevice) const;

private:
    // Lets the driver's notifications reach the publisher only while it lives.
    struct Gate {
        std::mutex mutex;
        PlugInDevicePublisher* owner = nullptr;
    };

    AudioWorld& world_;
    PlugInHost& host_;
    std::shared_ptr<Gate> gate_;
    mutable std::mutex mutex_;
    std::map<AudioObjectID, AudioObjectID> published_; // plug-in device → world device
};

// A plug-in bundle loaded by a host of its own (with its own storage),
// initialised and published in a world: the audio server with one plug-in.
class PublishedPlugIn {
public:
    // Null with the reason in error when the bundle cannot be loaded.
    static std::unique_ptr<PublishedPlugIn> load(AudioWorld& world, const std::string& bundlePath, std::string& error);
    ~PublishedPlugIn();

    // A restart of the audio server: the devices leave the world, the
    // plug-in is unloaded and loaded again with the same host storage,
    // initialised, and its devices published anew (with new world ids).
    // Empty on success, else the reason (nothing is published then).
    std::string restart();

    PlugInHost& host() { return *host_; }
    PlugInDevicePublisher& publisher() { return *publisher_; }

private:
    PublishedPlugIn(AudioWorld& world, std::string bundlePath);
    std::string start();

    AudioWorld& world_;
    const std::string bundlePath_;
    std::unique_ptr<HostStorage> storage_;
    std::unique_ptr<PlugInHost> host_;
    std::unique_ptr<PlugInDevicePublisher> publisher_;
};

} // namespace platform
