/*
 * Puts a node with audio inputs and outputs into the PipeWire graph and passes its audio through a
 * caller's process function. create builds a filter with one mono port per channel and direction;
 * from then on PipeWire's data thread calls onProcess, which gathers the port buffers and hands
 * them on. link reads the registry until the ports of this node and of the two named nodes are
 * there, then joins them port by port. The links live in links_, and unlink or the destructor
 * drops them. The connection must outlive the node, whose destructor still locks it.
 */
#include "platform/audio/pipewire/PipeWireDuplexNode.h"

#include <pipewire/filter.h>
#include <pipewire/pipewire.h>
#include <spa/node/io.h>
#include <spa/param/audio/raw.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace platform {

struct PipeWireDuplexNode::Native {
    PipeWireDuplexNode* owner = nullptr;
    pw_filter* filter = nullptr;
    spa_hook listener{};
    // Written on the loop's thread and read by link on the caller's, hence atomic. 0 means the
    // daemon has not published the node yet; the core itself has id 0, so no node can.
    std::atomic<std::uint32_t> nodeID{0};
    std::vector<void*> inputs, outputs; // the ports' data, channel by channel
    // Made before audio flows, used on the data thread only: the buffers
    // handed to process, silence for an input port no link feeds, and room
    // for what an output port with no link would have played.
    std::vector<const float*> in;
    std::vector<float*> out;
    std::vector<float> silence;
    std::vector<float> discarded;

    static void onProcess(void* data, spa_io_position* position);
    static void onStateChanged(void* data, pw_filter_state old, pw_filter_state state, const char* error);
};

namespace {

std::vector<std::string> channelNames(std::uint32_t channels)
{
    std::vector<std::string> names;
    const std::string positions = pipeWireChannelPositions(channels);
    std::size_t from = 0;
    // "FL,FR" gives "FL" from 0 to the comma at 2; then from is 3, no comma is found, the end (5)
    // stands in for it and "FR" follows. from becomes 6, past the size, and the loop ends.
    while (from <= positions.size()) {
        const std::size_t comma = std::min(positions.find(',', from), positions.size());
        names.push_back(positions.substr(from, comma - from));
        from = comma + 1;
    }
    return names;
}

// The nodes and ports PipeWire lists now, as its registry gives them.
struct Graph {
    struct Node {
        std::uint32_t id;
        std::string name;
    };
    struct Port {
        std::uint32_t id;
        std::uint32_t node;
        std::string direction; // "in" or "out"
        std::uint32_t index; // port.id: the port's place on its node
    };
    std::vector<Node> nodes;
    std::vector<Port> ports;

    static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* self = static_cast<Graph*>(data);
        if (props == nullptr)
            return;
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            // The name is copied into a std::string because props last only as long as the
            // callback. Nodes without a name are left out, as link looks nodes up by name.
            if (const char* name = spa_dict_lookup(props, PW_KEY_NODE_NAME))
                self->nodes.push_back({id, name});
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Port) == 0) {
            const char* node = spa_dict_lookup(props, PW_KEY_NODE_ID);
            const char* direction = spa_dict_lookup(props, PW_KEY_PORT_DIRECTION);
            const char* index = spa_dict_lookup(props, PW_KEY_PORT_ID);
            // node.id and port.id arrive as decimal text. A port that lacks one of the three
            // properties could not be matched or ordered, so it is skipped.
            if (node && direction && index)
                self->ports.push_back({id, std::uint32_t(std::strtoul(node, nullptr, 10)), direction,
                    std::uint32_t(std::strtoul(index, nullptr, 10))});
        }
    }

    // False when the daemon does not answer.
    bool read(PipeWireConnection& connection)
    {
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Graph::global;
            return e;
        }();
        // The listener is gone when this returns, so the graph may then be read without the lock.
        // Entries are appended, never replaced: reading twice into one Graph would list everything
        // twice.
        return readPipeWireRegistry(connection, events, this);
    }

    // The first node PipeWire made of that name (0: none).
    std::uint32_t node(const std::string& name) const
    {
        // Names need not be unique. If nodes 57 and 40 share one, the result is 40, whichever the
        // registry lists first.
        std::uint32_t found = 0;
        for (const Node& n : nodes)
            if (n.name == name && (found == 0 || n.id < found))
                found = n.id;
        return found;
    }

    // The node's ports in that direction, in their order on the node.
    std::vector<Port> portsOf(std::uint32_t node, const std::string& direction) const
    {
        std::vector<Port> out;
        for (const Port& p : ports)
            if (p.node == node && p.direction == direction)
                out.push_back(p);
        // The registry's order is not relied on: ports listed with indexes 1, 0 come back as 0, 1.
        // link pairs ports by position, so this order decides which channel meets which.
        std::sort(out.begin(), out.end(), [](const Port& a, const Port& b) { return a.index < b.index; });
        return out;
    }
};

} // namespace

