#include "platform/xpc/XPCConnection.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const XPCInterface kInterface({
    {"echo:reply:", {XPCType::string}, {XPCType::string}},
    {"hold:reply:", {XPCType::int64}, {XPCType::boolean, XPCType::optionalString}},
});

// Records what reached a client: each message's outcome, exactly once.
struct Outcomes {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> events;

    void add(std::string event)
    {
        std::lock_guard lock(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    }
    bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, [&] { return events.size() >= count; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard lock(mutex);
        return events;
    }
};

class Service : public XPCExportedObject {
public:
    void handle(const std::string& selector, const std::vector<XPCValue>& arguments, Reply reply) override
    {
        if (selector == "echo:reply:") {
            reply({XPCValue{"echo " + std::get<std::string>(arguments[0])}});
            reply({XPCValue{std::string("second reply is dropped")}});
            return;
        }
        std::lock_guard lock(mutex);
        held.push_back(std::move(reply));
        heldChanged.notify_all();
    }
    bool waitHeld(std::size_t count)
    {
        std::unique_lock lock(mutex);
        return heldChanged.wait_for(lock, 5s, [&] { return held.size() >= count; });
    }
    std::mutex mutex;
    std::condition_variable heldChanged;
    std::vector<Reply> held;
};

class XPCConnectionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/hcx-xpc-XXXXXX";
        domain_.directory = ::mkdtemp(pattern);
        ::chmod(domain_.directory.c_str(), 0755);
        domain_.owner = ::geteuid();
        listener_ = XPCListener::bind(domain_, "zip.Vellik.Test");
        ASSERT_NE(listener_, nullptr);
        listener_->setDelegate([this](const std::shared_ptr<XPCConnection>& connection) {
            connection->setExportedInterface(kInterface);
            connection->setExportedObject(service_);
            std::lock_guard lock(acceptedMutex_);
            if (serverRequirement_)
                connection->setCodeSigningRequirement(*serverRequirement_);
            accepted_.push_back(connection);
            connection->resume();
            return true;
        });
        listener_->resume();
    }
    void TearDown() override
    {
        listener_.reset();
        std::lock_guard lock(acceptedMutex_);
        for (auto& c : accepted_)
            c->invalidate();
        fs::remove_all(domain_.directory);
    }

    std::shared_ptr<XPCConnection> connect(std::uint64_t options = 0)
    {
        auto connection = XPCConnection::toService(domain_, "zip.Vellik.Test", options);
        connection->setRemoteObjectInterface(kInterface);
        connection->resume();
        return connection;
    }

    void send(const std::shared_ptr<XPCConnection>& connection, const std::string& selector, XPCValue argument,
        Outcomes& outcomes)
    {
        auto proxy = connection->remoteObjectProxyWithErrorHandler(
            [&outcomes](const XPCError& e) { outcomes.add("error " + std::to_string(e.code)); });
        ASSERT_NE(proxy, nullptr);
        proxy->send(selector, {std::move(argument)}, [&outcomes](const std::vector<XPCValue>& reply) {
            outcomes.add(std::holds_alternative<std::string>(reply[0]) ? std::get<std::string>(reply[0]) : "reply");
        });
    }

    XPCServiceDomain domain_;
    std::unique_ptr<XPCListener> listener_;
    std::shared_ptr<Service> service_ = std::make_shared<Service>();
    // What the listener's delegate demands of clients; the delegate reads it
    // on the listener's thread.
    void requireOfClients(std::optional<std::string> requirement)
    {
        std::lock_guard lock(acceptedMutex_);
        serverRequirement_ = std::move(requirement);
    }

    std::optional<std::string> serverRequirement_; // guarded by acceptedMutex_
    std::mutex acceptedMutex_;
    std::vector<std::shared_ptr<XPCConnection>> accepted_;
};

TEST_F(XPCConnectionTest, EachRequestGetsExactlyOneReply)
{
    auto connection = connect(XPCConnection::privileged);
    Outcomes outcomes;
    send(connection, "echo:reply:", XPCValue{std::string("one")}, outcomes);
    send(connection, "echo:reply:", XPCValue{std::string("two")}, outcomes);
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_FALSE(outcomes.waitFor(3, 100ms));
    EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"echo one", "echo two"}));
    EXPECT_GT(connection->processIdentifier(), 0);
    connection->invalidate();
    EXPECT_FALSE(outcomes.waitFor(3, 50ms)) << "invalidating after the replies reports nothing more";
}

