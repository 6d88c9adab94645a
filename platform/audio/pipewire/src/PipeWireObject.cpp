/*
 * Makes objects inside the PipeWire daemon, such as virtual nodes and links, and ties their life
 * to a C++ object. create asks one of the daemon's factories for the object and waits until a
 * proxy callback on the loop's thread reports an id or a failure; the destructor destroys the
 * proxy. The free functions at the end read the registry through a temporary listener, wait for a
 * node's ports to appear and spell out channel positions. Both waits must be started without the
 * loop's lock held, since they take it themselves and release it to let callbacks in.
 */
#include "platform/audio/pipewire/PipeWireObject.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace platform {

struct PipeWireObject::Native {
    PipeWireObject* owner = nullptr;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};
    std::atomic<bool> failed{false};

    static void bound(void* data, uint32_t id)
    {
        auto* self = static_cast<Native*>(data);
        // id_ is set before the signal, so the woken create finds it. 0 stands for not bound yet.
        self->owner->id_.store(id);
        pw_thread_loop_signal(self->owner->connection_.threadLoop(), false);
    }
    static void error(void* data, int, int, const char*)
    {
        auto* self = static_cast<Native*>(data);
        self->failed.store(true);
        pw_thread_loop_signal(self->owner->connection_.threadLoop(), false);
    }
    static void removed(void* data)
    {
        auto* self = static_cast<Native*>(data);
        self->failed.store(true);
        pw_thread_loop_signal(self->owner->connection_.threadLoop(), false);
    }
};

std::unique_ptr<PipeWireObject> PipeWireObject::create(PipeWireConnection& connection, const std::string& factory,
    const char* type, std::uint32_t version, const Properties& properties, std::string& error)
{
    std::unique_ptr<PipeWireObject> object(new PipeWireObject(connection));
    object->native_ = std::make_unique<Native>();
    object->native_->owner = object.get();
    std::vector<spa_dict_item> items;
    // Bound by reference, as the items hold bare pointers into the caller's strings. The dict is
    // built after the loop because a growing vector moves its items.
    for (const auto& [key, value] : properties)
        items.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
    const spa_dict dict = SPA_DICT_INIT(items.data(), std::uint32_t(items.size()));

    static const pw_proxy_events events = [] {
        pw_proxy_events e{};
        e.version = PW_VERSION_PROXY_EVENTS;
        e.bound = &Native::bound;
        e.removed = &Native::removed;
        e.error = &Native::error;
        return e;
    }();
    // Held from the request until the listener is in place, so the answer cannot arrive unheard.
    // Declared after object, it is released before a failed object's destructor takes the lock
    // again.
    PipeWireConnection::Lock lock(connection);
    object->native_->proxy = static_cast<pw_proxy*>(
        pw_core_create_object(connection.core(), factory.c_str(), type, version, &dict, 0));
    if (!object->native_->proxy) {
        error = "PipeWire's " + factory + " could not be asked: " + std::strerror(errno);
        return nullptr;
    }
    pw_proxy_add_listener(object->native_->proxy, &object->native_->listener, &events, object->native_.get());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // The wait releases the lock for at most a second at a time, and a signal ends it early. Its
    // result is not needed, as the conditions are checked again. The deadline is tested between
    // waits, so one begun at 4.9 seconds may last until 5.9.
    while (object->id_.load() == 0 && !object->native_->failed.load() && connection.connected()
        && std::chrono::steady_clock::now() < deadline)
        pw_thread_loop_timed_wait(connection.threadLoop(), 1);
    if (object->id_.load() == 0) {
        error = "PipeWire's " + factory + " did not make the object";
        return nullptr;
    }
    return object;
}

std::unique_ptr<PipeWireObject> PipeWireObject::createVirtualNode(PipeWireConnection& connection, const std::string& name,
    const std::string& description, const std::string& mediaClass, std::uint32_t channels, std::uint32_t rate,
    Properties extra, std::string& error)
{
    Properties properties{
        {"factory.name", "support.null-audio-sink"},
        {PW_KEY_NODE_NAME, name},
        {PW_KEY_NODE_DESCRIPTION, description},
        {PW_KEY_MEDIA_CLASS, mediaClass},
        {"audio.position", "[" + pipeWireChannelPositions(channels) + "]"},
        {"audio.rate", std::to_string(rate)},
        {"monitor.channel-volumes", "true"},
    };
    properties.insert(properties.end(), extra.begin(), extra.end());
    return create(connection, "adapter", PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, properties, error);
}

