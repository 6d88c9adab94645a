#include "platform/audio/pipewire/PipeWireAudioWorld.h"

#include "platform/audio/pipewire/PipeWireStream.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>
#include <spa/param/audio/raw.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace platform {

namespace {

using Props = std::map<std::string, std::string>;

Props toProps(const spa_dict* dict)
{
    Props out;
    if (dict == nullptr)
        return out;
    const spa_dict_item* item;
    spa_dict_for_each(item, dict) {
        if (item->key && item->value)
            out[item->key] = item->value;
    }
    return out;
}

std::string get(const Props& props, const std::string& key)
{
    auto it = props.find(key);
    return it == props.end() ? std::string() : it->second;
}

// The name in a default-node value, {"name":"…"}.
std::string defaultNodeName(const char* json)
{
    if (json == nullptr)
        return {};
    const std::string text = json;
    const auto key = text.find("\"name\"");
    if (key == std::string::npos)
        return {};
    const auto open = text.find('"', text.find(':', key) + 1);
    if (open == std::string::npos)
        return {};
    std::string name;
    for (std::size_t i = open + 1; i < text.size() && text[i] != '"'; ++i) {
        if (text[i] == '\\' && i + 1 < text.size())
            ++i;
        name += text[i];
    }
    return name;
}

// A decimal number in [low, high], all of text and nothing else (no sign,
// no spaces), or nothing: every property comes from some client of the
// session and may say anything.
template <class T>
std::optional<T> number(const std::string& text, T low, T high)
{
    if (text.empty() || text.front() < '0' || text.front() > '9')
        return std::nullopt;
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < low || value > high)
        return std::nullopt;
    return value;
}

// The property by which the audio server's nodes name the device they are
// part of (its UID): the source and the sink of one device.
constexpr const char* kServerDeviceLabel = "hushcaster.device.uid";

// A pid as Linux gives them (pid_max is at most 2^22).
std::optional<std::int32_t> pidIn(const std::string& text)
{
    return number<std::int32_t>(text, 1, 1 << 22);
}

// Whether the process runs PipeWire's own program (its PulseAudio server is
// the same program under another name): its executable, as the kernel has
// it, not what the process says.
bool runsPipeWire(std::int32_t pid)
{
    std::error_code ec;
    const auto program = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename();
    return !ec && (program == "pipewire" || program == "pipewire-pulse");
}

// Whether the process runs program itself: the file the kernel executed
// for it (by device and inode, as the kernel keeps it, whatever path or
// namespace the process sees it under), not a name the process can give
// itself. A program replaced on disk since the process started is another
// file.
bool runsProgram(std::int32_t pid, const std::filesystem::path& program)
{
    if (program.empty())
        return false;
    struct stat running {};
    struct stat expected {};
    return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &running) == 0
        && ::stat(program.c_str(), &expected) == 0 && running.st_dev == expected.st_dev
        && running.st_ino == expected.st_ino;
}

// A client's text for the log: printable, and not too long.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (char c : text.substr(0, 64))
        out += static_cast<unsigned char>(c) < 0x20 || c == 0x7f || c == '"' ? '?' : c;
    return out + "\"";
}

std::string jsonString(const std::string& s)
{
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

// When the process started, by the kernel's accounting (boot time plus its
// start in clock ticks).
std::optional<ProcessStartTime> processStart(std::int32_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line))
        return std::nullopt;
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return std::nullopt;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    std::uint64_t startTicks = 0;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22)
            startTicks = number<std::uint64_t>(field, 0, UINT64_MAX).value_or(0);
    std::ifstream system("/proc/stat");
    std::int64_t boot = 0;
    while (std::getline(system, line))
        if (line.rfind("btime ", 0) == 0)
            boot = number<std::int64_t>(line.substr(6), 0, INT64_MAX).value_or(0);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (boot == 0 || hz <= 0)
        return std::nullopt;
    return ProcessStartTime{boot + std::int64_t(startTicks / std::uint64_t(hz)),
        std::int32_t((startTicks % std::uint64_t(hz)) * 1'000'000 / std::uint64_t(hz))};
}

// The graph's time of a stream's cycle (pw_time, on CLOCK_MONOTONIC): a
// capture stream's buffer left the device `delay` before the cycle, plus
// what its resampler holds; a playback stream's first frame reaches the
// device `delay` after it, plus what is buffered. 0 when the stream has no
// time yet.
std::int64_t nanosOfFrames(const pw_time& time, std::int64_t frames)
{
    if (time.rate.denom == 0)
        return 0;
    return frames * 1'000'000'000 * std::int64_t(time.rate.num) / std::int64_t(time.rate.denom);
}

std::uint64_t captureTime(const pw_time& time)
{
    if (time.now <= 0)
        return 0;
    return std::uint64_t(std::max<std::int64_t>(
        time.now - nanosOfFrames(time, time.delay + std::int64_t(time.buffered)), 1));
}

std::uint64_t presentationTime(const pw_time& time)
{
    if (time.now <= 0)
        return 0;
    return std::uint64_t(time.now + nanosOfFrames(time, time.delay + std::int64_t(time.buffered)));
}

// The quantum the application's streams ask for: 512 frames at 48 kHz
// (10.7 ms); a client that asks for less still sets the graph's, and the
// path follows it. Every data thread of a cycle (PipeWire's own, the
// microphone's, this process's, the audio server's, the call's) must run
// within the cycle, so a smaller quantum loses a cycle (a break the call
// hears) wherever the machine wakes a real-time thread half a cycle late.
// On a virtual machine whose kernel does not preempt its own work, with
// every processor busy, that is common at 256 frames (a 5.3-ms cycle: 9-22
// breaks per 45-s call, each at a wait of the machine of 2.7 ms or more)
// and rare at 512 (one per 45 s, at a 100-ms stall of the machine); the
// path's latency was 49-56 ms at 256, 63-73 ms at 512 and 96-101 ms at 1,024.
constexpr std::uint32_t kPathQuantumFrames = 512;