TEST_F(XPCConnectionTest, InvalidatingWithOutstandingMessagesReportsEachOnce)
{
    auto connection = connect();
    Outcomes outcomes;
    bool invalidated = false;
    connection->setInvalidationHandler([&] { outcomes.add("invalidated"); invalidated = true; });
    send(connection, "hold:reply:", XPCValue{std::int64_t{1}}, outcomes);
    send(connection, "hold:reply:", XPCValue{std::int64_t{2}}, outcomes);
    ASSERT_TRUE(service_->waitHeld(2));
    connection->invalidate();
    connection->invalidate();
    ASSERT_TRUE(outcomes.waitFor(3));
    EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"error 4099", "error 4099", "invalidated"}));
    // A late reply from the service reaches nobody.
    for (auto& reply : service_->held)
        reply({XPCValue{true}, XPCValue{}});
    EXPECT_FALSE(outcomes.waitFor(4, 100ms));
    // Sending on an invalid connection: no proxy, and an old proxy reports an error.
    EXPECT_EQ(connection->remoteObjectProxyWithErrorHandler([](const XPCError&) {}), nullptr);
}

TEST_F(XPCConnectionTest, InvalidateFromInsideAReplyHandler)
{
    auto connection = connect();
    Outcomes outcomes;
    auto proxy = connection->remoteObjectProxyWithErrorHandler([&](const XPCError& e) {
        outcomes.add("error " + std::to_string(e.code));
    });
    proxy->send("echo:reply:", {XPCValue{std::string("x")}}, [&](const std::vector<XPCValue>&) {
        connection->invalidate();
        outcomes.add("reply");
    });
    proxy->send("hold:reply:", {XPCValue{std::int64_t{1}}}, [&](const std::vector<XPCValue>&) { outcomes.add("held reply"); });
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"reply", "error 4099"}));
}

TEST_F(XPCConnectionTest, ServiceGoingAwayInterruptsOutstandingMessages)
{
    auto connection = connect();
    Outcomes outcomes;
    connection->setInterruptionHandler([&] { outcomes.add("interrupted"); });
    send(connection, "hold:reply:", XPCValue{std::int64_t{1}}, outcomes);
    ASSERT_TRUE(service_->waitHeld(1));
    {
        std::lock_guard lock(acceptedMutex_);
        accepted_.back()->invalidate();
    }
    ASSERT_TRUE(outcomes.waitFor(2));
    EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"error 4097", "interrupted"}));
}

TEST_F(XPCConnectionTest, MissingServiceFailsAtSend)
{
    auto connection = XPCConnection::toService(domain_, "zip.Vellik.Absent", 0);
    connection->setRemoteObjectInterface(kInterface);
    connection->resume();
    Outcomes outcomes;
    send(connection, "echo:reply:", XPCValue{std::string("x")}, outcomes);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.snapshot(), std::vector<std::string>{"error 4099"});
}

TEST_F(XPCConnectionTest, ProxyIsMissingWithoutARemoteInterface)
{
    auto connection = XPCConnection::toService(domain_, "zip.Vellik.Test", 0);
    connection->resume();
    EXPECT_EQ(connection->remoteObjectProxyWithErrorHandler([](const XPCError&) {}), nullptr);
}

TEST_F(XPCConnectionTest, MessagesOutsideTheInterfaceAreRefused)
{
    auto connection = XPCConnection::toService(domain_, "zip.Vellik.Test", 0);
    // The client believes in a method the service does not export.
    connection->setRemoteObjectInterface(XPCInterface({{"other:reply:", {XPCType::string}, {XPCType::string}}}));
    connection->resume();
    Outcomes outcomes;
    send(connection, "other:reply:", XPCValue{std::string("x")}, outcomes);
    // And a wrongly typed argument never leaves the client.
    send(connection, "echo:reply:", XPCValue{std::int64_t{1}}, outcomes);
    ASSERT_TRUE(outcomes.waitFor(2));
    auto events = outcomes.snapshot();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (std::vector<std::string>{"error 4097", "error 4099"}));
}