std::unique_ptr<PipeWireObject> PipeWireObject::createLink(PipeWireConnection& connection, std::uint32_t outputNode,
    std::uint32_t inputNode, std::string& error, bool passive)
{
    // No ports are named, so the choice is left to the link factory. A passive link does not by
    // itself keep the nodes it joins running.
    return create(connection, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
        {{PW_KEY_LINK_OUTPUT_NODE, std::to_string(outputNode)}, {PW_KEY_LINK_INPUT_NODE, std::to_string(inputNode)},
            {PW_KEY_LINK_PASSIVE, passive ? "true" : "false"}},
        error);
}

PipeWireObject::PipeWireObject(PipeWireConnection& connection) : connection_(connection) { }

PipeWireObject::~PipeWireObject()
{
    // There is no proxy if the request could not be sent.
    if (!native_ || !native_->proxy)
        return;
    PipeWireConnection::Lock lock(connection_);
    // Unhooked first, so that destroying the proxy calls nothing in Native.
    spa_hook_remove(&native_->listener);
    // Without object.linger the daemon removes the object with its proxy.
    pw_proxy_destroy(native_->proxy);
}

namespace {

struct PortCount {
    std::uint32_t node;
    std::string direction;
    std::uint32_t found = 0;

    static void global(void* data, uint32_t, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* self = static_cast<PortCount*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Port) != 0 || props == nullptr)
            return;
        const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
        const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
        // The registry gives node ids as decimal text, so the wanted id is turned into text as
        // well: 42 matches "42".
        if (node && direction && std::to_string(self->node) == node && self->direction == direction)
            ++self->found;
    }
};

} // namespace

bool readPipeWireRegistry(PipeWireConnection& connection, const pw_registry_events& events, void* data)
{
    pw_registry* registry = nullptr;
    spa_hook listener{};
    {
        // This scope ends before roundTrip, which takes the lock itself and releases it while
        // waiting, so that the loop's thread can deliver the events.
        PipeWireConnection::Lock lock(connection);
        registry = pw_core_get_registry(connection.core(), PW_VERSION_REGISTRY, 0);
        if (!registry)
            return false;
        pw_registry_add_listener(registry, &listener, &events, data);
    }
    // The daemon announces the existing objects before it answers the sync, so true means that
    // data has seen the whole list. On false the list may be incomplete.
    const bool answered = connection.roundTrip();
    PipeWireConnection::Lock lock(connection);
    // Removed whether or not an answer came: the hook is on this stack frame, and data may not
    // outlive the call.
    spa_hook_remove(&listener);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    return answered;
}

bool waitForPipeWirePorts(PipeWireConnection& connection, std::uint32_t node, const std::string& direction,
    std::uint32_t count)
{
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &PortCount::global;
        return e;
    }();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        // A new count for each pass, since every read announces all the ports again; keeping the
        // old one would count them twice.
        PortCount ports{node, direction};
        // False covers both a daemon that does not answer and, further down, ports that did not
        // appear in time.
        if (!readPipeWireRegistry(connection, events, &ports))
            return false;
        if (ports.found >= count)
            return true;
        // The session manager configures the ports on its own time: ask again.
        connection.roundTrip();
    }
    return false;
}

std::string pipeWireChannelPositions(std::uint32_t channels)
{
    if (channels == 1)
        return "MONO";
    if (channels == 2)
        return "FL,FR";
    std::string out;
    // Three channels give "AUX0,AUX1,AUX2" and zero gives an empty string. Keep the commas free of
    // spaces: the duplex node splits at them and uses the pieces in its port names.
    for (std::uint32_t c = 0; c < channels; ++c)
        out += (c ? ",AUX" : "AUX") + std::to_string(c);
    return out;
}

} // namespace platform