// The IO of one mirrored device: a stream of this process on its source
// for capturing clients and one on its sink for playing clients, opened
// while such clients run. Each stream's graph cycle runs the device's IO
// cycle for that side.
class NodeStreamsIO final : public DeviceIODriver {
public:
    NodeStreamsIO(PipeWireConnection& connection, std::string sourceNode, std::string sinkNode, UInt32 inputChannels,
        UInt32 outputChannels, UInt32 rate)
        : connection_(connection)
        , sourceNode_(std::move(sourceNode))
        , sinkNode_(std::move(sinkNode))
        , inputChannels_(inputChannels)
        , outputChannels_(outputChannels)
        , rate_(rate)
    {
    }

    void setRunner(std::shared_ptr<DeviceCycleRunner> runner)
    {
        std::lock_guard lock(mutex_);
        runnerOwner_ = std::move(runner);
        runner_.store(runnerOwner_.get(), std::memory_order_release);
    }

    void startIO(const Client& client) override
    {
        std::lock_guard lock(mutex_);
        if (ended_)
            return;
        if (client.capture && inputChannels_ > 0) {
            capturing_.insert(client.id);
            if (!capture_)
                capture_ = open(true);
            else if (capturing_.size() == 1)
                capture_->setActive(true);
        }
        if (client.playback && outputChannels_ > 0) {
            playing_.insert(client.id);
            if (!playback_)
                playback_ = open(false);
            else if (playing_.size() == 1)
                playback_->setActive(true);
        }
    }

    // With no client left a stream goes inactive, still linked: the next
    // start runs it in the next graph cycle, with no new node for the
    // session manager to link (a call starting to record hears the path
    // that much sooner). Inactive, it keeps no node running and is never
    // called. The unit stopping has already seen its last cycle.
    void stopIO(UInt32 clientID) override
    {
        std::lock_guard lock(mutex_);
        capturing_.erase(clientID);
        playing_.erase(clientID);
        if (capturing_.empty() && capture_)
            capture_->setActive(false);
        if (playing_.empty() && playback_)
            playback_->setActive(false);
    }

    void endIO() override
    {
        std::shared_ptr<DeviceCycleRunner> runner;
        std::lock_guard lock(mutex_);
        ended_ = true;
        capturing_.clear();
        playing_.clear();
        // Closing a stream waits for its data thread: no cycle runs after.
        capture_.reset();
        playback_.reset();
        runner_.store(nullptr, std::memory_order_release);
        // The runner holds the device, which holds this driver: kept, the
        // three would keep each other (and the device's buffers) for good.
        runner = std::move(runnerOwner_);
    }

    // Inside the world's cycle, on PipeWire's data thread.
    void beginCycle(std::uint64_t, UInt32) override { }
    void readInput(std::uint64_t, float* input, UInt32 frames) override
    {
        const float* from = cycleInput_;
        const std::size_t n = std::size_t(frames) * inputChannels_;
        if (from)
            std::copy_n(from, n, input);
        else
            std::fill_n(input, n, 0.0f);
    }
    void writeOutput(std::uint64_t, const float* output, UInt32 frames) override
    {
        if (float* to = cycleOutput_)
            std::copy_n(output, std::size_t(frames) * outputChannels_, to);
    }

private:
    std::unique_ptr<PipeWireStream> open(bool capture)
    {
        std::string error;
        PipeWireStreamConfig config;
        config.name = capture ? "hushcaster-app.capture" : "hushcaster-app.playback";
        config.description = "Hushcaster";
        config.capture = capture;
        config.target = capture ? sourceNode_ : sinkNode_;
        config.rate = rate_;
        config.channels = capture ? inputChannels_ : outputChannels_;
        // A small quantum: each graph cycle is a block the microphone's
        // frames wait for and one the call's wait behind. The graph runs at
        // the least its clients ask, so a client that needs a larger one
        // (or a forced one) sets it; the engine follows whatever it is.
        config.latencyFrames = std::uint32_t((std::uint64_t(kPathQuantumFrames) * rate_ + 24000) / 48000);
        config.properties = {{PW_KEY_NODE_DONT_RECONNECT, "true"}};
        auto stream = PipeWireStream::create(connection_, config,
            [this, capture](float* samples, std::uint32_t frames, const pw_time& time) {
                DeviceCycleRunner* runner = runner_.load(std::memory_order_acquire);
                if (capture) {
                    cycleInput_ = samples;
                    if (runner)
                        runner->run(frames, true, false, {.captureNanos = captureTime(time)});
                    cycleInput_ = nullptr;
                } else {
                    std::fill_n(samples, std::size_t(frames) * outputChannels_, 0.0f);
                    cycleOutput_ = samples;
                    if (runner)
                        runner->run(frames, false, true, {.presentationNanos = presentationTime(time)});
                    cycleOutput_ = nullptr;
                }
            },
            error);
        return stream;
    }

    PipeWireConnection& connection_;
    const std::string sourceNode_;
    const std::string sinkNode_;
    const UInt32 inputChannels_;
    const UInt32 outputChannels_;
    const UInt32 rate_;
    std::mutex mutex_;
    bool ended_ = false;
    std::set<UInt32> capturing_;
    std::set<UInt32> playing_;
    std::unique_ptr<PipeWireStream> capture_;
    std::unique_ptr<PipeWireStream> playback_;
    std::shared_ptr<DeviceCycleRunner> runnerOwner_;
    std::atomic<DeviceCycleRunner*> runner_{nullptr};
    // Set by a stream's process call around the cycle it runs (one data
    // thread runs both streams' calls, one after the other).
    float* cycleInput_ = nullptr;
    float* cycleOutput_ = nullptr;
};

} // namespace