// A message sent after the connection ended on its own gets the error the
// ones outstanding at its end got: what the caller sees depends on why the
// connection ended, never on whether its message was a moment late.
TEST_F(XPCConnectionTest, MessagesAfterTheEndGetTheReasonItEndedFor)
{
    struct Case {
        const char* name;
        std::optional<std::string> requirement; // of clients, by the service
        bool serviceHangsUp;
    };
    const Case cases[] = {
        {"refused by the service", R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic)", false},
        {"service went away", std::nullopt, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        requireOfClients(c.requirement);
        auto connection = connect();
        Outcomes ended;
        connection->setInvalidationHandler([&] { ended.add("ended"); });
        Outcomes outcomes;
        send(connection, "hold:reply:", XPCValue{std::int64_t{1}}, outcomes);
        if (c.serviceHangsUp) {
            ASSERT_TRUE(service_->waitHeld(1)); // the only case the service serves
            std::lock_guard lock(acceptedMutex_);
            accepted_.back()->invalidate();
        }
        ASSERT_TRUE(ended.waitFor(1));
        send(connection, "echo:reply:", XPCValue{std::string("late")}, outcomes);
        ASSERT_TRUE(outcomes.waitFor(2));
        EXPECT_EQ(outcomes.snapshot(), (std::vector<std::string>{"error 4097", "error 4097"}));
    }
}

TEST_F(XPCConnectionTest, UntrustworthyDomainIsRefusedBeforeConnecting)
{
    ::chmod(domain_.directory.c_str(), 0777);
    auto connection = connect(XPCConnection::privileged);
    Outcomes outcomes;
    send(connection, "echo:reply:", XPCValue{std::string("x")}, outcomes);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.snapshot(), std::vector<std::string>{"error 4099"});
    ::chmod(domain_.directory.c_str(), 0755);

    // A service run by another user than the domain's owner is no privileged service.
    XPCServiceDomain other = domain_;
    other.owner = ::geteuid() + 1;
    auto impostor = XPCConnection::toService(other, "zip.Vellik.Test", XPCConnection::privileged);
    impostor->setRemoteObjectInterface(kInterface);
    impostor->resume();
    Outcomes refused;
    send(impostor, "echo:reply:", XPCValue{std::string("x")}, refused);
    ASSERT_TRUE(refused.waitFor(1));
    EXPECT_EQ(refused.snapshot(), std::vector<std::string>{"error 4099"});
}

// This test process is not signed: a service demanding a signature drops it
// without a reply, and a client demanding one of its service never sends.
TEST_F(XPCConnectionTest, UnsignedPeersAreRefusedOnBothSides)
{
    domain_.verifier = std::make_shared<CodeVerifier>(nullptr);

    requireOfClients(R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic)");
    auto client = connect();
    Outcomes outcomes;
    send(client, "echo:reply:", XPCValue{std::string("x")}, outcomes);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.snapshot(), std::vector<std::string>{"error 4097"});

    requireOfClients(std::nullopt);
    auto checking = XPCConnection::toService(domain_, "zip.Vellik.Test", 0);
    checking->setRemoteObjectInterface(kInterface);
    checking->setCodeSigningRequirement(R"(identifier "zip.Vellik.HushcasterDriverHelper" and anchor apple generic)");
    checking->resume();
    Outcomes refused;
    send(checking, "echo:reply:", XPCValue{std::string("x")}, refused);
    ASSERT_TRUE(refused.waitFor(1));
    EXPECT_EQ(refused.snapshot(), std::vector<std::string>{"error 4102"});

    // A requirement text that does not parse refuses every peer.
    auto garbled = XPCConnection::toService(domain_, "zip.Vellik.Test", 0);
    garbled->setRemoteObjectInterface(kInterface);
    garbled->setCodeSigningRequirement("identifier");
    garbled->resume();
    Outcomes closed;
    send(garbled, "echo:reply:", XPCValue{std::string("x")}, closed);
    ASSERT_TRUE(closed.waitFor(1));
    EXPECT_EQ(closed.snapshot(), std::vector<std::string>{"error 4102"});
}

} // namespace
} // namespace platform

namespace platform {
namespace {

TEST(XPCProcessRecordTest, OnlyTheDomainOwnersRecordsCount)
{
    char pattern[] = "/tmp/hcx-xpc-records-XXXXXX";
    XPCServiceDomain domain;
    domain.directory = ::mkdtemp(pattern);
    domain.owner = ::geteuid();
    ASSERT_FALSE(writeProcessRecord(domain, 1234, {"/opt/Hushcaster.app/helper", 987654}));
    auto record = readProcessRecord(domain, 1234);
    ASSERT_TRUE(record.has_value());
    EXPECT_EQ(record->program, "/opt/Hushcaster.app/helper");
    EXPECT_EQ(record->startTime, 987654u);
    EXPECT_FALSE(readProcessRecord(domain, 1235).has_value());

    const auto file = domain.directory / ".processes/1234";
    ::chmod(file.c_str(), 0666);
    EXPECT_FALSE(readProcessRecord(domain, 1234).has_value()) << "writable by others";
    ::chmod(file.c_str(), 0644);
    XPCServiceDomain other = domain;
    other.owner = ::geteuid() + 1;
    EXPECT_FALSE(readProcessRecord(other, 1234).has_value()) << "another owner";
    other.owner.reset();
    EXPECT_FALSE(readProcessRecord(other, 1234).has_value()) << "a domain without an owner has no records";
    std::ofstream(file, std::ios::trunc) << "program relative\nstarted 1\n";
    EXPECT_FALSE(readProcessRecord(domain, 1234).has_value());
    removeProcessRecord(domain, 1234);
    EXPECT_FALSE(fs::exists(file));
    fs::remove_all(domain.directory);
}

// A raw client socket, as a peer that never goes on past the hello.
int rawConnect(const fs::path& socketPath)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    const int s = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(s);
        return -1;
    }
    return s;
}

