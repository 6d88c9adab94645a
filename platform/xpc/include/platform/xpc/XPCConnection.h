#pragma once

#include "platform/security/StaticCode.h"
#include "platform/xpc/XPCMessage.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// Error codes a connection reports through a message's error handler.
inline constexpr int NSXPCConnectionInterrupted = 4097;
inline constexpr int NSXPCConnectionInvalid = 4099;
inline constexpr int NSXPCConnectionCodeSigningRequirementFailure = 4102;

struct XPCError {
    int code = NSXPCConnectionInvalid;
    std::string description;
};

// Where services of one domain listen: a folder of Unix-domain sockets named
// after their services. The system domain's folder belongs to root and only
// the service launcher writes it; a client checks that before it connects,
// since anyone could otherwise plant a socket under a service's name.
struct XPCServiceDomain {
    std::filesystem::path directory;
    // Owner the folder, its sockets and (for privileged connections) the
    // peer must have. Nothing: no ownership check (a per-user domain).
    std::optional<uid_t> owner;
    // Verifies peers against code-signing requirements.
    std::shared_ptr<const CodeVerifier> verifier;

    std::filesystem::path socketPath(const std::string& serviceName) const { return directory / serviceName; }
};

// What the service launcher records of each program it starts, so that a
// client that may not look into another user's process (a root daemon) can
// still learn which program the process runs: one file per process in the
// domain's folder, ".processes/<pid>", written by the folder's owner only.
struct XPCProcessRecord {
    std::filesystem::path program;
    unsigned long long startTime = 0; // processStartTime of the pid
};
std::error_code writeProcessRecord(const XPCServiceDomain& domain, pid_t pid, const XPCProcessRecord& record);
void removeProcessRecord(const XPCServiceDomain& domain, pid_t pid);
// Removes the records that name no running process: no process has their
// pid, or the one that has it started at another time. For the domain's
// owner.
void removeStaleProcessRecords(const XPCServiceDomain& domain);
// Nothing unless the record and its folder belong to the domain's owner and
// nobody else can write them.
std::optional<XPCProcessRecord> readProcessRecord(const XPCServiceDomain& domain, pid_t pid);

// An object that serves an exported interface. handle() runs on the
// connection's queue, one message at a time; it must call reply exactly once
// (later or from another thread is fine), with values of the method's reply
// types.
class XPCExportedObject {
public:
    using Reply = std::function<void(std::vector<XPCValue>)>;
    virtual ~XPCExportedObject() = default;
    virtual void handle(const std::string& selector, const std::vector<XPCValue>& arguments, Reply reply) = 0;
};

class XPCConnection;

// Sends messages of the remote interface; each message's reply handler or the
// proxy's error handler runs exactly once, on the connection's queue.
class XPCRemoteObjectProxy {
public:
    using ReplyHandler = std::function<void(const std::vector<XPCValue>&)>;
    XPCRemoteObjectProxy(std::shared_ptr<XPCConnection> connection, std::function<void(const XPCError&)> errorHandler);
    void send(const std::string& selector, std::vector<XPCValue> arguments, ReplyHandler reply);

private:
    std::shared_ptr<XPCConnection> connection_;
    std::function<void(const XPCError&)> errorHandler_;
};

// One connection between a client and a service over a SOCK_SEQPACKET
// Unix-domain socket.
//
// Threads: every call is callable from any thread, including from the
// connection's own handlers. Each connection has one thread of its own (its
// queue) that reads messages and runs replies, error handlers and exported
// methods in order. invalidate() is idempotent: outstanding messages get
// their error handler (NSXPCConnectionInvalid), the handlers are then
// released, and the invalidation handler runs once.
//
// Peer checks: with a code-signing requirement set, a client checks the
// service's process (kernel-supplied credentials of its hello, its executable
// verified against the requirement; when the executable of a privileged
// service cannot be opened, the program the launcher recorded for that very
// process) before any request leaves. A service authenticates its client
// before it says hello:
//   - it pins the process that connected (SO_PEERCRED, held by a pidfd: from
//     SO_PEERPIDFD where the kernel has it, else opened right after accept);
//   - with a requirement set, that process must not be stopped or traced,
//     must have made itself non-dumpable (when it is not root), and its
//     executable must pass the requirement;
//   - the hello carries a fresh 64-bit nonce, and the client's first message
//     must echo it (a hello back with the nonce as its id), so nothing written
//     before the check is ever served;
//   - every message must come with kernel-supplied credentials naming the
//     pinned process, which must still be alive, not traced or stopped, and
//     running the executable that was checked: a socket handed to another
//     process is useless to it.
// A peer that fails is cut off: the client's outstanding messages get
// NSXPCConnectionCodeSigningRequirementFailure; the service sends nothing.
//
// What stays out of reach on Linux: a service cannot tell the code of the
// signed program from code its user had loaded into it. A library preloaded
// by the dynamic loader can erase its own trace from the environment block
// before the check reads it; a copy of the signed program placed beside a
// library of the user's loads that library through an $ORIGIN run path (the
// signature seals the executable alone); a plug-in folder named in the
// environment is read by libraries the program uses; a process that starts
// the program under ptrace (or, with ptrace_scope 0, attaches before the
// program makes itself non-dumpable) can change its code, and the kernel
// keeps no trace of a tracer that has left. A peer that passes is therefore
// only "a process running the signed executable": a service must grant it
// nothing that harms anyone if that process runs code of its user's.
// Kernels without SO_PEERPIDFD (before 6.5) leave a window between connect
// and accept in which the connecting process may exit and its pid be reused;
// the pinned pid must then also hold the connection's messages, which a
// reused pid cannot send.
class XPCConnection : public std::enable_shared_from_this<XPCConnection> {
public:
    enum Options : std::uint64_t { privileged = 4096 };

