/*
 * Gives PipeWire tests their tools: child processes with bounded waits, starting and stopping of
 * the session's daemons, repeatable noise with ways to find it in a recording, a fake microphone,
 * and a watch on the default metadata. Most waiting goes through waitUntil, which polls a
 * condition against a deadline. Daemon state is judged from the output of PipeWire's command line
 * tools, run through commandOutput. The microphone and the metadata watch work on a caller's
 * connection, whose callbacks run beside the test's thread, so shared values are atomics or
 * guarded by a lock.
 */
#include "PipeWireTestSupport.h"

#include "platform/audio/pipewire/AudioServerProcess.h"
#include "platform/audio/pipewire/PipeWireConnection.h"

#include <pipewire/extensions/metadata.h>
#include <pipewire/pipewire.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace platform::testing {

// Looks the program up in PATH and starts it with this process's environment. With an output path
// both stdout and stderr go to that file; with an empty one the child keeps the parent's.
ChildProcess::ChildProcess(
    const std::string& program, const std::vector<std::string>& arguments, const std::filesystem::path& output)
{
    std::vector<std::string> args{program};
    args.insert(args.end(), arguments.begin(), arguments.end());
    // The pointers lead into the strings of args, so args must be filled completely first: growing
    // it later would move the strings.
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!output.empty()) {
        posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The actions run in the order they were added: stderr must be duplicated after stdout is
        // opened on the file, or it would keep the old target.
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
    }
    const int rc = posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        throw std::runtime_error("cannot start " + program);
}

ChildProcess::~ChildProcess()
{
    // stop gives an optional, so this tests whether the process ended, not how: an exit status of
    // 0 counts as ended and needs no SIGKILL.
    if (!stop(SIGTERM, std::chrono::seconds(5)))
        stop(SIGKILL);
}

EndSignals::EndSignals()
{
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGTERM);
    sigaddset(&signals_, SIGINT);
    // Blocked signals stay pending until sigwait takes them. Threads inherit the mask, so this has
    // to be made before any thread that could otherwise receive the signal.
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
}

void EndSignals::wait()
{
    int signal = 0;
    sigwait(&signals_, &signal);
}

bool stopPipeWire()
{
    // This session's only: other tests may run PipeWire beside this one.
    for (const char* name : {"wireplumber", "pipewire"})
        for (pid_t pid : sessionProcessesNamed(name))
            ::kill(pid, SIGTERM);
    return waitUntil([] { return sessionProcessesNamed("pipewire").empty() && sessionProcessesNamed("wireplumber").empty(); },
        std::chrono::seconds(10));
}

namespace {

std::filesystem::path logFolder()
{
    return std::getenv("XDG_RUNTIME_DIR") ? std::getenv("XDG_RUNTIME_DIR") : "/tmp";
}

// Whether a client that binds the "default" metadata hears from it.
// WirePlumber 0.4 on PipeWire 0.3.65, started again, sometimes publishes
// its default metadata and never answers for it: PipeWire leaves one of its
// connections unread, and every client that binds the metadata waits for
// good (pw-cli too: each command here is bounded).
bool defaultMetadataAnswers()
{
    // The echoed status is that of timeout: pw-metadata's own when it finishes, 124 when the five
    // seconds run out. "exit 124" does not contain "exit 0", so a hanging metadata counts as no
    // answer.
    const std::string out = commandOutput("timeout 5 pw-metadata -n default 0 2>/dev/null; echo \"exit $?\"");
    return out.find("Found \"default\" metadata") != std::string::npos && out.find("exit 0") != std::string::npos;
}

// Looks for the name in the listing alone, so it can be true while defaultMetadataAnswers is still
// false.
bool defaultMetadataListed()
{
    return commandOutput("timeout 5 pw-cli ls Metadata 2>/dev/null").find("metadata.name = \"default\"")
        != std::string::npos;
}

// A WirePlumber at work: once its default metadata answers. One that has
// published it but does not answer within seconds is ended and started
// again (three tries in all).
std::unique_ptr<ChildProcess> startWirePlumber()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto wireplumber = std::make_unique<ChildProcess>(
            "wireplumber", std::vector<std::string>{}, logFolder() / "wireplumber-again.log");
        // Two waits in turn, up to about 45 seconds an attempt; a command already running when a
        // bound passes can add its own five seconds.
        if (waitUntil([] { return defaultMetadataListed(); }, std::chrono::seconds(30))
            && waitUntil([] { return defaultMetadataAnswers(); }, std::chrono::seconds(15)))
            return wireplumber;
        std::cerr << "WirePlumber's default metadata did not answer: WirePlumber is started again\n";
        // If even SIGKILL does not end it in time, give up rather than run a second WirePlumber
        // beside the first.
        if (!wireplumber->stop(SIGTERM, std::chrono::seconds(5)) && !wireplumber->stop(SIGKILL))
            return nullptr;
    }
    return nullptr;
}

} // namespace

