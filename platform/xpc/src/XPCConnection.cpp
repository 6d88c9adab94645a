/*
 * Carries typed request and reply messages between a client and a service over a Unix
 * SOCK_SEQPACKET socket, with each end able to check the other's code signature. A listener thread
 * accepts sockets, counts them against limits and hands each to a delegate. Each started
 * connection has one detached thread that polls its socket and a wake descriptor, and ends through
 * a common finish step. The service speaks first with a hello holding a nonce; the client checks
 * the service, echoes the nonce, then sends what it queued meanwhile. Shared state sits behind a
 * mutex, and user callbacks run with that mutex free.
 */
#include "platform/xpc/XPCConnection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// Peer checks of running code enforce revocation, like the static checks the
// helper makes on what it installs.
constexpr SecCSFlags kPeerCheckFlags = kSecCSEnforceRevocationChecks;

// Sends one record whole. With withCredentials the record names this process's pid and effective
// ids, which the kernel verifies against the sender before it delivers them.
bool sendRecord(int fd, const std::string& bytes, bool withCredentials)
{
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Aligned and zeroed because the CMSG macros treat this memory as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))] = {};
    if (withCredentials) {
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&msg);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_CREDENTIALS;
        c->cmsg_len = CMSG_LEN(sizeof(ucred));
        const ucred own{::getpid(), ::geteuid(), ::getegid()};
        std::memcpy(CMSG_DATA(c), &own, sizeof own);
    }
    while (true) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE could kill the
        // process. A SOCK_SEQPACKET record goes out whole or not at all, so there is no partial
        // send to resume.
        const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
        if (n == static_cast<ssize_t>(bytes.size()))
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

#ifndef SO_PEERPIDFD
// For headers that lack the constant. A kernel without the option fails the getsockopt below, and
// the pid fallback is used.
#define SO_PEERPIDFD 77 // Linux 6.5
#endif

// A pidfd of the process that connected: from the socket where the kernel
// has it (exactly that process), else opened by pid right away.
int openPeerPidFd(int socket, pid_t pid)
{
    int fd = -1;
    socklen_t len = sizeof fd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &fd, &len) == 0 && fd >= 0)
        return fd;
    // Gives -1 on failure, which authenticateClient later treats as a refusal.
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// Signal 0 only asks whether the process lives; one we may not signal still
// does (ESRCH is the answer for one that has exited).
bool pidFdAlive(int pidFd)
{
    // errno is read only after the call has failed, so an old EPERM cannot count as an answer.
    return pidFd >= 0 && (::syscall(SYS_pidfd_send_signal, pidFd, 0, nullptr, 0) == 0 || errno == EPERM);
}

// Whether someone other than the process itself may be steering it now: it
// is stopped or traced, or (a process of an ordinary user) it has not made
// itself non-dumpable, so its user may still attach to it. procfs shows the
// files of a non-dumpable process as root's.
bool peerUnderControl(pid_t pid, uid_t uid)
{
    // Whatever cannot be read below counts as being under control, so a vanished process or a
    // hidden /proc leads to refusal.
    const std::string proc = "/proc/" + std::to_string(pid);
    std::ifstream statFile(proc + "/stat");
    std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces and parentheses, so the
    // last ')' is the one that ends it. In "12 (a) b) S 1" that is the one after b, and the state
    // letter S lies two characters further on.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return true;
    const char state = stat[close + 2];
    // T is a stopped process, t one stopped by its tracer.
    if (state == 'T' || state == 't')
        return true;
    const auto tracer = tracerOf(pid);
    if (!tracer || *tracer != 0)
        return true;
    struct stat st {};
    if (::stat((proc + "/status").c_str(), &st) != 0)
        return true;
    // Files of a root process belong to root whether or not it is dumpable, so the owner tells
    // nothing there and uid 0 skips this test.
    return uid != 0 && st.st_uid != 0;
}

// Whether pid lives in this process's own user and PID namespaces. In others
// the pids and ids its messages carry are that namespace's, and the
// credentials it sends are forged at will by its namespace's root.
bool inOwnNamespaces(pid_t pid)
{
    // A namespace is identified by the device and inode behind its /proc link, which stat follows.
    // A failed lookup counts as a foreign namespace.
    for (const char* ns : {"user", "pid"}) {
        struct stat own {}, theirs {};
        if (::stat((std::string("/proc/self/ns/") + ns).c_str(), &own) != 0
            || ::stat(("/proc/" + std::to_string(pid) + "/ns/" + ns).c_str(), &theirs) != 0
            || own.st_dev != theirs.st_dev || own.st_ino != theirs.st_ino)
            return false;
    }
    return true;
}

// Whether the other end of a connected socket has hung up (nothing waits).
bool peerHungUp(int socket)
{
    // The zero timeout makes this a plain query. POLLHUP and POLLERR are reported without being
    // asked for; POLLRDHUP has to be requested.
    pollfd p{socket, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLRDHUP | POLLERR)) != 0;
}

// The device and inode of the file the process runs. The exe link leads to that file even after
// its path has been replaced, so the pair changes when the process executes another file, not when
// the path is overwritten.
std::optional<std::pair<dev_t, ino_t>> executableIdentity(pid_t pid)
{
    struct stat st {};
    if (::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &st) != 0)
        return std::nullopt;
    return std::pair{st.st_dev, st.st_ino};
}

// Zero is the value of a nonce not yet made, so a drawn zero is thrown away. A failed or short
// getrandom is retried as well.
std::uint64_t makeNonce()
{
    std::uint64_t nonce = 0;
    while (nonce == 0)
        if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce))
            nonce = 0;
    return nonce;
}

std::string describeStatus(CodeCheckFailure failure)
{
    return std::string("peer failed the code-signing requirement: ") + describe(failure);
}

} // namespace

// State shared by the XPCConnection, the connection's thread and the listener. The thread holds a
// strong reference, so a running connection outlives its XPCConnection; reply callbacks hold weak
// ones. Fields that other threads can touch are used under the mutex, while the nonce,
// authenticated and peerExecutable belong to the connection's thread.
struct XPCConnection::Core : std::enable_shared_from_this<Core> {
    enum class Role { client, server };
    using ErrorHandler = std::function<void(const XPCError&)>;
    using ReplyHandler = std::function<void(const std::vector<XPCValue>&)>;
    // A request that waits for its answer. It leaves the map either for its reply or in finish for
    // its error, so just one of the two handlers runs.
    struct Pending {
        std::string selector;
        ReplyHandler reply;
        ErrorHandler error;
    };

