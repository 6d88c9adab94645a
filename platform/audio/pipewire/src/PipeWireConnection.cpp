/*
 * Opens a client connection to the PipeWire daemon and keeps the loop thread, context and core
 * that its users share. connect builds them in that order and then listens to the core; the
 * listener's callbacks run on the loop's thread and record sync answers and the loss of the daemon
 * in Events. roundTrip sends a sync and sleeps on the loop until one of those callbacks signals
 * it. Code on other threads holds a Lock while it touches PipeWire objects of this connection.
 */
#include "platform/audio/pipewire/PipeWireConnection.h"

#include <pipewire/pipewire.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

void initialiseOnce()
{
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

} // namespace

struct PipeWireConnection::Events {
    PipeWireConnection* owner = nullptr;
    spa_hook coreListener{};
    std::atomic<bool> connected{true};
    // The number of the last sync sent, -1 before the first roundTrip. done ignores other numbers,
    // so a late answer to a sync that timed out cannot end a newer wait.
    int pendingSeq = -1;
    bool synced = false;
    std::function<void()> disconnected; // under the loop's lock

    static void done(void* data, uint32_t id, int seq)
    {
        auto* self = static_cast<Events*>(data);
        if (id == PW_ID_CORE && seq == self->pendingSeq) {
            self->synced = true;
            pw_thread_loop_signal(self->owner->threadLoop_, false);
        }
    }
    static void error(void* data, uint32_t id, int, int res, const char*)
    {
        auto* self = static_cast<Events*>(data);
        if (id == PW_ID_CORE && res == -EPIPE) {
            // exchange returns the old value, so the handler runs once however many broken-pipe
            // errors follow. It runs on the loop's thread and must not call roundTrip, whose
            // answer that same thread has to deliver. The signal lets a waiting roundTrip give up
            // at once.
            const bool was = self->connected.exchange(false);
            pw_thread_loop_signal(self->owner->threadLoop_, false);
            if (was && self->disconnected)
                self->disconnected();
        }
    }
};

std::unique_ptr<PipeWireConnection> PipeWireConnection::connect(const std::string& applicationName, std::string& error)
{
    initialiseOnce();
    std::unique_ptr<PipeWireConnection> c(new PipeWireConnection());
    c->threadLoop_ = pw_thread_loop_new(applicationName.c_str(), nullptr);
    if (!c->threadLoop_) {
        error = "PipeWire's loop could not be made";
        return nullptr;
    }
    // The client configuration of real-time clients: the streams' data
    // thread asks for real-time scheduling (PipeWire's own, or RealtimeKit's
    // where the process may not), as PipeWire's own tools' do. At normal
    // priority a busy machine delays the thread past its graph cycle, and
    // the cycle's audio is lost. Without that file (PipeWire's tools not
    // installed), the plain client configuration.
    c->context_ = pw_context_new(pw_thread_loop_get_loop(c->threadLoop_),
        pw_properties_new(PW_KEY_APP_NAME, applicationName.c_str(), PW_KEY_CONFIG_NAME, "client-rt.conf", nullptr), 0);
    if (!c->context_)
        c->context_ = pw_context_new(pw_thread_loop_get_loop(c->threadLoop_),
            pw_properties_new(PW_KEY_APP_NAME, applicationName.c_str(), nullptr), 0);
    if (!c->context_) {
        error = std::string("PipeWire's context could not be made: ") + std::strerror(errno);
        return nullptr;
    }
    if (pw_thread_loop_start(c->threadLoop_) != 0) {
        error = "PipeWire's loop could not start";
        return nullptr;
    }
    // Declared after c, so an early return releases the lock before c's destructor joins the
    // loop's thread, which may need the lock to finish.
    Lock lock(*c);
    c->core_ = pw_context_connect(c->context_, nullptr, 0);
    if (!c->core_) {
        error = std::string("no PipeWire daemon answers: ") + std::strerror(errno);
        return nullptr;
    }
    c->events_ = std::make_unique<Events>();
    c->events_->owner = c.get();
    // Static because PipeWire keeps a pointer to this table, not a copy.
    static const pw_core_events coreEvents = [] {
        pw_core_events e{};
        e.version = PW_VERSION_CORE_EVENTS;
        e.done = &Events::done;
        e.error = &Events::error;
        return e;
    }();
    pw_core_add_listener(c->core_, &c->events_->coreListener, &coreEvents, c->events_.get());
    return c;
}

PipeWireConnection::~PipeWireConnection()
{
    // The thread stops first, so no callback runs during the rest. The core goes before its
    // context, and the loop they run on goes last. The null checks serve a connection that connect
    // gave up on halfway.
    if (threadLoop_)
        pw_thread_loop_stop(threadLoop_);
    if (events_)
        spa_hook_remove(&events_->coreListener);
    if (core_)
        pw_core_disconnect(core_);
    if (context_)
        pw_context_destroy(context_);
    if (threadLoop_)
        pw_thread_loop_destroy(threadLoop_);
}

bool PipeWireConnection::daemonReachable()
{
    // The socket as PipeWire's clients find it: PIPEWIRE_REMOTE (a name, or
    // a path) in PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR.
    const char* remote = std::getenv("PIPEWIRE_REMOTE");
    std::string path = remote && remote[0] != '\0' ? remote : "pipewire-0";
    // With PIPEWIRE_REMOTE unset and a runtime directory of /run/user/1000, the path becomes
    // /run/user/1000/pipewire-0.
    if (path.front() != '/') {
        const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");
        if (!dir || dir[0] == '\0')
            dir = std::getenv("XDG_RUNTIME_DIR");
        if (!dir || dir[0] == '\0')
            return false;
        path = std::string(dir) + "/" + path;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The closing zero byte must fit too: with Linux's 108-byte sun_path, 107 characters is the
    // longest path.
    if (path.size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    // A socket that accepts is enough; no PipeWire message is exchanged.
    const bool answers = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

void PipeWireConnection::setDisconnectHandler(std::function<void()> handler)
{
    if (!events_)
        return;
    Lock lock(*this);
    events_->disconnected = std::move(handler);
}

pw_loop* PipeWireConnection::loop() const
{
    return pw_thread_loop_get_loop(threadLoop_);
}

bool PipeWireConnection::connected() const
{
    return events_ && events_->connected.load();
}

bool PipeWireConnection::roundTrip()
{
    Lock lock(*this);
    events_->synced = false;
    // Sent under the lock, so done cannot run before pendingSeq holds the new number. The wait
    // releases the lock while it sleeps. Other callbacks signal the same loop, hence the loop
    // around the wait; each wake-up starts a new wait of up to 5 seconds.
    events_->pendingSeq = pw_core_sync(core_, PW_ID_CORE, events_->pendingSeq);
    // A daemon that stops answering is as good as gone.
    while (!events_->synced && events_->connected.load())
        if (pw_thread_loop_timed_wait(threadLoop_, 5) != 0)
            break;
    return events_->synced;
}

PipeWireConnection::Lock::Lock(const PipeWireConnection& connection) : loop_(connection.threadLoop_)
{
    pw_thread_loop_lock(loop_);
}

PipeWireConnection::Lock::~Lock()
{
    pw_thread_loop_unlock(loop_);
}

} // namespace platform
