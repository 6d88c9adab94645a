#include "platform/xpc/XPCConnection.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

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
            if (serverRequirement_)
                connection->setCodeSigningRequirement(*serverRequirement_);
            std::lock_guard lock(acceptedMutex_);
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
    std::optional<std::string> serverRequirement_;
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

    serverRequirement_ = R"(identifier "zip.Vellik.Hushcaster" and anchor apple generic)";
    auto client = connect();
    Outcomes outcomes;
    send(client, "echo:reply:", XPCValue{std::string("x")}, outcomes);
    ASSERT_TRUE(outcomes.waitFor(1));
    EXPECT_EQ(outcomes.snapshot(), std::vector<std::string>{"error 4097"});

    serverRequirement_.reset();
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

} // namespace
} // namespace platform
