/*
 * Lets one launch per name hold a file lock and listen on a socket, while later launches ask it to
 * come forward. In claim, the launch that gets the lock binds the socket and returns an instance;
 * one that doesn't connects, sends a request and waits for the answer. The running copy watches fd
 * and calls takeReopenRequests to reply. The lock, not the socket, decides who is running, so the
 * socket file is removed or replaced only while the lock is held.
 */
#include "platform/system/SingleInstance.h"

#include "platform/foundation/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

namespace platform {

namespace {

constexpr std::string_view kRequest = "reopen\n";
constexpr std::string_view kAnswer = "ok\n";

std::string lastErrorText()
{
    return std::strerror(errno);
}

bool socketAddress(const std::filesystem::path& path, sockaddr_un& address)
{
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // A path that fills sun_path is refused, since one byte must remain for the terminating zero
    // that the memset supplied.
    if (path.native().size() >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path, path.c_str(), path.native().size());
    return true;
}

// Reads what the peer sent within timeout, at most a line's worth.
std::string readWithin(int fd, std::chrono::milliseconds timeout)
{
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, int(timeout.count())) <= 0)
        return {};
    // Longer than both messages (7 and 3 bytes), so a message with extra text fails the caller's
    // comparison instead of being cut down to a match.
    char buffer[16];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

SingleInstance::Launch failure(SingleInstance::Outcome outcome, std::string detail)
{
    return {outcome, nullptr, std::move(detail)};
}

} // namespace

SingleInstance::SingleInstance(int lock, int listener, std::filesystem::path socket)
    : lock_(lock), listener_(listener), socket_(std::move(socket))
{
}

SingleInstance::~SingleInstance()
{
    // Unlinked while the lock is held: no later copy has bound it yet.
    ::unlink(socket_.c_str());
    ::close(listener_);
    ::close(lock_);
}