// ---- The mirror ------------------------------------------------------------------

struct PipeWireAudioWorld::Mirror {
    struct Node {
        Props props;
        std::uint32_t inputPorts = 0;
        std::uint32_t outputPorts = 0;
        bool informed = false; // its information arrived
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };
    struct Client {
        Props props;
        pw_proxy* proxy = nullptr;
        spa_hook listener{};
    };
    struct Link {
        std::uint32_t outputNode = 0;
        std::uint32_t inputNode = 0;
    };
    struct Published {
        std::string signature;
        AudioObjectID id = kAudioObjectUnknown;
        std::string sourceNode;
        std::string sinkNode;
        std::uint32_t sourceID = 0, sinkID = 0; // their nodes (0: none)
        std::shared_ptr<NodeStreamsIO> io;
        bool served = false; // a device of the audio server
    };
    struct Hook {
        Mirror* mirror;
        std::uint32_t id;
    };

    const std::string applicationName;
    const Report report;
    AudioWorld& world;
    // The audio server's program: only a process running it labels a node
    // as its device (empty: no process does).
    const std::filesystem::path serverProgram;

    // The graph as PipeWire reported it; the loop thread writes, under mutex.
    std::mutex mutex;
    std::condition_variable changed;
    std::uint64_t generation = 0;
    std::uint64_t reconciled = 0;
    bool stopping = false;
    // The connection to the daemon (null while none answers); the
    // reconciling thread makes and ends it, under mutex. lost: the daemon
    // went away, the reconciling thread has yet to take its graph down.
    std::shared_ptr<PipeWireConnection> connection;
    bool lost = false;
    // How often a daemon that is not there is looked for.
    static constexpr std::chrono::seconds kRetry{1};
    std::map<std::uint32_t, std::unique_ptr<Node>> nodes;
    std::map<std::uint32_t, std::unique_ptr<Client>> clients;
    std::map<std::uint32_t, Link> links;
    std::map<std::uint32_t, std::unique_ptr<Hook>> hooks;
    std::string defaultSource;
    std::string defaultSink;
    // Defaults HAL clients chose, for PipeWire to be told.
    std::vector<std::pair<bool, AudioObjectID>> pendingDefaults;

    // The loop thread's own objects.
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    // The session manager's default metadata, while it is there (its
    // global's id): when it goes, with the session manager that made it, the
    // next one published takes its place.
    pw_metadata* metadata = nullptr;
    std::uint32_t metadataID = SPA_ID_INVALID;
    spa_hook metadataListener{};
    // The rates a device may have (a node's audio.rate outside them is no rate).
    static constexpr UInt32 kMinRate = 8000;
    static constexpr UInt32 kMaxRate = 768000;

    // The world side, owned by the reconciling thread.
    std::map<std::string, Published> published; // by UID
    // Whether a device of the audio server is in the world with both its
    // sides (under mutex).
    bool serverDeviceWhole = false;
    std::map<std::int32_t, AudioObjectID> processes; // by pid
    std::set<std::string> serverDevicesGone; // UIDs
    std::map<std::int32_t, std::pair<std::vector<AudioObjectID>, bool>> processState;
    // What was said already: PipeWire missing, and the clients whose
    // process PipeWire could not confirm (by client id).
    bool missingSaid = false;
    std::map<std::uint32_t, std::string> clientsSaid; // what was said of each
    std::set<std::uint32_t> nodesSaid; // labelled nodes left out, said once each
    std::thread worker;

    Mirror(std::string name, Report r, AudioWorld& w, std::filesystem::path server)
        : applicationName(std::move(name))
        , report(std::move(r))
        , world(w)
        , serverProgram(std::move(server))
    {
    }

    void say(const std::string& message)
    {
        if (report)
            report(message);
    }

    void touch()
    {
        ++generation;
        changed.notify_all();
    }

