// The application's side of the helper protocol, as a program of its own so
// that two-process tests can sign it (or not) like the application.
//
//   HushcasterHelperTestClient --trust=DIR DOMAIN_DIR install PATH REVISION
//   HushcasterHelperTestClient --trust=DIR DOMAIN_DIR version
//   HushcasterHelperTestClient DOMAIN_DIR version-dumpable   (as version,
//       without first making itself non-dumpable)
//
// DIR is the trust folder the helper is checked against. "%00" in PATH
// stands for a NUL character.
// Prints one line: "ok=<0|1> revision=<text|-> message=<text|->",
// "version=<text>", or "error=<code>" and exits 0; 2 on bad usage, 3 when
// nothing came back in time.
//
// Raw modes play a signed process that an attacker steers, speaking the
// wire protocol by hand:
//   ... idle                  reads the hello, then says nothing: prints
//                             "closed after hello" once the helper hangs up
//                             ("refused" when no hello came)
//   ... early PATH REVISION   sends an install request before reading the
//                             hello (as a request written before the
//                             program was exec'd)
//   ... handoff PATH REVISION authenticates, then a child process it forks
//                             sends the install request on the same socket
//   ... version-raw           echoes the hello and asks for the version,
//                             checking nothing of the helper ("refused" when
//                             no hello came): the helper's own refusal shows
//                             where the client's checks would fail first
// Each prints the reply line, or "closed" when the helper hung up.
#include "hushcaster/shared/DriverInstaller.h"
#include "hushcaster/shared/DriverInstallerProtocol.h"

#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>