PipeWireDuplexNode::PipeWireDuplexNode(PipeWireConnection& connection, PipeWireDuplexNodeConfig config, Process process)
    : connection_(connection), config_(std::move(config)), process_(std::move(process)), native_(std::make_unique<Native>())
{
    native_->owner = this;
}

std::unique_ptr<PipeWireDuplexNode> PipeWireDuplexNode::create(
    PipeWireConnection& connection, PipeWireDuplexNodeConfig config, Process process, std::string& error)
{
    // Zero channels would leave nothing to process, and a zero rate would make the "1/rate"
    // property below a division by zero.
    if (config.channels == 0 || config.channels > SPA_AUDIO_MAX_CHANNELS || config.rate == 0) {
        error = "a duplex node needs 1 to 64 channels and a rate";
        return nullptr;
    }
    if (!process) {
        error = "a duplex node needs a process function";
        return nullptr;
    }
    if (!connection.connected()) {
        error = "PipeWire's connection is gone";
        return nullptr;
    }
    // config and process are moved from here on; the code below reads the settings through c.
    std::unique_ptr<PipeWireDuplexNode> n(new PipeWireDuplexNode(connection, std::move(config), std::move(process)));
    const PipeWireDuplexNodeConfig& c = n->config_;
    Native& native = *n->native_;
    native.in.resize(c.channels);
    native.out.resize(c.channels);
    // One block of silence serves every unlinked input, since process gets its inputs as const.
    // Outputs are written to, so discarded has maxFrames samples for each channel.
    native.silence.assign(maxFrames, 0.0f);
    native.discarded.assign(std::size_t(maxFrames) * c.channels, 0.0f);

    pw_properties* props = pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY, "Duplex",
        PW_KEY_MEDIA_ROLE, "DSP", nullptr);
    if (!c.name.empty())
        pw_properties_set(props, PW_KEY_NODE_NAME, c.name.c_str());
    if (!c.description.empty())
        pw_properties_set(props, PW_KEY_NODE_DESCRIPTION, c.description.c_str());
    // Ports carry the graph's rate: ask the graph for ours.
    pw_properties_setf(props, PW_KEY_NODE_RATE, "1/%u", c.rate);
    // 256 frames at 48000 Hz become "256/48000". With 0 the property is left out and the node asks
    // for no latency of its own.
    if (c.latencyFrames > 0)
        pw_properties_setf(props, PW_KEY_NODE_LATENCY, "%u/%u", c.latencyFrames, c.rate);

    static const pw_filter_events events = [] {
        pw_filter_events e{};
        e.version = PW_VERSION_FILTER_EVENTS;
        e.state_changed = &Native::onStateChanged;
        e.process = &Native::onProcess;
        return e;
    }();

    // Held to the end, so the loop's thread handles no event for a half-built filter. Being
    // declared after n, it is released before n is destroyed on the failure paths.
    PipeWireConnection::Lock lock(connection);
    // The filter takes ownership of props, even when it cannot be made, so they are not freed
    // here.
    native.filter = pw_filter_new(connection.core(), c.name.empty() ? "Hushcaster" : c.name.c_str(), props);
    if (!native.filter) {
        error = std::string("PipeWire refused the node: ") + std::strerror(errno);
        return nullptr;
    }
    // Added before connecting, so that no state change is missed.
    pw_filter_add_listener(native.filter, &native.listener, &events, n->native_.get());
    const std::vector<std::string> names = channelNames(c.channels);
    for (const pw_direction direction : {PW_DIRECTION_INPUT, PW_DIRECTION_OUTPUT}) {
        const bool input = direction == PW_DIRECTION_INPUT;
        for (const std::string& channel : names) {
            // For two channels this gives input_FL, input_FR, output_FL and output_FR. Ports are
            // added in channel order, and onProcess relies on inputs and outputs keeping that
            // order.
            const std::string portName = (input ? "input_" : "output_") + channel;
            void* port = pw_filter_add_port(native.filter, direction, PW_FILTER_PORT_FLAG_MAP_BUFFERS, 0,
                pw_properties_new(PW_KEY_FORMAT_DSP, "32 bit float mono audio", PW_KEY_PORT_NAME, portName.c_str(),
                    PW_KEY_AUDIO_CHANNEL, channel.c_str(), nullptr),
                nullptr, 0);
            if (!port) {
                // The message is made first, as the clean-up calls may change errno. Clearing
                // filter afterwards tells the destructor that nothing is left to destroy.
                error = std::string("PipeWire refused the node's port ") + portName + ": " + std::strerror(errno);
                spa_hook_remove(&native.listener);
                pw_filter_destroy(native.filter);
                native.filter = nullptr;
                return nullptr;
            }
            (input ? native.inputs : native.outputs).push_back(port);
        }
    }
    // RT_PROCESS has onProcess called straight on the real-time data thread, so the process
    // function must not block, lock or allocate. A failure comes back as a negative errno value,
    // hence -res.
    if (int res = pw_filter_connect(native.filter, PW_FILTER_FLAG_RT_PROCESS, nullptr, 0); res < 0) {
        error = std::string("PipeWire could not connect the node: ") + std::strerror(-res);
        spa_hook_remove(&native.listener);
        pw_filter_destroy(native.filter);
        native.filter = nullptr;
        return nullptr;
    }
    return n;
}