    Role role = Role::client;
    XPCServiceDomain domain;
    std::string serviceName;
    std::uint64_t options = 0;

    mutable std::mutex mutex;
    // Closed only in the destructor; ending a connection merely shuts it down. The number
    // therefore cannot be reused for another file while the thread still polls it.
    int fd = -1;
    // An eventfd that gets the thread out of poll when there is a task or the connection should
    // end.
    int wakeFd = -1;
    bool resumed = false;
    bool threadStarted = false;
    // Asks the thread to end the connection. The thread acts on it only once no task is left.
    bool invalidateRequested = false;
    // Set once nothing will serve the task queue any more: in finish, or when no thread could be
    // started.
    bool finished = false;
    bool peerReady = false; // the client may send: hello seen and peer checked
    // Why the connection ended: what its outstanding messages got, and what
    // a message sent after the end gets too.
    std::optional<XPCError> endReason;
    // Set by resume when connecting failed; the thread picks it up as the reason for the end.
    std::optional<XPCError> connectFailure;
    pid_t peerPid = 0;
    // Server: the client pinned at accept, and its authentication.
    uid_t peerUid = 0;
    int peerPidFd = -1;
    std::optional<std::pair<dev_t, ino_t>> peerExecutable;
    // Sent in the server's hello; the client's first message must carry it back as its id.
    std::uint64_t nonce = 0;
    bool authenticated = false;
    std::chrono::milliseconds authenticationTimeout{5000};
    std::function<void()> onClosed; // once, when the connection ends
    XPCInterface remoteInterface, exportedInterface;
    std::shared_ptr<XPCExportedObject> exported;
    std::optional<std::string> requirementText;
    std::function<void()> invalidationHandler, interruptionHandler;
    // Work for the connection's thread, run without the mutex, in the order it was queued.
    std::deque<std::function<void()>> tasks;
    // Requests by message id, from the moment send accepts them, so it includes those still in the
    // outbox.
    std::map<std::uint64_t, Pending> pending;
    // Encoded requests made before the service's hello has been checked.
    std::deque<std::string> outbox;
    std::uint64_t nextId = 1;

    Core() { wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
    ~Core()
    {
        if (fd >= 0)
            ::close(fd);
        if (wakeFd >= 0)
            ::close(wakeFd);
        if (peerPidFd >= 0)
            ::close(peerPidFd);
        release();
    }

    // Runs onClosed at most once. Both finish and the destructor call this; the second finds
    // nothing, while a connection that was never started still gives its place back through the
    // destructor.
    void release()
    {
        std::function<void()> closed;
        {
            std::lock_guard lock(mutex);
            closed = std::move(onClosed);
            onClosed = nullptr;
        }
        // Called without the core's mutex, because the listener's callback locks the listener's
        // own mutex.
        if (closed)
            closed();
    }

    void wake()
    {
        // Several wakes add up in the counter and a single read clears them, so an extra wake
        // costs one more turn of the loop. The result can be ignored: if the counter were full,
        // the descriptor would be readable already.
        const std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
    }

    // Callers hold the mutex.
    void startThreadLocked()
    {
        // The flag is never reset, so resume, invalidate and send may all call this and at most
        // one thread results.
        if (threadStarted)
            return;
        threadStarted = true;
        try {
            // The captured shared_ptr keeps the core alive for as long as the detached thread
            // runs. The new thread stops at its first lock until the caller lets go of the mutex.
            std::thread([self = shared_from_this()] { self->run(); }).detach();
        } catch (const std::system_error&) {
            // No thread to serve it: the connection ends here, its peer sees
            // it closed, and the process goes on.
            finished = true;
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        }
    }

    void post(std::function<void()> task)
    {
        std::lock_guard lock(mutex);
        tasks.push_back(std::move(task));
        wake();
    }

    std::optional<Requirement> requirement() const
    {
        if (!requirementText)
            return std::nullopt;
        return Requirement::parse(*requirementText);
    }

    // Runs on the connection's thread.
    void run()
    {
        // The reason for endings that set none of their own: a requested invalidation, a failed
        // poll, an oversize record or one that does not decode.
        XPCError reason{NSXPCConnectionInvalid, "connection invalidated"};
        bool interrupted = false;
        // The client's check and its echo of the hello share one deadline.
        const auto deadline = std::chrono::steady_clock::now() + authenticationTimeout;
        // Authentication comes before the loop, so no byte from the client is read until its
        // process has been pinned and, with a requirement, checked.
        if (role == Role::server) {
            if (auto failure = authenticateClient(deadline)) {
                finish(*failure, false);
                return;
            }
        }
        // One byte above the limit: a record of 65537 bytes still arrives whole and is left to
        // decode to reject, while a longer one sets MSG_TRUNC below.
        std::string buffer(kXPCMaxMessageSize + 1, '\0');
        while (true) {
            std::deque<std::function<void()>> work;
            int socket = -1;
            {
                std::lock_guard lock(mutex);
                // Swapping takes the whole queue at once, so the tasks run without the mutex and
                // may themselves call send or invalidate.
                work.swap(tasks);
                socket = fd;
                // An end is considered only with no tasks waiting, so errors queued before
                // invalidate are delivered before the invalidation handler runs.
                if (work.empty()) {
                    if (connectFailure) {
                        reason = *connectFailure;
                        break;
                    }
                    if (invalidateRequested)
                        break;
                }
            }
            for (auto& task : work)
                task();
            // The tasks may have queued more work or ended the connection, so the state is looked
            // at again before poll blocks.
            if (!work.empty())
                continue;

            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {socket, POLLIN, 0}};
            int timeout = -1;
            // Only a client that has not yet echoed the hello is timed. With 5000 ms allowed and
            // 1200 ms spent on the check, 3800 ms remain. Past the deadline the value is held at
            // 0, since a negative timeout would make poll wait forever.
            if (role == Role::server && !authenticated) {
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
            }
            // Without a socket only the wake descriptor is polled.
            const int ready = ::poll(fds, socket >= 0 ? 2 : 1, timeout);
            // After EINTR the revents are still the zeros set above, so control falls through to
            // the continue further down.
            if (ready < 0 && errno != EINTR)
                break;
            // Only a finite timeout can bring poll here, so this is a server whose client has not
            // answered.
            if (ready == 0) {
                reason = {NSXPCConnectionCodeSigningRequirementFailure, "client did not authenticate in time"};
                break;
            }
            // Reading resets the counter; otherwise every later poll would return at once.
            if (fds[0].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] ssize_t n = ::read(wakeFd, &count, sizeof count);
            }
            if (socket < 0 || !(fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;

            iovec iov{buffer.data(), buffer.size()};
            msghdr msg{};
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            // Room for the credentials and some more. Control data that does not fit sets
            // MSG_CTRUNC, which ends the connection.
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + 64];
            msg.msg_control = control;
            msg.msg_controllen = sizeof control;
            const ssize_t n = ::recvmsg(socket, &msg, MSG_CMSG_CLOEXEC);
            if (n < 0 && (errno == EINTR || errno == EAGAIN))
                continue;
            // Zero means the other end closed, but invalidate's own shutdown looks the same here.
            // The flag tells them apart, so a local invalidate is not reported as an interruption.
            if (n <= 0) {
                std::lock_guard lock(mutex);
                if (!invalidateRequested) {
                    interrupted = true;
                    reason = {NSXPCConnectionInterrupted, "connection to the service was interrupted"};
                }
                break;
            }
            if (msg.msg_flags & (MSG_TRUNC | MSG_CTRUNC))
                break; // oversize: not a message of ours
            std::optional<ucred> credentials;
            // The length is compared before the copy, and memcpy avoids relying on the alignment
            // of the control data.
            for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
                if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS
                    && c->cmsg_len == CMSG_LEN(sizeof(ucred))) {
                    ucred value;
                    std::memcpy(&value, CMSG_DATA(c), sizeof value);
                    credentials = value;
                }
            // Who sent the record is settled before decode looks at its content.
            if (role == Role::server) {
                if (auto failure = checkSender(credentials)) {
                    reason = *failure;
                    break;
                }
            }
            auto message = decode(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            if (!message)
                break;
            // The echo shows that the client has read this connection's hello. It is consumed here
            // and never reaches the exported object.
            if (role == Role::server && !authenticated) {
                // The first message echoes the hello's nonce, or nothing is served.
                if (message->kind != XPCMessage::Kind::hello || message->id != nonce) {
                    reason = {NSXPCConnectionCodeSigningRequirementFailure, "client did not echo the hello"};
                    break;
                }
                // From here on the deadline no longer applies and poll waits without limit.
                authenticated = true;
                continue;
            }
            std::optional<XPCError> failure = role == Role::client ? clientReceived(*message, credentials)
                                                                    : serverReceived(*message);
            if (failure) {
                reason = *failure;
                break;
            }
        }
        // Breaking out of the loop leads here, so handlers, outstanding requests and the
        // listener's count are settled in one place.
        finish(reason, interrupted);
    }