std::optional<PipeWireDaemons> startPipeWire()
{
    PipeWireDaemons daemons;
    daemons.pipewire
        = std::make_unique<ChildProcess>("pipewire", std::vector<std::string>{}, logFolder() / "pipewire-again.log");
    // WirePlumber is a client of the daemon, so it is started only once the daemon can be reached.
    // Each early return destroys daemons, which ends whatever was started.
    if (!waitUntil([] { return PipeWireConnection::daemonReachable(); }, std::chrono::seconds(10)))
        return std::nullopt;
    daemons.wireplumber = startWirePlumber();
    if (!daemons.wireplumber)
        return std::nullopt;
    return daemons;
}

std::unique_ptr<ChildProcess> restartWirePlumber()
{
    for (pid_t pid : sessionProcessesNamed("wireplumber"))
        ::kill(pid, SIGTERM);
    // The old metadata must be gone from the listing too, or startWirePlumber could take it for
    // the new one's.
    if (!waitUntil([] { return sessionProcessesNamed("wireplumber").empty() && !defaultMetadataListed(); },
            std::chrono::seconds(10)))
        return nullptr;
    return startWirePlumber();
}

bool ChildProcess::running()
{
    // A child can be reaped only once, so its status is kept. From then on pid_ may belong to
    // another process and is not used again.
    if (status_)
        return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // An exit code stays as it is, and death by a signal becomes 128 plus its number: exit(3)
        // gives 3, SIGTERM (15) gives 143.
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        return false;
    }
    return true;
}