// "hello" when the service greeted the socket, "closed" when it hung up
// first, "silent" when nothing came within five seconds.
std::string firstWord(int s)
{
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0)
        return "silent";
    char buffer[512];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    if (n <= 0)
        return "closed";
    const auto message = decode(std::string_view(buffer, static_cast<std::size_t>(n)));
    return message && message->kind == XPCMessage::Kind::hello && message->id != 0 ? "hello" : "garbage";
}

// Open connections are capped per user and in total: one more is closed at
// accept, and a closed one makes room again. (All of this test's
// connections come from one user: the total cap shows where it is below the
// per-user one.)
TEST_F(XPCConnectionTest, OpenConnectionsAreCapped)
{
    struct Case {
        const char* name;
        XPCListenerLimits limits;
    };
    for (const Case& c : {Case{"per user", {.connectionsPerUser = 2, .connections = 64}},
             Case{"in total", {.connectionsPerUser = 64, .connections = 2}}}) {
        SCOPED_TRACE(c.name);
        XPCServiceDomain domain = domain_;
        const std::string service = std::string("zip.Vellik.Capped.") + (c.limits.connections == 2 ? "total" : "user");
        auto listener = XPCListener::bind(domain, service, c.limits);
        ASSERT_NE(listener, nullptr);
        listener->setDelegate([](const std::shared_ptr<XPCConnection>& connection) {
            connection->setExportedInterface(kInterface);
            connection->resume();
            return true;
        });
        listener->resume();
        const fs::path path = domain.socketPath(service);
        const int first = rawConnect(path), second = rawConnect(path);
        EXPECT_EQ(firstWord(first), "hello");
        EXPECT_EQ(firstWord(second), "hello");
        const int third = rawConnect(path);
        EXPECT_EQ(firstWord(third), "closed");
        ::close(third);
        ::close(first);
        // The service notices the first one gone, then has room for another.
        std::string word = "closed";
        for (int attempt = 0; attempt < 500 && word == "closed"; ++attempt) {
            const int next = rawConnect(path);
            word = firstWord(next);
            ::close(next);
            if (word == "closed")
                ::usleep(2000);
        }
        EXPECT_EQ(word, "hello");
        ::close(second);
    }
}

// Only the hello's own nonce authenticates: a hello back with any other id
// ends the connection, and the request after it is never served.
TEST_F(XPCConnectionTest, HelloBackWithAnotherNonceIsCutOff)
{
    const int s = rawConnect(domain_.socketPath("zip.Vellik.Test"));
    ASSERT_GE(s, 0);
    pollfd p{s, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 5000), 0);
    char buffer[512];
    const ssize_t n = ::recv(s, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0);
    const auto hello = decode(std::string_view(buffer, static_cast<std::size_t>(n)));
    ASSERT_TRUE(hello && hello->kind == XPCMessage::Kind::hello);
    for (const XPCMessage& message : {XPCMessage{XPCMessage::Kind::hello, hello->id + 1, "", {}},
             XPCMessage{XPCMessage::Kind::request, 1, "echo:reply:", {XPCValue{std::string("x")}}}}) {
        const auto bytes = encode(message);
        ASSERT_TRUE(bytes);
        ::send(s, bytes->data(), bytes->size(), MSG_NOSIGNAL);
    }
    EXPECT_EQ(firstWord(s), "closed") << "no echo of the request";
    ::close(s);
}