    // Server, before anything is said: pin the process that connected and,
    // with a requirement, check it; then say hello with a fresh nonce.
    std::optional<XPCError> authenticateClient(std::chrono::steady_clock::time_point deadline)
    {
        // One answer for the refusals below, so the reason does not tell which check failed.
        const XPCError refused{NSXPCConnectionCodeSigningRequirementFailure, "peer failed the code-signing requirement"};
        std::optional<std::string> text;
        {
            // The text may be set from another thread, so a copy is taken and the slow check runs
            // without the mutex.
            std::lock_guard lock(mutex);
            text = requirementText;
        }
        if (peerPid <= 0 || peerPidFd < 0)
            return refused;
        if (text) {
            const auto parsed = Requirement::parse(*text);
            // With a requirement, anything that prevents the check refuses the client: text that
            // does not parse, no verifier, a foreign namespace or a process others can steer.
            if (!parsed || !domain.verifier || !inOwnNamespaces(peerPid) || peerUnderControl(peerPid, peerUid))
                return refused;
            // Read before the check and compared after it. If the process executes another file in
            // between, the result would describe the wrong program, and the comparison fails.
            peerExecutable = executableIdentity(peerPid);
            // Bounded: the check gives up at the deadline, or as soon as the
            // client hangs up, rather than read on for nobody.
            CodeCheckBudget budget;
            budget.deadline = deadline;
            budget.abandoned = [socket = fd] { return peerHungUp(socket); };
            if (!peerExecutable || !domain.verifier->checkProcess(peerPid, kPeerCheckFlags, &*parsed, budget)
                || executableIdentity(peerPid) != peerExecutable)
                return refused;
        }
        // Comes last on purpose. The checks above look the process up by pid; if the pinned
        // process still lives now, its pid cannot have passed to another process meanwhile.
        if (!pidFdAlive(peerPidFd))
            return refused;
        nonce = makeNonce();
        // An empty selector and no values stay within the limits of encode, so there is a result
        // to dereference.
        if (!sendRecord(fd, *encode({XPCMessage::Kind::hello, nonce, "", {}}), true))
            return XPCError{NSXPCConnectionInterrupted, "connection to the client was interrupted"};
        return std::nullopt;
    }

    // Server, for every message: it must come from the pinned process, which
    // is still alive, and (with a requirement) still not stopped, traced or
    // inspectable, and still running the executable that was checked.
    std::optional<XPCError> checkSender(const std::optional<ucred>& credentials) const
    {
        const XPCError refused{NSXPCConnectionCodeSigningRequirementFailure, "message not sent by the checked client"};
        // The pid and uid are compared with those taken at accept. The pidfd covers what the
        // numbers cannot: a pid that has since been given to a new process.
        if (!credentials || credentials->pid != peerPid || credentials->uid != peerUid || !pidFdAlive(peerPidFd))
            return refused;
        bool checked;
        {
            std::lock_guard lock(mutex);
            checked = requirementText.has_value();
        }
        // Repeated for each message, because a process can be traced or can execute another file
        // after it passed the first check.
        if (checked
            && (!inOwnNamespaces(peerPid) || peerUnderControl(peerPid, peerUid)
                || executableIdentity(peerPid) != peerExecutable))
            return refused;
        return std::nullopt;
    }