    // ---- loop thread
    static void nodeInfo(void* data, const pw_node_info* info)
    {
        auto* hook = static_cast<Hook*>(data);
        Mirror& m = *hook->mirror;
        std::lock_guard lock(m.mutex);
        auto it = m.nodes.find(hook->id);
        if (it == m.nodes.end())
            return;
        if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) && info->props)
            for (auto& [key, value] : toProps(info->props))
                it->second->props[key] = value;
        it->second->informed = true;
        it->second->inputPorts = info->n_input_ports;
        it->second->outputPorts = info->n_output_ports;
        m.touch();
    }
    static void clientInfo(void* data, const pw_client_info* info)
    {
        auto* hook = static_cast<Hook*>(data);
        Mirror& m = *hook->mirror;
        std::lock_guard lock(m.mutex);
        auto it = m.clients.find(hook->id);
        if (it == m.clients.end() || !info->props || !(info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS))
            return;
        for (auto& [key, value] : toProps(info->props))
            it->second->props[key] = value;
        m.touch();
    }
    static int metadataProperty(void* data, uint32_t subject, const char* key, const char*, const char* value)
    {
        auto* m = static_cast<Mirror*>(data);
        if (subject != PW_ID_CORE)
            return 0;
        std::lock_guard lock(m->mutex);
        if (key == nullptr) {
            m->defaultSource.clear();
            m->defaultSink.clear();
        } else if (std::strcmp(key, "default.audio.source") == 0) {
            m->defaultSource = defaultNodeName(value);
        } else if (std::strcmp(key, "default.audio.sink") == 0) {
            m->defaultSink = defaultNodeName(value);
        } else {
            return 0;
        }
        m->touch();
        return 0;
    }

    static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* m = static_cast<Mirror*>(data);
        if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
            static const pw_node_events events = [] {
                pw_node_events e{};
                e.version = PW_VERSION_NODE_EVENTS;
                e.info = &Mirror::nodeInfo;
                return e;
            }();
            auto node = std::make_unique<Node>();
            node->props = toProps(props);
            node->proxy = static_cast<pw_proxy*>(pw_registry_bind(m->registry, id, type, PW_VERSION_NODE, 0));
            auto hook = std::make_unique<Hook>(Hook{m, id});
            if (node->proxy)
                pw_proxy_add_object_listener(node->proxy, &node->listener, &events, hook.get());
            std::lock_guard lock(m->mutex);
            m->hooks[id] = std::move(hook);
            m->nodes[id] = std::move(node);
            m->touch();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
            static const pw_client_events events = [] {
                pw_client_events e{};
                e.version = PW_VERSION_CLIENT_EVENTS;
                e.info = &Mirror::clientInfo;
                return e;
            }();
            auto client = std::make_unique<Client>();
            client->props = toProps(props);
            client->proxy = static_cast<pw_proxy*>(pw_registry_bind(m->registry, id, type, PW_VERSION_CLIENT, 0));
            auto hook = std::make_unique<Hook>(Hook{m, id});
            if (client->proxy)
                pw_proxy_add_object_listener(client->proxy, &client->listener, &events, hook.get());
            std::lock_guard lock(m->mutex);
            m->hooks[id] = std::move(hook);
            m->clients[id] = std::move(client);
            m->touch();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
            const Props p = toProps(props);
            Link link;
            try {
                link.outputNode = std::uint32_t(std::stoul(get(p, PW_KEY_LINK_OUTPUT_NODE)));
                link.inputNode = std::uint32_t(std::stoul(get(p, PW_KEY_LINK_INPUT_NODE)));
            } catch (const std::exception&) {
                return;
            }
            std::lock_guard lock(m->mutex);
            m->links[id] = link;
            m->touch();
        } else if (std::strcmp(type, PW_TYPE_INTERFACE_Metadata) == 0 && m->metadata == nullptr
            && get(toProps(props), PW_KEY_METADATA_NAME) == "default") {
            static const pw_metadata_events events = [] {
                pw_metadata_events e{};
                e.version = PW_VERSION_METADATA_EVENTS;
                e.property = &Mirror::metadataProperty;
                return e;
            }();
            m->metadata = static_cast<pw_metadata*>(pw_registry_bind(m->registry, id, type, PW_VERSION_METADATA, 0));
            if (m->metadata) {
                m->metadataID = id;
                pw_metadata_add_listener(m->metadata, &m->metadataListener, &events, m);
            }
        }
    }

    static void globalRemove(void* data, uint32_t id)
    {
        auto* m = static_cast<Mirror*>(data);
        std::lock_guard lock(m->mutex);
        if (auto it = m->nodes.find(id); it != m->nodes.end()) {
            if (it->second->proxy) {
                spa_hook_remove(&it->second->listener);
                pw_proxy_destroy(it->second->proxy);
            }
            m->nodes.erase(it);
        }
        if (auto it = m->clients.find(id); it != m->clients.end()) {
            if (it->second->proxy) {
                spa_hook_remove(&it->second->listener);
                pw_proxy_destroy(it->second->proxy);
            }
            m->clients.erase(it);
        }
        if (m->metadata && id == m->metadataID) {
            m->dropMetadata();
            // Unknown until the next one says.
            m->defaultSource.clear();
            m->defaultSink.clear();
        }
        m->links.erase(id);
        m->hooks.erase(id);
        m->touch();
    }

    // On the loop's thread or under the connection's lock.
    void dropMetadata()
    {
        spa_hook_remove(&metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(metadata));
        metadata = nullptr;
        metadataID = SPA_ID_INVALID;
    }

    // The reconciling thread (or the world's start and end) only.
    void startListening()
    {
        static const pw_registry_events events = [] {
            pw_registry_events e{};
            e.version = PW_VERSION_REGISTRY_EVENTS;
            e.global = &Mirror::global;
            e.global_remove = &Mirror::globalRemove;
            return e;
        }();
        PipeWireConnection::Lock lock(*connection);
        registry = pw_core_get_registry(connection->core(), PW_VERSION_REGISTRY, 0);
        if (registry)
            pw_registry_add_listener(registry, &registryListener, &events, this);
    }

    void stopListening()
    {
        PipeWireConnection::Lock lock(*connection);
        std::lock_guard guard(mutex);
        for (auto& [id, node] : nodes)
            if (node->proxy) {
                spa_hook_remove(&node->listener);
                pw_proxy_destroy(node->proxy);
            }
        for (auto& [id, client] : clients)
            if (client->proxy) {
                spa_hook_remove(&client->listener);
                pw_proxy_destroy(client->proxy);
            }
        nodes.clear();
        clients.clear();
        links.clear();
        hooks.clear();
        defaultSource.clear();
        defaultSink.clear();
        if (metadata)
            dropMetadata();
        if (registry) {
            spa_hook_remove(&registryListener);
            pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
            registry = nullptr;
        }
    }

    // A HAL client chose a default device: PipeWire's configured default.
    void setDefault(bool input, AudioObjectID device)
    {
        std::string node;
        for (const auto& [uid, p] : published)
            if (p.id == device)
                node = input ? p.sourceNode : p.sinkNode;
        if (node.empty() || !connection)
            return;
        PipeWireConnection::Lock lock(*connection);
        if (metadata)
            pw_metadata_set_property(metadata, PW_ID_CORE,
                input ? "default.configured.audio.source" : "default.configured.audio.sink", "Spa:String:JSON",
                ("{ \"name\": " + jsonString(node) + " }").c_str());
    }

    // ---- the reconciling thread
    struct Snapshot {
        std::map<std::uint32_t, Node> nodes;
        std::map<std::uint32_t, Props> clients;
        std::map<std::uint32_t, Link> links;
        std::string defaultSource;
        std::string defaultSink;
    };

    // Connects to the daemon and listens to its graph; false with the
    // reason in error when none answers.
    bool join(std::string& error)
    {
        if (!PipeWireConnection::daemonReachable()) {
            const char* runtime = std::getenv("PIPEWIRE_RUNTIME_DIR");
            if (!runtime || runtime[0] == '\0')
                runtime = std::getenv("XDG_RUNTIME_DIR");
            error = std::string("no PipeWire daemon listens in this session (its runtime folder ")
                + (runtime && runtime[0] != '\0' ? runtime : "is not set") + ")";
            return false;
        }
        std::shared_ptr<PipeWireConnection> joined = PipeWireConnection::connect(applicationName, error);
        if (!joined)
            return false;
        joined->setDisconnectHandler([this] {
            std::lock_guard lock(mutex);
            lost = true;
            changed.notify_all();
        });
        {
            std::lock_guard lock(mutex);
            connection = joined;
            // Gone before the handler was there.
            lost = !joined->connected();
            changed.notify_all();
        }
        startListening();
        return true;
    }

    // The daemon went away: its graph leaves the world, every device and
    // process with it (their streams close while the old connection
    // stands), and the connection ends.
    void leave()
    {
        connection->setDisconnectHandler(nullptr);
        stopListening();
        std::shared_ptr<PipeWireConnection> old;
        std::uint64_t seen = 0;
        {
            std::lock_guard lock(mutex);
            old = std::move(connection);
            lost = false;
            seen = ++generation;
        }
        reconcile(Snapshot{});
        {
            std::lock_guard lock(mutex);
            serverDeviceWhole = false;
            reconciled = seen;
            changed.notify_all();
        }
        old.reset();
        say("PipeWire went away: its devices left with it; following it again once it is back");
        missingSaid = true;
    }

    void run()
    {
        std::unique_lock lock(mutex);
        while (!stopping) {
            if (!connection) {
                lock.unlock();
                std::string error;
                const bool joined = join(error);
                if (!joined && !missingSaid)
                    say(error + "; looking for it every second");
                else if (joined && missingSaid)
                    say("PipeWire answers: following its devices");
                missingSaid = !joined;
                lock.lock();
                if (!joined)
                    changed.wait_for(lock, kRetry, [&] { return stopping; });
                if (stopping)
                    return;
                continue;
            }
            changed.wait(
                lock, [&] { return stopping || lost || generation != reconciled || !pendingDefaults.empty(); });
            if (stopping)
                return;
            if (lost) {
                lock.unlock();
                leave();
                lock.lock();
                continue;
            }
            if (!pendingDefaults.empty()) {
                auto chosen = std::exchange(pendingDefaults, {});
                lock.unlock();
                for (const auto& [input, device] : chosen)
                    setDefault(input, device);
                lock.lock();
                continue;
            }
            // Changes come in bursts (a node, its ports, its links): take
            // them together.
            changed.wait_for(lock, std::chrono::milliseconds(20), [&] { return stopping; });
            if (stopping)
                return;
            const std::uint64_t seen = generation;
            Snapshot snapshot;
            for (const auto& [id, node] : nodes)
                if (node->informed)
                    snapshot.nodes[id] = Node{node->props, node->inputPorts, node->outputPorts, true};
            for (const auto& [id, client] : clients)
                snapshot.clients[id] = client->props;
            snapshot.links = links;
            snapshot.defaultSource = defaultSource;
            snapshot.defaultSink = defaultSink;
            lock.unlock();
            reconcile(snapshot);
            const bool whole = std::any_of(published.begin(), published.end(), [](const auto& entry) {
                return entry.second.served && entry.second.sourceID != 0 && entry.second.sinkID != 0;
            });
            lock.lock();
            serverDeviceWhole = whole;
            reconciled = seen;
            changed.notify_all();
        }
    }

    // The process a client is: the one at the other end of its socket, as
    // PipeWire's daemon saw it (pipewire.sec.pid), not the one it names
    // itself (application.process.id). A client of PipeWire's PulseAudio
    // server reaches the daemon through that server's socket, so its peer is
    // the relay (a PipeWire process, whatever its client says of its API):
    // only its own word names its process.
    struct ProcessIdentity {
        std::int32_t pid = 0;
        bool confirmed = false;
    };
    std::optional<ProcessIdentity> identify(std::uint32_t clientID, const Props& client)
    {
        const auto peer = pidIn(get(client, PW_KEY_SEC_PID));
        const bool relayed = peer && get(client, PW_KEY_CLIENT_API) == "pipewire-pulse" && runsPipeWire(*peer);
        const std::string declaredText = get(client, PW_KEY_APP_PROCESS_ID);
        const auto declared = pidIn(declaredText);
        const std::string who = "PipeWire client " + std::to_string(clientID) + " ("
            + quoted(get(client, PW_KEY_APP_NAME)) + ")";
        const auto sayOnce = [&](const std::string& message) {
            if (std::exchange(clientsSaid[clientID], message) != message)
                say(message);
        };
        if (peer && !relayed) {
            if (!declaredText.empty() && declared != peer)
                sayOnce(who + " names itself process " + quoted(declaredText) + " but is process "
                    + std::to_string(*peer) + ": it counts as " + std::to_string(*peer));
            return ProcessIdentity{*peer, true};
        }
        if (declared) {
            sayOnce(who + " is process " + std::to_string(*declared)
                + " by its own word only: PipeWire could not confirm it");
            return ProcessIdentity{*declared, false};
        }
        if (!declaredText.empty())
            sayOnce(who + " names no process PipeWire can confirm (" + quoted(declaredText) + "): it is left out");
        return std::nullopt;
    }

    // Whether a node that carries the audio server's device label is the
    // audio server's: made by a client whose process, as the daemon saw it
    // at the socket, runs the audio server's program (client.id, which the
    // daemon writes, except on a node made to outlive its client: that one
    // names whichever client it likes, and is no device of the server). Any client of
    // the session may label a node, and the audio server's device is the one
    // the application plays the cleaned voice into. Nullopt while the client
    // that made it is not known yet.
    std::optional<bool> madeByAudioServer(std::uint32_t nodeID, const Node& node, const Snapshot& s)
    {
        const auto clientID = number<std::uint32_t>(get(node.props, PW_KEY_CLIENT_ID), 0, UINT32_MAX);
        const auto client = clientID ? s.clients.find(*clientID) : s.clients.end();
        const bool lingers = node.props.contains(PW_KEY_OBJECT_LINGER);
        if (!lingers && client == s.clients.end())
            return std::nullopt;
        const auto pid = lingers ? std::optional<std::int32_t>() : pidIn(get(client->second, PW_KEY_SEC_PID));
        if (pid && runsProgram(*pid, serverProgram))
            return true;
        if (nodesSaid.insert(nodeID).second)
            say("PipeWire node " + std::to_string(nodeID) + " (" + quoted(get(node.props, PW_KEY_NODE_NAME))
                + ") calls itself a device of the audio server, but "
                + (lingers ? std::string("it outlives its client") : "its client is no audio server")
                + ": it is left out");
        return false;
    }

    static bool isSource(const std::string& mediaClass) { return mediaClass.rfind("Audio/Source", 0) == 0; }
    static bool isSink(const std::string& mediaClass) { return mediaClass.rfind("Audio/Sink", 0) == 0; }

    static UInt32 transport(const Props& p)
    {
        const std::string api = get(p, PW_KEY_DEVICE_API);
        if (api == "bluez5")
            return kAudioDeviceTransportTypeBluetooth;
        if (get(p, "device.bus") == "usb" || get(p, PW_KEY_OBJECT_PATH).find("usb") != std::string::npos)
            return kAudioDeviceTransportTypeUSB;
        if (get(p, PW_KEY_NODE_VIRTUAL) == "true" || get(p, PW_KEY_MEDIA_CLASS).find("Virtual") != std::string::npos
            || get(p, PW_KEY_FACTORY_NAME) == "support.null-audio-sink")
            return kAudioDeviceTransportTypeVirtual;
        return kAudioDeviceTransportTypeBuiltIn;
    }

    void reconcile(const Snapshot& s)
    {
        // Devices by UID: a source and a sink carrying the same device UID
        // are one device.
        struct Wanted {
            std::string name;
            std::string sourceNode, sinkNode;
            std::uint32_t sourceID = 0, sinkID = 0;
            UInt32 in = 0, out = 0, rate = 48000, transport = kAudioDeviceTransportTypeBuiltIn;
            bool served = false;
        };
        bool restarted = false;
        // The audio server's nodes, by the device UID they carry.
        std::erase_if(nodesSaid, [&](std::uint32_t id) { return !s.nodes.contains(id); });
        std::map<std::uint32_t, std::string> servedNodes;
        std::set<std::string> servedUIDs;
        for (const auto& [id, node] : s.nodes) {
            const std::string mediaClass = get(node.props, PW_KEY_MEDIA_CLASS);
            std::string uid = get(node.props, kServerDeviceLabel);
            if ((isSource(mediaClass) || isSink(mediaClass)) && !uid.empty() && madeByAudioServer(id, node, s).value_or(false)) {
                servedUIDs.insert(uid);
                servedNodes[id] = std::move(uid);
            }
        }
        std::map<std::string, Wanted> wanted;
        std::map<std::uint32_t, std::string> sourceOfNode;
        for (const auto& [id, node] : s.nodes) {
            const std::string mediaClass = get(node.props, PW_KEY_MEDIA_CLASS);
            const bool source = isSource(mediaClass);
            const bool sink = isSink(mediaClass);
            const std::string name = get(node.props, PW_KEY_NODE_NAME);
            // A stream carries at most 64 channels: a node with more ports
            // could not be opened as a device.
            if ((!source && !sink) || name.empty() || node.inputPorts > SPA_AUDIO_MAX_CHANNELS
                || node.outputPorts > SPA_AUDIO_MAX_CHANNELS)
                continue;
            // A labelled node of another client is left out, and so is a
            // node whose name would join it to the audio server's device.
            const auto servedAs = servedNodes.find(id);
            const bool served = servedAs != servedNodes.end();
            if (!served && (!get(node.props, kServerDeviceLabel).empty() || servedUIDs.contains(name)))
                continue;
            const std::string uid = served ? servedAs->second : name;
            Wanted& w = wanted[uid];
            w.served = w.served || served;
            std::string description = get(node.props, PW_KEY_NODE_DESCRIPTION);
            if (description.empty())
                description = get(node.props, PW_KEY_NODE_NICK);
            if (w.name.empty() || source)
                w.name = description.empty() ? name : description;
            if (auto rate = number<UInt32>(get(node.props, "audio.rate"), kMinRate, kMaxRate))
                w.rate = *rate;
            w.transport = transport(node.props);
            if (source && w.sourceNode.empty()) {
                w.sourceNode = name;
                w.sourceID = id;
                w.in = node.outputPorts;
            } else if (sink && w.sinkNode.empty()) {
                w.sinkNode = name;
                w.sinkID = id;
                w.out = node.inputPorts;
            }
            // Recording a device is recording its source (a sink's monitor
            // is what plays, not the device's input).
            if (source)
                sourceOfNode[id] = uid;
        }
        // A device shows once its ports are set up; a side without ports
        // waits for them (its node is still being configured). A device
        // already shown stays as it is meanwhile, as long as each node it
        // had is still there: its ports set up anew, or a side it gains
        // (the audio server makes its source after its sink; PipeWire may
        // list the new node before its ports), is the same device, not one
        // gone and back, which for the audio server's would be a restart.
        std::set<std::string> settling;
        for (auto it = wanted.begin(); it != wanted.end();) {
            const Wanted& w = it->second;
            const bool ready = (w.sourceNode.empty() || w.in > 0) && (w.sinkNode.empty() || w.out > 0);
            auto known = published.find(it->first);
            const bool sameNodes = known != published.end()
                && (known->second.sourceID == 0 || known->second.sourceID == w.sourceID)
                && (known->second.sinkID == 0 || known->second.sinkID == w.sinkID);
            if (ready) {
                ++it;
            } else if (sameNodes) {
                settling.insert(it->first);
                ++it;
            } else {
                it = wanted.erase(it);
            }
        }

        // Gone or changed devices leave the world first.
        for (auto it = published.begin(); it != published.end();) {
            auto w = wanted.find(it->first);
            const bool keep = w != wanted.end()
                && (settling.contains(it->first) || signature(w->second.name, w->second) == it->second.signature);
            if (keep) {
                ++it;
                continue;
            }
            // The audio server's device is gone when a node it had went
            // away or was made anew; one that gains its second node (the
            // server publishes one after the other) is the same device.
            const Published& had = it->second;
            const bool nodeGone = w == wanted.end() || (had.sourceID != 0 && had.sourceID != w->second.sourceID)
                || (had.sinkID != 0 && had.sinkID != w->second.sinkID);
            if (had.served && nodeGone)
                serverDevicesGone.insert(it->first);
            world.removeDevice(it->second.id);
            it = published.erase(it);
        }
        for (const auto& [uid, w] : wanted) {
            if (published.contains(uid))
                continue;
            auto io = std::make_shared<NodeStreamsIO>(*connection, w.sourceNode, w.sinkNode, w.in, w.out, w.rate);
            DeviceConfig config;
            config.uid = uid;
            config.name = w.name;
            config.sampleRate = w.rate;
            if (w.in > 0)
                config.inputBuffers = {w.in};
            if (w.out > 0)
                config.outputBuffers = {w.out};
            config.transportType = w.transport;
            // The audio server's device loops a buffer played into it in one
            // graph cycle back to its input in the next (written at the
            // cycle's time, read one buffer behind it): a call application
            // records it one period after it was played, the period the
            // application's output buffer already counts. The device adds
            // no latency of its own.
            config.ioDriver = io;
            config.externallyClocked = true;
            const AudioObjectID id = world.addDevice(std::move(config));
            io->setRunner(world.cycleRunner(id));
            published[uid]
                = Published{signature(w.name, w), id, w.sourceNode, w.sinkNode, w.sourceID, w.sinkID, io, w.served};
            if (serverDevicesGone.erase(uid) > 0)
                restarted = true;
        }
        // A device of the audio server is back after it was gone: the audio
        // server restarted, which its clients learn as from any audio server
        // (new object ids, the service-restart notification).
        if (restarted) {
            for (auto& [pid, id] : processes)
                world.removeProcess(id);
            processes.clear();
            processState.clear();
            world.restartService(false);
            for (auto& [uid, p] : published)
                if (auto id = world.deviceID(uid))
                    p.id = *id;
        }

        // Defaults, by node name.
        auto deviceNamed = [&](const std::string& node, bool input) -> AudioObjectID {
            for (const auto& [uid, p] : published)
                if (!node.empty() && (input ? p.sourceNode : p.sinkNode) == node)
                    return p.id;
            return kAudioObjectUnknown;
        };
        if (AudioObjectID in = deviceNamed(s.defaultSource, true); in != kAudioObjectUnknown && in != world.defaultInputDevice())
            world.setDefaultInputDevice(in);
        if (AudioObjectID out = deviceNamed(s.defaultSink, false);
            out != kAudioObjectUnknown && out != world.defaultOutputDevice())
            world.setDefaultOutputDevice(out);

        std::erase_if(clientsSaid, [&](const auto& said) { return !s.clients.contains(said.first); });
        // Processes: clients with a process id and audio streams; the
        // devices whose sources feed their capture streams.
        std::map<std::int32_t, std::pair<std::vector<AudioObjectID>, Props>> seen;
        for (const auto& [id, node] : s.nodes) {
            const std::string mediaClass = get(node.props, PW_KEY_MEDIA_CLASS);
            if (mediaClass.rfind("Stream/", 0) != 0 || mediaClass.find("Audio") == std::string::npos)
                continue;
            // The daemon names a node's client (client.id) over whatever the
            // client said, except on a node made to outlive its client
            // (object.linger), which names whichever client it likes.
            if (node.props.contains(PW_KEY_OBJECT_LINGER))
                continue;
            const auto clientID = number<std::uint32_t>(get(node.props, PW_KEY_CLIENT_ID), 0, UINT32_MAX);
            auto client = clientID ? s.clients.find(*clientID) : s.clients.end();
            if (client == s.clients.end())
                continue;
            const auto identity = identify(client->first, client->second);
            if (!identity)
                continue;
            auto& entry = seen[identity->pid];
            entry.second = client->second;
            if (mediaClass != "Stream/Input/Audio")
                continue;
            for (const auto& [linkID, link] : s.links) {
                if (link.inputNode != id)
                    continue;
                auto device = sourceOfNode.find(link.outputNode);
                if (device == sourceOfNode.end())
                    continue;
                auto p = published.find(device->second);
                if (p != published.end()
                    && std::find(entry.first.begin(), entry.first.end(), p->second.id) == entry.first.end())
                    entry.first.push_back(p->second.id);
            }
        }
        // This process stays listed while connected, streams or none: its
        // path parks while nobody records and starts again, which changes
        // nobody's use of audio (a change of the list would tell the demand
        // monitor that a recorder may have come).
        if (const auto self = std::int32_t(::getpid()); processes.contains(self) && !seen.contains(self))
            seen[self];
        for (auto it = processes.begin(); it != processes.end();) {
            if (seen.contains(it->first)) {
                ++it;
                continue;
            }
            world.removeProcess(it->second);
            processState.erase(it->first);
            it = processes.erase(it);
        }
        for (auto& [pid, entry] : seen) {
            auto& [devices, props] = entry;
            const bool running = !devices.empty();
            auto known = processes.find(pid);
            if (known == processes.end()) {
                ProcessConfig config;
                config.pid = pid;
                const std::string binary = get(props, PW_KEY_APP_PROCESS_BINARY);
                if (!binary.empty())
                    config.bundleID = binary;
                if (auto start = processStart(pid)) {
                    config.startSeconds = start->seconds;
                    config.startMicroseconds = start->microseconds;
                } else {
                    config.pidInfoErrno = ESRCH;
                    config.sysctlErrno = ESRCH;
                }
                config.runningInput = running;
                config.inputDevices = devices;
                processes[pid] = world.addProcess(std::move(config));
                processState[pid] = {devices, running};
                continue;
            }
            auto& state = processState[pid];
            if (state.first != devices)
                world.setProcessInputDevices(known->second, devices);
            if (state.second != running)
                world.setProcessRunningInput(known->second, running);
            state = {devices, running};
        }
    }

    template <class W>
    static std::string signature(const std::string& name, const W& w)
    {
        // The nodes' ids too: a node made anew (its server restarted) is a
        // device made anew, even when nobody saw it gone.
        return name + "|" + w.sourceNode + "|" + std::to_string(w.sourceID) + "|" + w.sinkNode + "|"
            + std::to_string(w.sinkID) + "|" + std::to_string(w.rate);
    }
};