PipeWireDuplexNode::~PipeWireDuplexNode()
{
    // The links go while the ports they join still exist, and before the lock below, because each
    // link's destructor takes the lock itself.
    links_.clear();
    if (!native_->filter)
        return;
    PipeWireConnection::Lock lock(connection_);
    // Disconnecting waits for the data thread: no process call follows.
    pw_filter_disconnect(native_->filter);
    spa_hook_remove(&native_->listener);
    pw_filter_destroy(native_->filter);
}

bool PipeWireDuplexNode::link(const std::string& sourceNode, const std::string& sinkNode, std::string& error)
{
    // Old links are dropped before anything is checked, so a failed call leaves the node unlinked.
    unlink();
    // This node's ports appear once the daemon has published it, and a
    // session manager may still be configuring the other nodes' ports.
    const std::uint32_t channels = config_.channels;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    Graph graph;
    std::uint32_t self = 0, source = 0, sink = 0;
    for (;;) {
        if (!connection_.connected()) {
            error = "PipeWire's connection is gone";
            return false;
        }
        // Each pass starts from an empty graph, so ports and ids that have since gone are not
        // kept.
        graph = {};
        if (!graph.read(connection_)) {
            error = "PipeWire does not answer";
            return false;
        }
        self = native_->nodeID.load();
        source = graph.node(sourceNode);
        sink = graph.node(sinkNode);
        // An unknown name fails at once; only missing ports are waited for, until the deadline.
        if (source == 0) {
            error = "no PipeWire node is named \"" + sourceNode + "\"";
            return false;
        }
        if (sink == 0) {
            error = "no PipeWire node is named \"" + sinkNode + "\"";
            return false;
        }
        // This node must show exactly its own number of ports each way, or a half-published node
        // would be linked in part. The other two need just one port on the side used.
        const bool ready = self != 0 && graph.portsOf(self, "in").size() == channels
            && graph.portsOf(self, "out").size() == channels && !graph.portsOf(source, "out").empty()
            && !graph.portsOf(sink, "in").empty();
        if (ready)
            break;
        if (std::chrono::steady_clock::now() >= deadline) {
            if (self == 0 || graph.portsOf(self, "in").size() != channels || graph.portsOf(self, "out").size() != channels)
                error = "PipeWire did not publish the node \"" + config_.name + "\" and its ports";
            else if (graph.portsOf(source, "out").empty())
                error = "the PipeWire node \"" + sourceNode + "\" has no output ports";
            else
                error = "the PipeWire node \"" + sinkNode + "\" has no input ports";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    auto connect = [&](std::uint32_t outNode, const Graph::Port& out, std::uint32_t inNode, const Graph::Port& in,
                       const std::string& what) {
        std::string refused;
        // create waits until the daemon has made the link. It must be called without the lock,
        // which create takes itself and has to release while it sleeps.
        auto made = PipeWireObject::create(connection_, "link-factory", PW_TYPE_INTERFACE_Link, PW_VERSION_LINK,
            {{PW_KEY_LINK_OUTPUT_NODE, std::to_string(outNode)}, {PW_KEY_LINK_OUTPUT_PORT, std::to_string(out.id)},
                {PW_KEY_LINK_INPUT_NODE, std::to_string(inNode)}, {PW_KEY_LINK_INPUT_PORT, std::to_string(in.id)},
                {PW_KEY_OBJECT_LINGER, "false"}},
            refused);
        if (!made) {
            error = "the link " + what + ": " + refused;
            return false;
        }
        links_.push_back(std::move(made));
        return true;
    };
    const auto fromSource = graph.portsOf(source, "out"), toSelf = graph.portsOf(self, "in");
    const auto fromSelf = graph.portsOf(self, "out"), toSink = graph.portsOf(sink, "in");
    // Ports are paired by position and surplus ones stay unlinked. A mono source into a
    // two-channel node makes one link, to the first input, and the second input then reads
    // silence.
    for (std::size_t i = 0; i < std::min(fromSource.size(), toSelf.size()); ++i)
        if (!connect(source, fromSource[i], self, toSelf[i], "from \"" + sourceNode + "\"")) {
            // Links made earlier in this call are dropped too, so the node ends up linked fully or
            // not at all.
            unlink();
            return false;
        }
    for (std::size_t i = 0; i < std::min(fromSelf.size(), toSink.size()); ++i)
        if (!connect(self, fromSelf[i], sink, toSink[i], "to \"" + sinkNode + "\"")) {
            unlink();
            return false;
        }
    return true;
}

void PipeWireDuplexNode::unlink()
{
    if (links_.empty())
        return;
    // Destroying the proxies sends the removals, and the daemon answers the sync that follows
    // after them. Once it has answered, a new link will not meet the old ones.
    links_.clear();
    // Without object.linger the daemon removes each link with its proxy.
    connection_.roundTrip();
}

void PipeWireDuplexNode::Native::onStateChanged(void* data, pw_filter_state, pw_filter_state state, const char*)
{
    auto* self = static_cast<Native*>(data);
    // By these states the daemon has given the filter its node id. Until then nodeID stays 0 and
    // link keeps polling.
    if (state == PW_FILTER_STATE_PAUSED || state == PW_FILTER_STATE_STREAMING)
        self->nodeID.store(pw_filter_get_node_id(self->filter));
}

void PipeWireDuplexNode::Native::onProcess(void* data, spa_io_position* position)
{
    auto* self = static_cast<Native*>(data);
    if (position == nullptr)
        return;
    // silence and each slice of discarded hold maxFrames samples, so a longer cycle is cut to that
    // length.
    const std::uint32_t frames = std::min<std::uint32_t>(position->clock.duration, maxFrames);
    for (std::size_t c = 0; c < self->inputs.size(); ++c) {
        const auto* captured = static_cast<const float*>(pw_filter_get_dsp_buffer(self->inputs[c], frames));
        self->in[c] = captured ? captured : self->silence.data();
    }
    for (std::size_t c = 0; c < self->outputs.size(); ++c) {
        auto* played = static_cast<float*>(pw_filter_get_dsp_buffer(self->outputs[c], frames));
        // Each channel has its own slice, channel 1 starting at sample maxFrames, so unlinked
        // outputs do not overwrite each other while process is still using them.
        self->out[c] = played ? played : self->discarded.data() + c * maxFrames;
    }
    self->owner->process_(self->in.data(), self->out.data(), frames, *position);
}

} // namespace platform