    // The service's process: its executable when we may open it, else (a
    // daemon of another user) the program the launcher recorded for exactly
    // this process.
    CodeCheckResult checkService(pid_t pid, const Requirement& requirement) const
    {
        // Only notFound leads on to the launcher's record. A process that could be examined and
        // failed keeps its failure.
        CodeCheckResult result = domain.verifier->checkProcess(pid, kPeerCheckFlags, &requirement);
        if (result.failure != CodeCheckFailure::notFound || !domain.owner)
            return result;
        // A pid together with its start time names one process. A record left by an earlier
        // process with the same pid has another start time and is ignored, and the first failure
        // stands.
        const auto started = processStartTime(pid);
        const auto record = readProcessRecord(domain, pid);
        if (!started || !record || record->startTime != *started)
            return result;
        result = domain.verifier->check(SecStaticCode{record->program, false}, kPeerCheckFlags, &requirement);
        // Checks again that the process did not end, and its pid pass to another, while the
        // recorded program was being verified.
        if (result && processStartTime(pid) != started)
            result.failure = CodeCheckFailure::notFound;
        return result;
    }

    // Handles the single hello first, then replies only. A returned error ends the connection in
    // run; nothing means that it goes on.
    std::optional<XPCError> clientReceived(const XPCMessage& message, const std::optional<ucred>& credentials)
    {
        bool ready;
        {
            std::lock_guard lock(mutex);
            ready = peerReady;
        }
        if (message.kind == XPCMessage::Kind::hello) {
            // A second hello is refused, so the process checked at the first one stays the one on
            // record. Without credentials there is nobody to check.
            if (ready || !credentials)
                return XPCError{NSXPCConnectionInvalid, "unexpected hello from the service"};
            // Compares the uid that came with the hello with the domain's owner. A domain without
            // an owner skips this.
            if ((options & privileged) && domain.owner && credentials->uid != *domain.owner)
                return XPCError{NSXPCConnectionCodeSigningRequirementFailure, "service is not privileged"};
            std::optional<std::string> text;
            {
                // processIdentifier reads peerPid from other threads, hence the lock.
                std::lock_guard lock(mutex);
                peerPid = credentials->pid;
                text = requirementText;
            }
            if (text) {
                const auto parsed = Requirement::parse(*text);
                if (!parsed || !domain.verifier)
                    return XPCError{NSXPCConnectionCodeSigningRequirementFailure, "requirement text is invalid"};
                const auto result = checkService(credentials->pid, *parsed);
                if (!result)
                    return XPCError{NSXPCConnectionCodeSigningRequirementFailure, describeStatus(result.failure)};
            }
            // Held from setting peerReady until the outbox is empty. A concurrent send waits, so
            // its request cannot overtake the echo or the requests queued earlier.
            std::lock_guard lock(mutex);
            peerReady = true;
            // The service serves nothing before its nonce comes back.
            if (!sendRecord(fd, *encode({XPCMessage::Kind::hello, message.id, "", {}}), false))
                return XPCError{NSXPCConnectionInterrupted, "connection to the service was interrupted"};
            while (!outbox.empty()) {
                if (!sendRecord(fd, outbox.front(), false))
                    return XPCError{NSXPCConnectionInterrupted, "connection to the service was interrupted"};
                // Removed only after it was sent. On a failure the requests are still in pending,
                // where finish gives them their error.
                outbox.pop_front();
            }
            return std::nullopt;
        }
        if (!ready || message.kind != XPCMessage::Kind::reply)
            return XPCError{NSXPCConnectionInvalid, "unexpected message from the service"};
        Pending entry;
        {
            std::lock_guard lock(mutex);
            auto it = pending.find(message.id);
            // The selector must match the request's as well as the id, since the reply types
            // checked below are looked up by selector.
            if (it == pending.end() || it->second.selector != message.selector)
                return XPCError{NSXPCConnectionInvalid, "reply to no outstanding message"};
            const XPCMethod* method = remoteInterface.method(message.selector);
            if (!method || method->reply.size() != message.values.size())
                return XPCError{NSXPCConnectionInvalid, "reply does not match the interface"};
            // The entry stays in pending until the reply has passed these checks, so after a bad
            // reply its error handler still runs from finish.
            for (std::size_t i = 0; i < message.values.size(); ++i)
                if (!conforms(message.values[i], method->reply[i]))
                    return XPCError{NSXPCConnectionInvalid, "reply does not match the interface"};
            // Taken out before the handler is called, so a second reply with the same id finds
            // nothing and ends the connection.
            entry = std::move(it->second);
            pending.erase(it);
        }
        // Runs on the connection's thread without the mutex: the handler may send again, but while
        // it runs no further message is read.
        entry.reply(message.values);
        return std::nullopt;
    }