std::unique_ptr<PipeWireAudioWorld> PipeWireAudioWorld::make(
    const std::string& applicationName, Report report, const std::filesystem::path& audioServerProgram)
{
    std::unique_ptr<PipeWireAudioWorld> w(new PipeWireAudioWorld());
    w->world_ = std::make_unique<AudioWorld>(AudioWorldMode::RealTime);
    // Its processes are PipeWire's clients, with their real pids.
    w->world_->setOwnProcessID(std::int32_t(::getpid()));
    w->mirror_ = std::make_unique<Mirror>(applicationName, std::move(report), *w->world_, audioServerProgram);
    Mirror* m = w->mirror_.get();
    w->world_->setDefaultDeviceObserver([m](bool input, AudioObjectID device) {
        // Under the world's lock: the reconciling thread tells PipeWire.
        std::lock_guard lock(m->mutex);
        m->pendingDefaults.emplace_back(input, device);
        m->changed.notify_all();
    });
    return w;
}

std::unique_ptr<PipeWireAudioWorld> PipeWireAudioWorld::connect(const std::string& applicationName,
    std::string& error, Report report, const std::filesystem::path& audioServerProgram)
{
    auto w = make(applicationName, std::move(report), audioServerProgram);
    Mirror* m = w->mirror_.get();
    if (!m->join(error))
        return nullptr;
    m->worker = std::thread([m] { m->run(); });
    w->synchronize();
    return w;
}