std::optional<int> ChildProcess::stop(int signal, std::chrono::milliseconds bound)
{
    // A child that has already ended is not signalled; its kept status is returned. The result is
    // empty only if the child still runs after the bound.
    if (!running())
        return status_;
    ::kill(pid_, signal);
    waitUntil([this] { return !running(); }, bound);
    return status_;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds bound)
{
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (true) {
        // Tested before the deadline, so the condition runs at least once even with a bound of
        // zero. A slow condition is not interrupted and can overrun the bound.
        if (condition())
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Returns what the command wrote to stdout, or an empty string if it could not be started. The
// exit status is dropped; a caller that needs it has the command echo it.
std::string commandOutput(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[4096];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

bool pipeWireNodeExists(const std::string& name)
{
    // Both quotes are part of the search, so "mic" does not match a node named "mic2".
    return commandOutput("pw-cli ls Node 2>/dev/null").find("node.name = \"" + name + "\"") != std::string::npos;
}

std::vector<float> noise(std::size_t frames, float peak, std::uint32_t seed)
{
    std::vector<float> out(frames);
    // The xorshift steps below never leave zero, so a seed of 0 is replaced by 1. The same seed
    // gives the same samples each time.
    std::uint32_t x = seed ? seed : 1;
    for (float& s : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        // Maps x from the 32-bit range to -peak..peak. Seed 1 makes x 270369 first, which with a
        // peak of 0.5 gives about -0.49994.
        s = peak * (float(x) / 4294967295.0f * 2.0f - 1.0f);
    }
    return out;
}

// Slides the signal's first probe samples along the recording and returns the lag with the highest
// normalized correlation, if that reaches 0.9. Level does not matter: a copy at half volume still
// scores 1, an inverted one scores -1 and is not found. The work grows with probe times the number
// of lags.
std::optional<std::size_t> findSignal(
    const std::vector<float>& recording, const std::vector<float>& signal, std::size_t probe)
{
    probe = std::min(probe, signal.size());
    if (probe == 0 || recording.size() < probe)
        return std::nullopt;
    double energy = 0;
    for (std::size_t i = 0; i < probe; ++i)
        energy += double(signal[i]) * signal[i];
    double best = 0;
    std::size_t bestLag = 0;
    for (std::size_t lag = 0; lag + probe <= recording.size(); ++lag) {
        double dot = 0;
        double e = 0;
        for (std::size_t i = 0; i < probe; ++i) {
            dot += double(recording[lag + i]) * signal[i];
            e += double(recording[lag + i]) * recording[lag + i];
        }
        // A silent stretch of the recording scores 0 instead of dividing by zero. A silent probe
        // gives 0/0, a NaN that never exceeds best, so the result is none.
        const double c = e > 0 ? dot / std::sqrt(e * energy) : 0;
        // Strictly greater, so of equal scores the earliest lag wins.
        if (c > best) {
            best = c;
            bestLag = lag;
        }
    }
    if (best < 0.9)
        return std::nullopt;
    return bestLag;
}

// Compares the recording from at on with the signal repeated loops times, and returns the index of
// the first differing sample, or the end of the stretch if none differs. The recording must reach
// at + loops * signal.size(), as its length is not checked. With a signal of 100, at 40 and 2
// loops, index 150 is compared with signal[10], and 240 means all matched.
std::size_t firstMismatch(
    const std::vector<float>& recording, std::size_t at, const std::vector<float>& signal, std::size_t loops)
{
    const std::size_t end = at + loops * signal.size();
    for (std::size_t i = at; i < end; ++i)
        if (std::fabs(recording[i] - signal[(i - at) % signal.size()]) >= 1e-6f)
            return i;
    return end;
}

TestMicrophone::TestMicrophone(PipeWireConnection& connection, const std::string& name, const std::string& description,
    std::vector<float> samples, bool loop)
    : samples_(std::move(samples)), loop_(loop)
{
    std::string error;
    node_ = PipeWireObject::createVirtualNode(connection, name, description, "Audio/Source/Virtual", 1, 48000, {}, error);
    if (!node_)
        throw std::runtime_error("the test microphone's node: " + error);
    // The samples come from a separate stream linked into the virtual node's input. Autoconnect is
    // off so that the link made below decides where they go.
    feed_ = PipeWireStream::create(connection,
        {.name = name + ".feed", .capture = false, .autoconnect = false, .rate = 48000, .channels = 1},
        [this](float* out, std::uint32_t frames, const pw_time& time) {
            const std::size_t at = fed_.load(std::memory_order_relaxed);
            for (std::uint32_t i = 0; i < frames; ++i) {
                const std::size_t n = at + i;
                // Silence for an empty signal, which also avoids a modulo by zero, and past the
                // end when not looping. Looped, frame 48100 of a 48000-sample signal is sample
                // 100.
                out[i] = samples_.empty() || (!loop_ && n >= samples_.size()) ? 0.0f : samples_[n % samples_.size()];
            }
            fed_.store(at + frames, std::memory_order_relaxed);
            cycles_.add(time, frames);
        },
        error);
    if (!feed_)
        throw std::runtime_error("the test microphone's feed: " + error);
    // A link needs ports on both ends. The feed's node ID is awaited first because its ports are
    // looked up by that ID.
    if (!waitUntil([&] { return feed_->nodeID() != 0; }) || !waitForPipeWirePorts(connection, node_->globalID(), "in", 1)
        || !waitForPipeWirePorts(connection, feed_->nodeID(), "out", 1))
        throw std::runtime_error("the test microphone's ports did not appear");
    link_ = PipeWireObject::createLink(connection, feed_->nodeID(), node_->globalID(), error);
    if (!link_)
        throw std::runtime_error("the test microphone's link: " + error);
}

TestMicrophone::~TestMicrophone()
{
    // Undone in the reverse order of making. The feed's callback uses this object's members, so
    // the feed goes while they still exist.
    link_.reset();
    feed_.reset();
    node_.reset();
}

// The loop thread's objects (made and ended under the connection's lock);
// the values under mutex.
struct DefaultMetadataWatch::Listening {
    pw_registry* registry = nullptr;
    spa_hook registryListener{};
    pw_metadata* metadata = nullptr;
    spa_hook metadataListener{};
    mutable std::mutex mutex;
    std::map<std::string, std::string> values;
    // The global bound and the events heard from it (for a failure's message).
    std::uint32_t id = SPA_ID_INVALID;
    int events = 0;

    // Called for each global the registry announces; binds the first metadata named "default" and
    // ignores later ones once bound.
    static void global(void* data, uint32_t id, uint32_t, const char* type, uint32_t, const spa_dict* props)
    {
        auto* l = static_cast<Listening*>(data);
        const char* name = props ? spa_dict_lookup(props, PW_KEY_METADATA_NAME) : nullptr;
        if (l->metadata || std::strcmp(type, PW_TYPE_INTERFACE_Metadata) != 0 || !name
            || std::strcmp(name, "default") != 0)
            return;
        // Static because the listener keeps a pointer to the table rather than a copy.
        static const pw_metadata_events events = [] {
            pw_metadata_events e{};
            e.version = PW_VERSION_METADATA_EVENTS;
            e.property = &Listening::property;
            return e;
        }();
        l->metadata = static_cast<pw_metadata*>(pw_registry_bind(l->registry, id, type, PW_VERSION_METADATA, 0));
        if (l->metadata) {
            {
                std::lock_guard lock(l->mutex);
                l->id = id;
            }
            pw_metadata_add_listener(l->metadata, &l->metadataListener, &events, l);
        }
    }
    static int property(void* data, uint32_t subject, const char* key, const char*, const char* value)
    {
        auto* l = static_cast<Listening*>(data);
        // Only properties of the core's subject are kept, and only their events are counted.
        if (subject != PW_ID_CORE)
            return 0;
        std::lock_guard lock(l->mutex);
        // A null key clears all values, a null value removes its key, and anything else sets it.
        ++l->events;
        if (key == nullptr)
            l->values.clear();
        else if (value == nullptr)
            l->values.erase(key);
        else
            l->values[key] = value;
        return 0;
    }
};

DefaultMetadataWatch::DefaultMetadataWatch(PipeWireConnection& connection)
    : connection_(connection), listening_(std::make_unique<Listening>())
{
    static const pw_registry_events events = [] {
        pw_registry_events e{};
        e.version = PW_VERSION_REGISTRY_EVENTS;
        e.global = &Listening::global;
        return e;
    }();
    {
        PipeWireConnection::Lock lock(connection_);
        listening_->registry = pw_core_get_registry(connection_.core(), PW_VERSION_REGISTRY, 0);
        if (listening_->registry)
            pw_registry_add_listener(listening_->registry, &listening_->registryListener, &events, listening_.get());
    }
    // The registry's globals, then the binding.
    connection_.roundTrip();
    // The bind is sent while the first trip delivers the globals, so the metadata's properties
    // need a second trip to arrive.
    connection_.roundTrip();
}

DefaultMetadataWatch::~DefaultMetadataWatch()
{
    PipeWireConnection::Lock lock(connection_);
    if (listening_->metadata) {
        // Each hook is removed before its proxy is destroyed, and the lock keeps the loop thread
        // from delivering events meanwhile.
        spa_hook_remove(&listening_->metadataListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(listening_->metadata));
    }
    if (listening_->registry) {
        spa_hook_remove(&listening_->registryListener);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(listening_->registry));
    }
}

bool DefaultMetadataWatch::bound() const
{
    // The metadata pointer is set on the loop thread, so it is guarded by the connection's lock
    // and not by the values' mutex.
    PipeWireConnection::Lock lock(connection_);
    return listening_->metadata != nullptr;
}

// A missing key gives an empty string, the same as a key whose value is empty.
std::string DefaultMetadataWatch::value(const std::string& key) const
{
    std::lock_guard lock(listening_->mutex);
    auto it = listening_->values.find(key);
    return it == listening_->values.end() ? std::string() : it->second;
}

std::string DefaultMetadataWatch::all() const
{
    std::lock_guard lock(listening_->mutex);
    std::string out = "(global " + std::to_string(listening_->id) + ", " + std::to_string(listening_->events)
        + " event(s))\n";
    for (const auto& [key, value] : listening_->values)
        out += key + " = " + value + "\n";
    return out;
}

// Does nothing while no metadata is bound. The local values are not touched: they change when the
// property event comes back, so value() may still give the old one right after this returns.
void DefaultMetadataWatch::set(const std::string& key, const std::string& type, const std::string& value)
{
    PipeWireConnection::Lock lock(connection_);
    if (listening_->metadata)
        pw_metadata_set_property(listening_->metadata, PW_ID_CORE, key.c_str(), type.c_str(), value.c_str());
}

} // namespace platform::testing