// A client that says nothing after the hello is cut off after the time-out.
TEST_F(XPCConnectionTest, ClientThatDoesNotEchoTheHelloIsCutOff)
{
    auto listener = XPCListener::bind(domain_, "zip.Vellik.Quiet", {.authenticationTimeout = 50ms});
    ASSERT_NE(listener, nullptr);
    listener->setDelegate([](const std::shared_ptr<XPCConnection>& connection) {
        connection->setExportedInterface(kInterface);
        connection->resume();
        return true;
    });
    listener->resume();
    const int s = rawConnect(domain_.socketPath("zip.Vellik.Quiet"));
    EXPECT_EQ(firstWord(s), "hello");
    EXPECT_EQ(firstWord(s), "closed");
    ::close(s);
}

// The service of the case below, run as a program of its own: the test runs
// this binary again with HCX_THREADLESS_SERVICE="<folder> <read fd> <write fd>".
// A fresh program holds no lock that another thread of the test held at fork.
TEST(ThreadlessService, Serve)
{
    const char* setting = std::getenv("HCX_THREADLESS_SERVICE");
    if (!setting)
        GTEST_SKIP() << "run by ConnectionWithoutAThreadIsDroppedAndTheServiceGoesOn";
    std::istringstream words(setting);
    std::string directory;
    int fromParent = -1, toParent = -1;
    words >> directory >> fromParent >> toParent;
    XPCServiceDomain domain;
    domain.directory = directory;
    domain.owner = ::geteuid();
    auto listener = XPCListener::bind(domain, "zip.Vellik.Threadless");
    if (!listener)
        ::_exit(2);
    listener->setDelegate([](const std::shared_ptr<XPCConnection>& connection) {
        connection->setExportedInterface(kInterface);
        connection->resume();
        return true;
    });
    listener->resume();
    // Threads count against the real user's process limit, which binds once
    // root's privileges are gone.
    rlimit limit{};
    ::getrlimit(RLIMIT_NPROC, &limit);
    const rlim_t hard = limit.rlim_max;
    limit.rlim_cur = 1;
    if (::setrlimit(RLIMIT_NPROC, &limit) != 0)
        ::_exit(4);
    // A user of its own: the limit counts every process of the user, and
    // other tests run programs as nobody at the same time.
    if (::setgid(64321) != 0 || ::setuid(64321) != 0)
        ::_exit(3);
    char go = 0;
    [[maybe_unused]] ssize_t n = ::write(toParent, &go, 1);
    n = ::read(fromParent, &go, 1); // the first connection was tried
    limit.rlim_cur = hard;
    ::setrlimit(RLIMIT_NPROC, &limit);
    n = ::write(toParent, &go, 1);
    n = ::read(fromParent, &go, 1); // done
    ::_exit(0);
}

// A connection whose thread cannot start is dropped; the service lives on and
// serves the next one. The service runs in a program of its own limited to
// the threads it already has.
TEST_F(XPCConnectionTest, ConnectionWithoutAThreadIsDroppedAndTheServiceGoesOn)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "limiting threads needs a user of its own: run as root";
    int toChild[2], toParent[2];
    ASSERT_EQ(::pipe(toChild), 0);
    ASSERT_EQ(::pipe(toParent), 0);
    const fs::path path = domain_.socketPath("zip.Vellik.Threadless");
    // Everything the child needs is made before the fork: between fork and
    // exec it only execs.
    const std::string self = fs::read_symlink("/proc/self/exe");
    const std::string filter = "--gtest_filter=ThreadlessService.Serve";
    const std::string setting = "HCX_THREADLESS_SERVICE=" + domain_.directory.string() + " "
        + std::to_string(toChild[0]) + " " + std::to_string(toParent[1]);
    std::vector<char*> environment;
    for (char** e = environ; *e; ++e)
        environment.push_back(*e);
    environment.push_back(const_cast<char*>(setting.c_str()));
    environment.push_back(nullptr);
    char* const arguments[] = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()), nullptr};
    const pid_t child = ::fork();
    if (child == 0) {
        ::execve(self.c_str(), arguments, environment.data());
        ::_exit(127);
    }
    ASSERT_GT(child, 0);
    ::close(toChild[0]);
    ::close(toParent[1]);
    char byte = 0;
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    const int first = rawConnect(path);
    EXPECT_EQ(firstWord(first), "closed");
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    ASSERT_EQ(::read(toParent[0], &byte, 1), 1);
    const int second = rawConnect(path);
    EXPECT_EQ(firstWord(second), "hello");
    ::close(first);
    ::close(second);
    ASSERT_EQ(::write(toChild[1], &byte, 1), 1);
    int status = -1;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
    ::close(toChild[1]);
    ::close(toParent[0]);
}

} // namespace
} // namespace platform