std::unique_ptr<PipeWireAudioWorld> PipeWireAudioWorld::follow(
    const std::string& applicationName, Report report, const std::filesystem::path& audioServerProgram)
{
    auto w = make(applicationName, std::move(report), audioServerProgram);
    Mirror* m = w->mirror_.get();
    m->worker = std::thread([m] { m->run(); });
    // Started with a daemon there, the world reflects its graph at once.
    w->synchronize();
    return w;
}

bool PipeWireAudioWorld::connected() const
{
    std::lock_guard lock(mirror_->mutex);
    return mirror_->connection && !mirror_->lost;
}

bool PipeWireAudioWorld::waitForAudioServerDevice(std::chrono::milliseconds timeout)
{
    std::unique_lock lock(mirror_->mutex);
    return mirror_->changed.wait_for(
        lock, timeout, [&] { return mirror_->serverDeviceWhole || mirror_->stopping; }) && !mirror_->stopping;
}

bool PipeWireAudioWorld::synchronize()
{
    std::shared_ptr<PipeWireConnection> connection;
    {
        std::unique_lock lock(mirror_->mutex);
        // A world that is joining its daemon now: once it has.
        mirror_->changed.wait_for(lock, std::chrono::seconds(5), [&] {
            return mirror_->connection || mirror_->stopping || !PipeWireConnection::daemonReachable();
        });
        connection = mirror_->connection;
    }
    if (!connection)
        return false;
    // Globals, then the information of the objects bound on their arrival.
    for (int i = 0; i < 3; ++i)
        if (!connection->roundTrip())
            return false;
    std::unique_lock lock(mirror_->mutex);
    const std::uint64_t target = mirror_->generation;
    return mirror_->changed.wait_for(
        lock, std::chrono::seconds(5), [&] { return mirror_->reconciled >= target || mirror_->stopping; });
}

PipeWireAudioWorld::~PipeWireAudioWorld()
{
    if (!mirror_)
        return;
    world_->setDefaultDeviceObserver(nullptr);
    {
        std::lock_guard lock(mirror_->mutex);
        mirror_->stopping = true;
        mirror_->changed.notify_all();
    }
    if (mirror_->worker.joinable())
        mirror_->worker.join();
    if (mirror_->connection) {
        mirror_->connection->setDisconnectHandler(nullptr);
        mirror_->stopListening();
    }
    // The devices' streams close while the connection stands. The devices
    // stay in the world until it ends: removing them would notify listeners
    // whose queues may be gone by now.
    for (auto& [uid, p] : mirror_->published)
        p.io->endIO();
    mirror_->published.clear();
    mirror_.reset();
    world_.reset();
}

} // namespace platform