    // Checks a request against the exported interface and passes it to the exported object. The
    // reply callback may be used during handle or later from another thread, so it carries all it
    // needs with it.
    std::optional<XPCError> serverReceived(const XPCMessage& message)
    {
        std::shared_ptr<XPCExportedObject> object;
        const XPCMethod* method = nullptr;
        {
            std::lock_guard lock(mutex);
            object = exported;
            method = exportedInterface.method(message.selector);
        }
        if (message.kind != XPCMessage::Kind::request || !object || !method
            || method->arguments.size() != message.values.size())
            return XPCError{NSXPCConnectionInvalid, "message does not match the exported interface"};
        // The object gets only values whose count and types match the declaration, so it may rely
        // on both.
        for (std::size_t i = 0; i < message.values.size(); ++i)
            if (!conforms(message.values[i], method->arguments[i]))
                return XPCError{NSXPCConnectionInvalid, "message does not match the exported interface"};
        // Shared, because copies of the callback must agree on whether a reply was already given.
        auto replied = std::make_shared<std::atomic<bool>>(false);
        // Weak, so a callback the object keeps for long does not hold the socket open; once the
        // core is gone, calling it does nothing.
        std::weak_ptr<Core> weak = weak_from_this();
        const std::vector<XPCType> replyTypes = method->reply;
        object->handle(message.selector, message.values,
            [weak, replied, replyTypes, id = message.id, selector = message.selector](std::vector<XPCValue> values) {
                if (replied->exchange(true))
                    return; // exactly one reply per request
                auto core = weak.lock();
                if (!core)
                    return;
                // The reply is held to the interface too. The count is compared first, so
                // replyTypes[i] stays in range.
                bool typed = values.size() == replyTypes.size();
                for (std::size_t i = 0; typed && i < values.size(); ++i)
                    typed = conforms(values[i], replyTypes[i]);
                auto bytes = typed ? encode({XPCMessage::Kind::reply, id, selector, std::move(values)}) : std::nullopt;
                std::lock_guard lock(core->mutex);
                // A reply of the wrong type or size ends the connection, so the client's request
                // fails with an error and is not left waiting.
                if (!bytes) {
                    core->invalidateRequested = true;
                    core->wake();
                    return;
                }
                // The mutex keeps this record apart from the end of the connection: after finish
                // nothing more is sent.
                if (core->fd >= 0 && !core->finished)
                    sendRecord(core->fd, *bytes, false);
            });
        return std::nullopt;
    }

    // Ends the connection in a fixed order: state is closed off under the mutex, then come the
    // errors of outstanding requests, the interruption handler, the invalidation handler, leftover
    // tasks and last the listener's count.
    void finish(const XPCError& reason, bool interrupted)
    {
        std::map<std::uint64_t, Pending> outstanding;
        std::function<void()> onInvalid, onInterrupt;
        std::shared_ptr<XPCExportedObject> object;
        {
            // Everything is moved out under one lock, so a send running at the same time either
            // gets into pending before the swap or sees finished and the reason.
            std::lock_guard lock(mutex);
            finished = true;
            endReason = reason;
            outstanding.swap(pending);
            outbox.clear();
            // Moved out, not copied: the core then no longer holds what the handlers captured,
            // which may include the connection itself.
            onInvalid = std::move(invalidationHandler);
            onInterrupt = std::move(interruptionHandler);
            invalidationHandler = nullptr;
            interruptionHandler = nullptr;
            object = std::move(exported);
            if (fd >= 0)
                ::shutdown(fd, SHUT_RDWR);
        }
        for (auto& [id, entry] : outstanding)
            entry.error(reason);
        outstanding.clear();
        // An interruption runs both handlers, this one first; other endings run only the
        // invalidation handler.
        if (interrupted && onInterrupt)
            onInterrupt();
        if (onInvalid)
            onInvalid();
        // Work posted after the end still runs here, once, so that no error
        // handler is lost.
        std::deque<std::function<void()>> late;
        {
            // send queues no task once finished is set, so its errors from before that point are
            // all in this batch.
            std::lock_guard lock(mutex);
            late.swap(tasks);
        }
        for (auto& task : late)
            task();
        release();
    }

    // Client side of resume: checks the domain and connects.
    std::optional<XPCError> connect()
    {
        const auto path = domain.socketPath(serviceName);
        // With a known owner, the folder and the socket must belong to that user, and the folder
        // must not be writable by group or others, who could otherwise put their own socket there.
        // lstat makes a symbolic link fail these tests.
        if (domain.owner) {
            struct stat folder {}, socketStat {};
            if (::lstat(domain.directory.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)
                || folder.st_uid != *domain.owner || (folder.st_mode & (S_IWGRP | S_IWOTH)) != 0)
                return XPCError{NSXPCConnectionInvalid, "service domain is not trustworthy"};
            if (::lstat(path.c_str(), &socketStat) != 0)
                return XPCError{NSXPCConnectionInvalid, "service not found: " + serviceName};
            if (!S_ISSOCK(socketStat.st_mode) || socketStat.st_uid != *domain.owner)
                return XPCError{NSXPCConnectionInvalid, "service socket is not trustworthy"};
        }
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // The path needs room for its final zero. Where sun_path holds 108 bytes, 107 characters
        // are the most that pass; a longer path is refused, not cut short.
        if (path.string().size() >= sizeof address.sun_path)
            return XPCError{NSXPCConnectionInvalid, "service path too long"};
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        if (s < 0)
            return XPCError{NSXPCConnectionInvalid, std::strerror(errno)};
        // Set before connect, so even a hello sent right after the connection is made carries the
        // sender's credentials.
        const int on = 1;
        ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            // Saved first, because close may change errno.
            const int error = errno;
            ::close(s);
            return XPCError{NSXPCConnectionInvalid, "service not found: " + serviceName + " (" + std::strerror(error) + ")"};
        }
        // Assigned only on success, so after a failure fd stays -1 and the thread polls the wake
        // descriptor alone.
        fd = s;
        return std::nullopt;
    }
};

namespace {

std::filesystem::path recordPath(const XPCServiceDomain& domain, pid_t pid)
{
    return domain.directory / ".processes" / std::to_string(pid);
}

// Whether path is a real directory or regular file of this owner that group and others cannot
// write. Mode 0644 passes and 0664 does not; lstat sees a symbolic link as itself, so a link
// fails.
bool ownedAndSealed(const std::filesystem::path& path, uid_t owner, bool directory)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && (directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode))
        && st.st_uid == owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

// Writes the two lines that readProcessRecord parses, for example "program /opt/x" and "started
// 4521". The modes are set explicitly after creation, so the umask can neither keep other users
// from reading the record nor leave it writable by group.
std::error_code writeProcessRecord(const XPCServiceDomain& domain, pid_t pid, const XPCProcessRecord& record)
{
    std::error_code ec;
    std::filesystem::create_directories(domain.directory / ".processes", ec);
    if (ec)
        return ec;
    ::chmod((domain.directory / ".processes").c_str(), 0755);
    const auto path = recordPath(domain, pid);
    const std::string text = "program " + record.program.string() + "\nstarted " + std::to_string(record.startTime) + "\n";
    // O_NOFOLLOW makes the open fail if the record's name is a symbolic link, so the write cannot
    // land in another file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return {errno, std::generic_category()};
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::fchmod(fd, 0644);
    ::close(fd);
    return written ? std::error_code() : std::make_error_code(std::errc::io_error);
}

