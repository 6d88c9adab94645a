#pragma once

// A connection to the PipeWire daemon of this session: PipeWire's own
// thread loop (which runs the connection's events and, unless a stream asks
// for the real-time data thread, nothing else), a context and its core.
//
// Threads: every PipeWire call on the context, the core or their objects
// is made either on the loop's thread (inside an event) or while holding
// the lock (Lock). Ownership: objects made on the core must be destroyed
// before the connection.

#include <functional>
#include <memory>
#include <string>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_loop;

namespace platform {

class PipeWireConnection {
public:
    // Null with the reason in error when no daemon answers (none runs in
    // this session, or its socket is not reachable).
    static std::unique_ptr<PipeWireConnection> connect(const std::string& applicationName, std::string& error);
    ~PipeWireConnection();
    PipeWireConnection(const PipeWireConnection&) = delete;
    PipeWireConnection& operator=(const PipeWireConnection&) = delete;

    // Whether a PipeWire daemon listens on this session's socket (a plain
    // connect to it, far cheaper than a connection: for waiting on a daemon
    // that is not there yet).
    static bool daemonReachable();

    pw_thread_loop* threadLoop() const { return threadLoop_; }
    pw_loop* loop() const;
    pw_core* core() const { return core_; }
    // False once the daemon went away (its socket closed or an error on
    // the core); the loop's thread writes it.
    bool connected() const;
    // Called once, on the loop's thread, when the daemon goes away (empty:
    // nothing is called). Set it from a control thread.
    void setDisconnectHandler(std::function<void()> handler);

    // Waits (on a thread other than the loop's) until the daemon has
    // handled every request sent so far; false when it is gone.
    bool roundTrip();

    class Lock {
    public:
        explicit Lock(const PipeWireConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pw_thread_loop* loop_;
    };

private:
    PipeWireConnection() = default;
    struct Events;
    pw_thread_loop* threadLoop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    std::unique_ptr<Events> events_;
};

} // namespace platform