    // A client connection to a service of domain (the system domain with
    // privileged). Connects at resume().
    static std::shared_ptr<XPCConnection> toService(XPCServiceDomain domain, std::string machServiceName,
        std::uint64_t options);
    ~XPCConnection();

    void setRemoteObjectInterface(XPCInterface interface);
    void setExportedInterface(XPCInterface interface);
    void setExportedObject(std::shared_ptr<XPCExportedObject> object);
    // Text in the requirement grammar. Text that does not parse makes every
    // peer fail (closed, never open).
    void setCodeSigningRequirement(std::string requirement);
    void setInvalidationHandler(std::function<void()> handler);
    void setInterruptionHandler(std::function<void()> handler);

    void resume();
    void invalidate();

    // Nothing when no remote interface is set or invalidate() was called; a
    // connection that ended otherwise gives a proxy whose messages fail.
    std::shared_ptr<XPCRemoteObjectProxy> remoteObjectProxyWithErrorHandler(
        std::function<void(const XPCError&)> errorHandler);

    // The peer's process as the kernel reported it; 0 before it is known.
    pid_t processIdentifier() const;

    struct Core;

private:
    friend class XPCListener;
    friend class XPCRemoteObjectProxy;
    explicit XPCConnection(std::shared_ptr<Core> core);
    void send(const std::string& selector, std::vector<XPCValue> arguments,
        std::function<void(const std::vector<XPCValue>&)> reply, std::function<void(const XPCError&)> error);

    std::shared_ptr<Core> core_;
};

// What a listener allows its clients.
struct XPCListenerLimits {
    // A client that has not echoed the hello's nonce by then is cut off.
    std::chrono::milliseconds authenticationTimeout{5000};
    // Open connections at once, per user id and in total; one more is closed
    // at accept without a word.
    std::size_t connectionsPerUser = 8;
    std::size_t connections = 64;
    // Out of descriptors (or memory) at accept: wait this long before the
    // next try instead of spinning.
    std::chrono::milliseconds acceptBackOff{100};
};

// Accepts connections to one service. The delegate is asked once per new
// connection, on the listener's thread; it configures the connection, resumes
// it and returns true, or returns false to have it invalidated.
class XPCListener {
public:
    using Delegate = std::function<bool(const std::shared_ptr<XPCConnection>&)>;

    // Binds the service's socket in domain's folder (replacing a stale one).
    static std::unique_ptr<XPCListener> bind(const XPCServiceDomain& domain, const std::string& machServiceName,
        XPCListenerLimits limits = {});
    // The listening socket of a service, bound in domain's folder (replacing a
    // stale one) and open to every user; -1 on failure. For the launcher.
    static int makeListeningSocket(const XPCServiceDomain& domain, const std::string& machServiceName);
    // Adopts a listening socket handed over by the service launcher.
    static std::unique_ptr<XPCListener> adopt(int listeningSocket, std::shared_ptr<const CodeVerifier> verifier,
        XPCListenerLimits limits = {});
    ~XPCListener();

    void setDelegate(Delegate delegate);
    // Asked on the listener's thread whenever a connection waits to be
    // accepted. True hands the service back to its launcher: the listener
    // accepts nothing more, leaves that connection and any later one queued
    // on the socket (which the launcher holds) for the program it starts
    // next, and ends once its own connections have closed.
    void setHandOverCheck(std::function<bool()> shouldHandOver);
    void resume();
    void invalidate();
    // Blocks until the listener has ended: invalidated, or handed over with
    // none of its connections open.
    void waitUntilEnded();

private:
    XPCListener(int fd, std::shared_ptr<const CodeVerifier> verifier, XPCListenerLimits limits);
    struct State;
    static bool handOver(const std::shared_ptr<State>& state);
    static void accepted(const std::shared_ptr<State>& state, int client);
    std::shared_ptr<State> state_;
};

} // namespace platform