void removeProcessRecord(const XPCServiceDomain& domain, pid_t pid)
{
    ::unlink(recordPath(domain, pid).c_str());
}

// Removes records whose process has ended or whose pid now belongs to a process with another start
// time. If the folder cannot be opened, ec takes the error and the loop does not run.
void removeStaleProcessRecords(const XPCServiceDomain& domain)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(domain.directory / ".processes", ec)) {
        const std::string name = entry.path().filename().string();
        // Only names made of digits are pids. Nine digits give at most 999999999, which fits a
        // 32-bit pid_t, so the conversion below cannot overflow.
        if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        // One being written for a process just started may not read yet.
        const auto started = processStartTime(pid);
        const auto record = readProcessRecord(domain, pid);
        // A live process whose record cannot be read keeps it; only a readable record with a
        // different start time is dropped.
        if (!started || (record && record->startTime != *started))
            removeProcessRecord(domain, pid);
    }
}

// Gives nothing unless the domain has an owner and both the folder and the file belong to it and
// are not writable by others. A record that departs from the two-line form is treated as absent.
std::optional<XPCProcessRecord> readProcessRecord(const XPCServiceDomain& domain, pid_t pid)
{
    if (!domain.owner || !ownedAndSealed(domain.directory / ".processes", *domain.owner, true))
        return std::nullopt;
    const auto path = recordPath(domain, pid);
    if (!ownedAndSealed(path, *domain.owner, false))
        return std::nullopt;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    // A read that fills the buffer may have been cut off, so the record must be shorter than 4096
    // bytes.
    if (n <= 0 || n == static_cast<ssize_t>(sizeof buffer))
        return std::nullopt;
    const std::string text(buffer, static_cast<std::size_t>(n));
    const std::size_t programEnd = text.find('\n');
    // The program must be an absolute path. The tests for "started " and the final newline also
    // guarantee at least programEnd + 10 characters, so the length computed below cannot wrap
    // around.
    if (text.rfind("program /", 0) != 0 || programEnd == std::string::npos
        || text.compare(programEnd + 1, 8, "started ") != 0 || text.back() != '\n')
        return std::nullopt;
    XPCProcessRecord record;
    record.program = text.substr(8, programEnd - 8);
    // For "program /opt/x" and "started 4521", each with its newline, programEnd is 14 and the
    // size 28: the path is 6 characters from 8, the number 4 characters from 23.
    const std::string started = text.substr(programEnd + 9, text.size() - programEnd - 10);
    if (started.empty() || started.find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    record.startTime = std::stoull(started);
    return record;
}

XPCConnection::XPCConnection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// A server connection is left running when its last holder lets go: its thread owns the core and
// serves the client until the connection ends.
XPCConnection::~XPCConnection()
{
    // A client connection nobody holds can never be used again.
    if (core_ && core_->role == Core::Role::client)
        invalidate();
}

// Only stores the settings. Nothing is connected until resume, so the interfaces, handlers and
// requirement can be set first.
std::shared_ptr<XPCConnection> XPCConnection::toService(XPCServiceDomain domain, std::string machServiceName,
    std::uint64_t options)
{
    auto core = std::make_shared<Core>();
    core->role = Core::Role::client;
    core->domain = std::move(domain);
    core->serviceName = std::move(machServiceName);
    core->options = options;
    return std::shared_ptr<XPCConnection>(new XPCConnection(std::move(core)));
}

// Needed before a proxy is asked for: with no methods here, remoteObjectProxyWithErrorHandler
// gives null.
void XPCConnection::setRemoteObjectInterface(XPCInterface interface)
{
    std::lock_guard lock(core_->mutex);
    core_->remoteInterface = std::move(interface);
}

void XPCConnection::setExportedInterface(XPCInterface interface)
{
    std::lock_guard lock(core_->mutex);
    core_->exportedInterface = std::move(interface);
}

void XPCConnection::setExportedObject(std::shared_ptr<XPCExportedObject> object)
{
    std::lock_guard lock(core_->mutex);
    core_->exported = std::move(object);
}

// Set it before resume. The peer is checked once near the start of the connection with the text
// present then, and text that does not parse shows up only there, as a refusal.
void XPCConnection::setCodeSigningRequirement(std::string requirement)
{
    std::lock_guard lock(core_->mutex);
    core_->requirementText = std::move(requirement);
}

// finish takes the handler out and runs it once on the connection's thread; one set after that is
// not called.
void XPCConnection::setInvalidationHandler(std::function<void()> handler)
{
    std::lock_guard lock(core_->mutex);
    core_->invalidationHandler = std::move(handler);
}

void XPCConnection::setInterruptionHandler(std::function<void()> handler)
{
    std::lock_guard lock(core_->mutex);
    core_->interruptionHandler = std::move(handler);
}

// Works once; later calls, and calls after invalidate, do nothing. A client connects here on the
// caller's thread, but a failure is not returned: the thread reports it through the error and
// invalidation handlers.
void XPCConnection::resume()
{
    std::lock_guard lock(core_->mutex);
    if (core_->resumed || core_->invalidateRequested)
        return;
    core_->resumed = true;
    if (core_->role == Core::Role::client)
        core_->connectFailure = core_->connect();
    core_->startThreadLocked();
}

// Returns without waiting for the end. The handlers run later on the connection's thread, so this
// may be called from inside one of them.
void XPCConnection::invalidate()
{
    std::lock_guard lock(core_->mutex);
    if (core_->invalidateRequested)
        return;
    core_->invalidateRequested = true;
    if (core_->fd >= 0)
        ::shutdown(core_->fd, SHUT_RDWR);
    core_->wake();
    // Starts the thread even if resume was never called, because the handlers run from there.
    core_->startThreadLocked();
}

std::shared_ptr<XPCRemoteObjectProxy> XPCConnection::remoteObjectProxyWithErrorHandler(
    std::function<void(const XPCError&)> errorHandler)
{
    {
        std::lock_guard lock(core_->mutex);
        // A connection that ended on its own (it could not connect, the
        // service went away) still gives a proxy: its messages get the error.
        if (core_->invalidateRequested || core_->remoteInterface.methods().empty())
            return nullptr;
    }
    // The proxy holds the connection, so a client connection is not invalidated by its destructor
    // while a proxy exists.
    return std::make_shared<XPCRemoteObjectProxy>(shared_from_this(), std::move(errorHandler));
}

// On a client this is 0 until the service's hello has arrived; on a server it is the pid taken at
// accept.
pid_t XPCConnection::processIdentifier() const
{
    std::lock_guard lock(core_->mutex);
    return core_->peerPid;
}

// Checks, encodes and registers a request, then sends it or queues it until the service's hello.
// The mutex is held throughout, so errors go through a task or a thread; an error handler that
// calls send again would otherwise deadlock.
void XPCConnection::send(const std::string& selector, std::vector<XPCValue> arguments,
    std::function<void(const std::vector<XPCValue>&)> reply, std::function<void(const XPCError&)> error)
{
    std::lock_guard lock(core_->mutex);
    auto fail = [&](XPCError e) {
        if (core_->finished) {
            // The queue has ended: the error still arrives, once, off the caller's thread.
            std::thread([error, e] { error(e); }).detach();
            return;
        }
        core_->tasks.push_back([error, e] { error(e); });
        core_->wake();
        // Makes sure somebody runs the task, even on a connection not yet resumed.
        core_->startThreadLocked();
    };
    if (core_->invalidateRequested)
        return fail({NSXPCConnectionInvalid, "connection invalidated"});
    const XPCMethod* method = core_->remoteInterface.method(selector);
    bool typed = method && method->arguments.size() == arguments.size();
    for (std::size_t i = 0; typed && i < arguments.size(); ++i)
        typed = conforms(arguments[i], method->arguments[i]);
    // A message refused below uses up its id as well. That does no harm, since ids need only be
    // unique within the connection.
    const std::uint64_t id = core_->nextId++;
    auto bytes = typed ? encode({XPCMessage::Kind::request, id, selector, std::move(arguments)}) : std::nullopt;
    if (!bytes)
        return fail({NSXPCConnectionInvalid, "message does not match the remote interface"});
    // Ended on its own (refused, service gone): a message a moment late gets
    // the same error as the ones outstanding at the end.
    if (core_->finished)
        return fail(core_->endReason.value_or(XPCError{NSXPCConnectionInvalid, "connection invalidated"}));
    // Registered before sending, so the entry is there when the reply comes and finish can fail it
    // if the send does not succeed.
    core_->pending[id] = {selector, std::move(reply), std::move(error)};
    if (core_->peerReady && core_->fd >= 0) {
        // The request is not failed here. Asking for the end lets finish give this one and the
        // others outstanding the same reason.
        if (!sendRecord(core_->fd, *bytes, false)) {
            core_->invalidateRequested = true;
            core_->wake();
        }
    } else {
        core_->outbox.push_back(std::move(*bytes));
    }
}

XPCRemoteObjectProxy::XPCRemoteObjectProxy(std::shared_ptr<XPCConnection> connection,
    std::function<void(const XPCError&)> errorHandler)
    : connection_(std::move(connection))
    , errorHandler_(std::move(errorHandler))
{
}

// The proxy's single error handler is passed with each message, so it may run several times, once
// for each request that fails.
void XPCRemoteObjectProxy::send(const std::string& selector, std::vector<XPCValue> arguments, ReplyHandler reply)
{
    connection_->send(selector, std::move(arguments), std::move(reply), errorHandler_);
}

// --- listener ---

struct XPCListener::State {
    // Owned by the state and closed with it. The listener's thread shares the state, so the
    // descriptor stays open while it polls.
    int fd = -1;
    int wakeFd = -1;
    std::shared_ptr<const CodeVerifier> verifier;
    XPCListenerLimits limits;
    std::mutex mutex;
    std::condition_variable changed; // open, invalidated or ended changed
    Delegate delegate;
    // Asked on the listener's thread each time a connection waits to be accepted.
    std::function<bool()> shouldHandOver;
    bool invalidated = false;
    // Set when a hand-over is complete, as opposed to invalidated, which is a stop from outside.
    bool ended = false;
    std::thread thread;
    // Open connections, per user and in total.
    std::map<uid_t, std::size_t> perUser;
    std::size_t open = 0;
    ~State()
    {
        if (fd >= 0)
            ::close(fd);
        if (wakeFd >= 0)
            ::close(wakeFd);
    }
};

// Takes ownership of fd, which is closed together with the state.
XPCListener::XPCListener(int fd, std::shared_ptr<const CodeVerifier> verifier, XPCListenerLimits limits)
    : state_(std::make_shared<State>())
{
    state_->fd = fd;
    state_->wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    state_->verifier = std::move(verifier);
    state_->limits = limits;
    // Accepted sockets take it over: every message then carries its
    // sender's credentials, filled in by the kernel.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// Waits for the thread, including a delegate call in progress. It must not run on that thread, so
// not from the delegate or the hand-over check: a thread cannot join itself.
XPCListener::~XPCListener()
{
    invalidate();
    if (state_->thread.joinable())
        state_->thread.join();
}

int XPCListener::makeListeningSocket(const XPCServiceDomain& domain, const std::string& machServiceName)
{
    const auto path = domain.socketPath(machServiceName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.string().size() >= sizeof address.sun_path)
        return -1;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s < 0)
        return -1;
    struct stat st {};
    // A socket file left at the path would make bind fail, so it is removed. Anything else there
    // stays, and bind reports the failure.
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
        ::unlink(path.c_str());
    // Connecting needs write permission on the socket file, so 0666 admits all users; which of
    // them is served is decided for each connection.
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::chmod(path.c_str(), 0666) != 0
        || ::listen(s, 64) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

std::unique_ptr<XPCListener> XPCListener::bind(const XPCServiceDomain& domain, const std::string& machServiceName,
    XPCListenerLimits limits)
{
    const int s = makeListeningSocket(domain, machServiceName);
    if (s < 0)
        return nullptr;
    return std::unique_ptr<XPCListener>(new XPCListener(s, domain.verifier, limits));
}

// Takes over a socket that is already listening. If null is returned the descriptor still belongs
// to the caller; otherwise the listener closes it.
std::unique_ptr<XPCListener> XPCListener::adopt(int listeningSocket, std::shared_ptr<const CodeVerifier> verifier,
    XPCListenerLimits limits)
{
    int type = 0, listening = 0;
    socklen_t len = sizeof type;
    if (::getsockopt(listeningSocket, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET)
        return nullptr;
    len = sizeof listening;
    if (::getsockopt(listeningSocket, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening)
        return nullptr;
    return std::unique_ptr<XPCListener>(new XPCListener(listeningSocket, std::move(verifier), limits));
}

void XPCListener::setDelegate(Delegate delegate)
{
    std::lock_guard lock(state_->mutex);
    state_->delegate = std::move(delegate);
}

void XPCListener::resume()
{
    std::lock_guard lock(state_->mutex);
    if (state_->thread.joinable() || state_->invalidated)
        return;
    state_->thread = std::thread([state = state_] {
        while (true) {
            pollfd fds[2] = {{state->wakeFd, POLLIN, 0}, {state->fd, POLLIN, 0}};
            // After EINTR the revents are still zero, so the loop comes round again without
            // accepting.
            if (::poll(fds, 2, -1) < 0 && errno != EINTR)
                return;
            {
                std::lock_guard lock(state->mutex);
                if (state->invalidated)
                    return;
            }
            if (!(fds[1].revents & POLLIN))
                continue;
            // Asked before accept4, so on a hand-over the waiting connection stays in the socket's
            // queue and is not taken and dropped.
            if (handOver(state))
                return;
            const int client = ::accept4(state->fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                // Polling the wake descriptor doubles as the pause, and invalidate can cut it
                // short.
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    // The connection stays queued; try again later rather
                    // than spin on it.
                    pollfd wake{state->wakeFd, POLLIN, 0};
                    ::poll(&wake, 1, static_cast<int>(state->limits.acceptBackOff.count()));
                }
                continue;
            }
            try {
                accepted(state, client);
            } catch (const std::exception&) {
                // A connection that cannot be set up is dropped; the
                // listener goes on.
            }
        }
    });
}

// Runs the check without the mutex, then waits until the open connections have ended. Meanwhile
// the listener's thread accepts nothing, so the count can only fall.
bool XPCListener::handOver(const std::shared_ptr<State>& state)
{
    std::function<bool()> check;
    {
        std::lock_guard lock(state->mutex);
        check = state->shouldHandOver;
    }
    if (!check || !check())
        return false;
    std::unique_lock lock(state->mutex);
    // Woken by onClosed as each connection ends, or by invalidate, which gives up waiting for the
    // rest.
    state->changed.wait(lock, [&] { return state->open == 0 || state->invalidated; });
    state->ended = true;
    state->changed.notify_all();
    return true;
}

// Turns an accepted socket into a server connection: reads who connected, takes a place under the
// limits, pins the process and asks the delegate.
void XPCListener::accepted(const std::shared_ptr<State>& state, int client)
{
    ucred peer{};
    socklen_t len = sizeof peer;
    // The kernel recorded these ids when the client connected; a sender cannot choose them per
    // message.
    if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.pid <= 0) {
        ::close(client);
        return;
    }
    std::shared_ptr<XPCConnection::Core> core;
    try {
        // Until the core holds the descriptor, a failure has to close it by hand; afterwards the
        // core's destructor does.
        core = std::make_shared<XPCConnection::Core>();
    } catch (...) {
        ::close(client);
        throw;
    }
    core->fd = client; // closed with the core
    {
        std::lock_guard lock(state->mutex);
        // Over either limit the core is dropped, which closes the socket. onClosed is not set yet,
        // so a place that was never counted is not given back.
        if (state->open >= state->limits.connections
            || state->perUser[peer.uid] >= state->limits.connectionsPerUser)
            return;
        ++state->open;
        ++state->perUser[peer.uid];
    }
    // From here the core owns the socket and gives its place back when it ends.
    core->onClosed = [weak = std::weak_ptr<State>(state), uid = peer.uid] {
        if (auto s = weak.lock()) {
            std::lock_guard lock(s->mutex);
            --s->open;
            // Dropping the entry at zero keeps the map down to users with open connections.
            if (--s->perUser[uid] == 0)
                s->perUser.erase(uid);
            s->changed.notify_all();
        }
    };
    core->role = XPCConnection::Core::Role::server;
    core->peerPid = peer.pid;
    core->peerUid = peer.uid;
    // Taken here and not on the connection's thread, to leave little time for the process to exit
    // and its pid to be reused.
    core->peerPidFd = openPeerPidFd(client, peer.pid);
    core->domain.verifier = state->verifier;
    core->authenticationTimeout = state->limits.authenticationTimeout;
    core->peerReady = true;
    const int on = 1;
    ::setsockopt(client, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    std::shared_ptr<XPCConnection> connection(new XPCConnection(core));
    Delegate delegate;
    {
        std::lock_guard lock(state->mutex);
        delegate = state->delegate;
    }
    // The delegate sets up and resumes the connection on the listener's thread, without the mutex,
    // so a slow one holds up later clients. A refusal goes through invalidate, whose finish gives
    // the counted place back.
    if (!delegate || !delegate(connection))
        connection->invalidate();
}

void XPCListener::setHandOverCheck(std::function<bool()> shouldHandOver)
{
    std::lock_guard lock(state_->mutex);
    state_->shouldHandOver = std::move(shouldHandOver);
}

// Blocks until a hand-over is complete or the listener is invalidated; returns at once if either
// has already happened.
void XPCListener::waitUntilEnded()
{
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->invalidated || state_->ended; });
}

// Stops accepting; connections already open go on by themselves. The thread is not waited for
// here, only in the destructor.
void XPCListener::invalidate()
{
    std::lock_guard lock(state_->mutex);
    if (state_->invalidated)
        return;
    state_->invalidated = true;
    state_->changed.notify_all();
    const std::uint64_t one = 1;
    // The listener never reads this counter, so the descriptor stays readable and any later poll
    // on it returns at once, including the back-off pause.
    [[maybe_unused]] ssize_t n = ::write(state_->wakeFd, &one, sizeof one);
}

} // namespace platform