namespace {

int connectRaw(const std::string& domain)
{
    const std::string path = domain + "/" + std::string(hushcaster::DriverInstaller::machServiceName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
    if (::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return -1;
    return s;
}

// The next record, or nothing once the peer hung up (60 s at most).
std::optional<platform::XPCMessage> receive(int s)
{
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0)
        return std::nullopt;
    std::string buffer(platform::kXPCMaxMessageSize, '\0');
    const ssize_t n = ::recv(s, buffer.data(), buffer.size(), 0);
    if (n <= 0)
        return std::nullopt;
    return platform::decode(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
}

void send(int s, const platform::XPCMessage& message)
{
    const auto bytes = platform::encode(message);
    [[maybe_unused]] ssize_t n = ::send(s, bytes->data(), bytes->size(), MSG_NOSIGNAL);
}

platform::XPCMessage installRequest(const char* path, const char* revision)
{
    return {platform::XPCMessage::Kind::request, 1, std::string(hushcaster::DriverInstallerProtocol::installSelector),
        {std::string(path), static_cast<std::int64_t>(std::strtoll(revision, nullptr, 10))}};
}

std::string replyLine(int s)
{
    const auto reply = receive(s);
    if (!reply || reply->kind != platform::XPCMessage::Kind::reply || reply->values.size() != 3)
        return "closed";
    auto text = [](const platform::XPCValue& v) {
        const auto* t = std::get_if<std::string>(&v);
        return t ? *t : std::string("-");
    };
    return std::string("ok=") + (std::get<bool>(reply->values[0]) ? "1" : "0") + " revision=" + text(reply->values[1])
        + " message=" + text(reply->values[2]);
}

int rawMode(const std::string& domain, const std::string& mode, char** rest)
{
    const int s = connectRaw(domain);
    if (s < 0)
        return 2;
    std::string line;
    if (mode == "idle") {
        if (!receive(s)) {
            line = "refused";
        } else {
            char byte;
            pollfd p{s, POLLIN, 0};
            line = ::poll(&p, 1, 30000) > 0 && ::recv(s, &byte, 1, 0) <= 0 ? "closed after hello" : "still open";
        }
    } else if (mode == "version-raw") {
        const auto hello = receive(s);
        if (!hello || hello->kind != platform::XPCMessage::Kind::hello) {
            line = "refused";
        } else {
            send(s, {platform::XPCMessage::Kind::hello, hello->id, "", {}});
            send(s, {platform::XPCMessage::Kind::request, 1,
                        std::string(hushcaster::DriverInstallerProtocol::versionSelector), {}});
            const auto reply = receive(s);
            const std::string* version = reply && reply->kind == platform::XPCMessage::Kind::reply
                    && reply->values.size() == 1
                ? std::get_if<std::string>(&reply->values[0])
                : nullptr;
            line = version ? "version=" + *version : "closed";
        }
    } else if (mode == "early") {
        send(s, installRequest(rest[0], rest[1]));
        const auto hello = receive(s);
        if (hello && hello->id != 0) // no nonce, no echo
            send(s, {platform::XPCMessage::Kind::hello, hello->id, "", {}});
        line = replyLine(s);
    } else { // handoff
        const auto hello = receive(s);
        if (!hello)
            return 3;
        if (hello->id != 0)
            send(s, {platform::XPCMessage::Kind::hello, hello->id, "", {}});
        const pid_t child = ::fork();
        if (child == 0) {
            send(s, installRequest(rest[0], rest[1]));
            std::printf("%s\n", replyLine(s).c_str());
            std::fflush(stdout);
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        return 0;
    }
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || std::strncmp(argv[1], "--trust=", 8) != 0)
        return 2;
    const std::string trust = argv[1] + 8;
    argv[1] = argv[0];
    --argc;
    ++argv;
    // As the application does first: no other process of the user may
    // attach to this one.
    const bool dumpable = argc == 3 && std::strcmp(argv[2], "version-dumpable") == 0;
    if (!dumpable)
        ::prctl(PR_SET_DUMPABLE, 0);
    else
        argv[2] = const_cast<char*>("version");
    if (argc == 3 && (std::strcmp(argv[2], "idle") == 0 || std::strcmp(argv[2], "version-raw") == 0))
        return rawMode(argv[1], argv[2], nullptr);
    if (argc == 5 && (std::strcmp(argv[2], "early") == 0 || std::strcmp(argv[2], "handoff") == 0))
        return rawMode(argv[1], argv[2], argv + 3);
    if (argc < 3 || (std::strcmp(argv[2], "install") == 0 && argc != 5)
        || (std::strcmp(argv[2], "version") == 0 && argc != 3))
        return 2;
    platform::XPCServiceDomain domain;
    domain.directory = argv[1];
    domain.owner = 0;
    domain.verifier = std::make_shared<platform::CodeVerifier>(platform::TrustStore::load(trust));

    auto connection = platform::XPCConnection::toService(domain, std::string(hushcaster::DriverInstaller::machServiceName),
        platform::XPCConnection::privileged);
    connection->setRemoteObjectInterface(hushcaster::DriverInstallerProtocol::interface());
    connection->setCodeSigningRequirement(hushcaster::DriverInstaller::helperRequirement());
    connection->resume();

    std::mutex mutex;
    std::condition_variable done;
    std::string line;
    auto finish = [&](std::string text) {
        std::lock_guard lock(mutex);
        if (line.empty())
            line = std::move(text);
        done.notify_all();
    };
    auto proxy = connection->remoteObjectProxyWithErrorHandler(
        [&](const platform::XPCError& error) { finish("error=" + std::to_string(error.code)); });
    if (!proxy)
        return 2;
    hushcaster::DriverInstallerProxy helper(proxy);
    if (std::strcmp(argv[2], "install") == 0) {
        std::string path = argv[3];
        for (std::size_t at; (at = path.find("%00")) != std::string::npos;)
            path.replace(at, 3, 1, '\0');
        helper.installDriver(path, std::strtoll(argv[4], nullptr, 10),
            [&](bool ok, std::optional<std::string> revision, std::optional<std::string> message) {
                finish(std::string("ok=") + (ok ? "1" : "0") + " revision=" + revision.value_or("-")
                    + " message=" + message.value_or("-"));
            });
    } else {
        helper.helperVersion([&](std::string version) { finish("version=" + version); });
    }
    std::unique_lock lock(mutex);
    const bool answered = done.wait_for(lock, std::chrono::seconds(60), [&] { return !line.empty(); });
    lock.unlock();
    connection->invalidate();
    if (!answered)
        return 3;
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    ::_exit(0);
}