SingleInstance::Launch SingleInstance::claim(
    const std::filesystem::path& folder, std::string_view name, std::chrono::milliseconds patience)
{
    const std::filesystem::path lockPath = folder / (std::string(name) + ".lock");
    const std::filesystem::path socketPath = folder / (std::string(name) + ".socket");
    sockaddr_un address;
    if (folder.empty() || !socketAddress(socketPath, address))
        return failure(Outcome::unavailable, "no usable path for the socket " + socketPath.string());

    // O_NOFOLLOW makes a symbolic link at this path an error. O_CLOEXEC keeps the descriptor out
    // of programs this process starts, which could otherwise go on holding the lock after it
    // ended.
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (lock < 0)
        return failure(Outcome::unavailable, lockPath.string() + ": " + lastErrorText());
    struct stat info {};
    if (::fstat(lock, &info) != 0 || !S_ISREG(info.st_mode)) {
        ::close(lock);
        return failure(Outcome::unavailable, lockPath.string() + " is not a regular file");
    }

    // The lock file itself is left in place when a copy ends: if it were deleted, a launch could
    // create and lock a new file of the same name while another process still held the old one.
    if (::flock(lock, LOCK_EX | LOCK_NB) == 0) {
        // A socket left by a copy that ended without removing it.
        ::unlink(socketPath.c_str());
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0
            || ::listen(listener, 8) != 0) {
            // Built before the closes, which may overwrite errno.
            std::string detail = socketPath.string() + ": " + lastErrorText();
            if (listener >= 0)
                ::close(listener);
            ::close(lock);
            return failure(Outcome::unavailable, std::move(detail));
        }
        return {Outcome::primary, std::unique_ptr<SingleInstance>(new SingleInstance(lock, listener, socketPath)), {}};
    }
    const int lockErrno = errno;
    ::close(lock);
    // EWOULDBLOCK means another process holds the lock. Other errors mean that locking itself
    // failed, so there is no running copy to wait for.
    if (lockErrno != EWOULDBLOCK)
        return failure(Outcome::unavailable, lockPath.string() + ": " + std::strerror(lockErrno));

    // The running copy binds its socket right after taking the lock; until
    // then (or while its backlog is full) there is nothing to connect to.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    // Clamped at zero because poll takes a negative timeout as "wait forever".
    const auto remaining = [&] {
        return std::max(std::chrono::milliseconds(0),
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    };
    for (;;) {
        // Being non-blocking, connect reports a full backlog as EAGAIN at once instead of waiting
        // past the deadline.
        const int peer = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (peer < 0)
            return failure(Outcome::unavailable, lastErrorText());
        if (::connect(peer, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            std::string answer;
            if (::send(peer, kRequest.data(), kRequest.size(), MSG_NOSIGNAL) == ssize_t(kRequest.size()))
                answer = readWithin(peer, remaining());
            ::close(peer);
            // Once connected there is no second try: a closed connection, another text or silence
            // until the deadline all count as unanswered.
            if (answer == kAnswer)
                return {Outcome::handedOver, nullptr, {}};
            return failure(Outcome::unanswered, "the running copy did not answer");
        }
        const int connectErrno = errno;
        ::close(peer);
        // ENOENT means no socket file yet, ECONNREFUSED a file nobody listens on, and EAGAIN a
        // full backlog. These can pass, so they are retried until patience runs out.
        const bool notYet = connectErrno == ENOENT || connectErrno == ECONNREFUSED || connectErrno == EAGAIN;
        if (!notYet || remaining().count() == 0)
            return failure(Outcome::unanswered,
                "the running copy is not reachable at " + socketPath.string() + ": " + std::strerror(connectErrno));
        std::this_thread::sleep_for(std::min(remaining(), std::chrono::milliseconds(10)));
    }
}

int SingleInstance::takeReopenRequests()
{
    int asked = 0;
    // A bounded number per call: the main loop comes back while more wait.
    for (int i = 0; i < 16; ++i) {
        // The listener is non-blocking, so an empty queue fails here and ends the loop. The
        // accepted socket doesn't inherit that mode on Linux, hence MSG_DONTWAIT on the calls that
        // use it.
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0)
            break;
        ucred credentials {};
        socklen_t length = sizeof credentials;
        const bool sameUser = ::getsockopt(peer, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0
            && credentials.uid == ::geteuid();
        // The user check comes first, so a peer of another user is closed without spending the
        // one-second wait on it.
        if (sameUser && readWithin(peer, std::chrono::seconds(1)) == kRequest) {
            ++asked;
            // The request counts even if this send fails. MSG_NOSIGNAL turns a peer that has gone
            // into an error instead of a SIGPIPE.
            [[maybe_unused]] auto sent = ::send(peer, kAnswer.data(), kAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        ::close(peer);
    }
    return asked;
}

std::filesystem::path SingleInstance::runtimeFolder(const Environment& env)
{
    // A relative path is ignored, as it would depend on the directory each launch started in.
    if (auto runtime = env.get("XDG_RUNTIME_DIR"); runtime && !runtime->empty() && runtime->front() == '/') {
        std::error_code ec;
        if (std::filesystem::is_directory(*runtime, ec))
            return *runtime;
    }
    std::error_code ec;
    auto folder = userTemporaryDirectory(env, ec);
    return ec ? std::filesystem::path() : folder;
}

std::string SingleInstance::nameFor(std::string_view domain, const std::filesystem::path& settingsFile)
{
    // FNV-1a: the same name in every build, for every copy of the program.
    std::uint64_t hash = 14695981039346656037ull;
    // Normalizing makes "/a/./b" and "/a/b" one copy, by text alone: symbolic links aren't
    // resolved. The unsigned type keeps bytes above 0x7f from being sign-extended into the hash.
    for (unsigned char c : settingsFile.lexically_normal().string()) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string name(domain);
    name += '-';
    // Takes four bits at a time from the top and keeps leading zeros, so the suffix is always 16
    // digits: "app" gives "app-" plus 16, 20 characters in all.
    for (int shift = 60; shift >= 0; shift -= 4)
        name += kDigits[(hash >> shift) & 15];
    return name;
}

} // namespace platform
