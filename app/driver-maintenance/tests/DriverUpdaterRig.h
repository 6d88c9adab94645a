/*
 * Lets a test run the whole update flow in virtual time, with temporary bundles on disk and the
 * helper, the service and the user's answers scripted. The rig builds the updater from callbacks
 * that record what the flow does and read the script when they are called, so a test can change
 * the script after construction. A helper connection handed to the flow is a wrapper: it passes
 * each request to a fake that queues it, then schedules the scripted answer on the utility queue.
 * Nothing moves until the test runs the harness.
 */
#pragma once

// The update flow on virtual time against a scripted helper, service and
// user: every helper answer is posted to the utility queue the way the
// connection's queue would run it.

#include "hushcaster/drivermaintenance/DriverUpdater.h"

#include "platform/dispatch/Harness.h"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <unistd.h>

namespace hushcaster::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What the scripted helper does with a request.
struct HelperScript {
    // Nothing: the helper never answers.
    std::optional<std::string> version = std::string("42");
    struct InstallReply {
        bool ok = true;
        std::optional<std::string> revision = std::string("7");
        std::optional<std::string> message;
    };
    // Nothing here leaves an install request outstanding until its connection is invalidated.
    std::optional<InstallReply> install = InstallReply{};
    // Delays a scripted error as well as a reply; version queries are answered without it.
    platform::Duration installDelay{0};
    // Takes precedence over a scripted install reply. Version queries ignore it and still get
    // their version.
    std::optional<platform::XPCError> error; // instead of a reply
    bool proxyMissing = false;
};

// Queues requests until a test or the rig answers, fails or invalidates them. The mutex guards the
// queue and the invalid flag. Handlers run outside the lock, because one that calls back into the
// connection would otherwise deadlock.
class FakeHelperConnection final : public HelperConnection, public std::enable_shared_from_this<FakeHelperConnection> {
public:
    // One request of either kind: an install leaves the version handler empty and the other way
    // round. The answer given must therefore match the kind of the oldest request.
    struct Request {
        std::string selector;
        std::string path;
        std::int64_t revision = 0;
        DriverInstallerProtocol::InstallReply install;
        DriverInstallerProtocol::VersionReply version;
        std::function<void(const platform::XPCError&)> error;
    };

    explicit FakeHelperConnection(bool proxyMissing) : proxyMissing_(proxyMissing) {}

    std::shared_ptr<DriverInstallerProtocol> remoteObjectProxyWithErrorHandler(
        std::function<void(const platform::XPCError&)> errorHandler) override
    {
        if (proxyMissing_)
            return nullptr;
        // Needs the connection to be owned by a shared_ptr already. The proxy shares that
        // ownership, so it can outlive the caller's own pointer.
        return std::make_shared<Proxy>(shared_from_this(), std::move(errorHandler));
    }
    void invalidate() override
    {
        // The requests are moved out under the lock and failed after it is released. As the queue
        // is then empty, a scripted answer that arrives later finds nothing to answer, and no
        // request is completed twice.
        std::vector<Request> outstanding;
        {
            std::lock_guard lock(mutex_);
            // Counted before the early return, so that tests can see repeated calls although only
            // the first has an effect.
            ++invalidations;
            if (invalid_)
                return;
            invalid_ = true;
            outstanding.swap(requests_);
        }
        for (auto& r : outstanding)
            r.error({platform::NSXPCConnectionInvalid, "The connection was invalidated."});
    }

    // The oldest outstanding request answered: false when there is none.
    bool replyInstall(bool ok, std::optional<std::string> revision, std::optional<std::string> message)
    {
        auto r = take();
        if (!r)
            return false;
        r->install(ok, std::move(revision), std::move(message));
        return true;
    }
    bool replyVersion(std::string version)
    {
        auto r = take();
        if (!r)
            return false;
        r->version(std::move(version));
        return true;
    }
    bool fail(platform::XPCError error)
    {
        auto r = take();
        if (!r)
            return false;
        r->error(error);
        return true;
    }
    std::size_t outstanding() const
    {
        std::lock_guard lock(mutex_);
        return requests_.size();
    }

    std::atomic<int> invalidations{0};
    std::vector<std::string> sent; // selector and arguments

private:
    struct Proxy final : DriverInstallerProtocol {
        Proxy(std::shared_ptr<FakeHelperConnection> c, std::function<void(const platform::XPCError&)> e)
            : connection(std::move(c)), error(std::move(e))
        {
        }
        void installDriver(const std::string& fromPath, std::int64_t expectedRevision, InstallReply reply) override
        {
            connection->add({installSelector, fromPath, expectedRevision, std::move(reply), {}, error});
        }
        void helperVersion(VersionReply reply) override { connection->add({versionSelector, {}, 0, {}, std::move(reply), error}); }
        std::shared_ptr<FakeHelperConnection> connection;
        std::function<void(const platform::XPCError&)> error;
    };
    void add(Request r)
    {
        std::function<void(const platform::XPCError&)> refused;
        {
            std::lock_guard lock(mutex_);
            // Recorded even when the connection is already invalid. An install reads as selector,
            // path and revision separated by spaces; a version query has no path and leaves the
            // selector alone.
            sent.push_back(r.selector + (r.path.empty() ? "" : " " + r.path + " " + std::to_string(r.revision)));
            if (invalid_)
                refused = r.error; // the platform fails a message sent on an invalid connection
            else
                requests_.push_back(std::move(r));
        }
        if (refused)
            refused({platform::NSXPCConnectionInvalid, "The connection was invalidated."});
    }
    // Removes the request it returns, oldest first, so each one can be answered at most once.
    std::optional<Request> take()
    {
        std::lock_guard lock(mutex_);
        if (requests_.empty())
            return std::nullopt;
        Request r = std::move(requests_.front());
        requests_.erase(requests_.begin());
        return r;
    }

    bool proxyMissing_;
    mutable std::mutex mutex_;
    bool invalid_ = false;
    std::vector<Request> requests_;
};

// The helper daemon's service, with an approval the user may give at a
// chosen time and a record of every status read.
class ScriptedDaemon final : public platform::SMAppService {
public:
    explicit ScriptedDaemon(const platform::Clocks& clocks) : clocks_(clocks) {}
    void registerService() override
    {
        calls.push_back("register");
        if (!registerErrors.empty()) {
            // Taken by value, because the queue entry is gone after the pop while the text is
            // still needed for the exception.
            auto [text, after] = registerErrors.front();
            registerErrors.pop_front();
            // Set before the throw, so that a caller recovering from the exception already reads
            // the new status.
            current = after;
            throw platform::SMAppServiceError(text);
        }
        current = statusAfterRegister;
    }
    void unregisterService() override
    {
        calls.push_back("unregister");
        // The error is not used up: while it is set, each call throws and leaves the status as it
        // was.
        if (unregisterError)
            throw platform::SMAppServiceError(*unregisterError);
        current = platform::SMAppServiceStatus::notRegistered;
    }
    platform::SMAppServiceStatus status() const override
    {
        // The approval takes effect lazily, on the first read at or after its time, and only if
        // the service is waiting for approval. That changes the status inside a const method,
        // hence the mutable members.
        if (approvedAt && current == platform::SMAppServiceStatus::requiresApproval && clocks_.uptime() >= *approvedAt)
            current = platform::SMAppServiceStatus::enabled;
        reads.push_back(clocks_.uptime());
        return current;
    }

    mutable platform::SMAppServiceStatus current = platform::SMAppServiceStatus::notRegistered;
    platform::SMAppServiceStatus statusAfterRegister = platform::SMAppServiceStatus::enabled;
    std::deque<std::pair<std::string, platform::SMAppServiceStatus>> registerErrors;
    std::optional<std::string> unregisterError;
    std::optional<platform::UptimeTime> approvedAt;
    std::vector<std::string> calls;
    mutable std::vector<platform::UptimeTime> reads;

private:
    const platform::Clocks& clocks_;
};

class ScriptedAlerts final : public AlertPresenter {
public:
    int runModal(const Alert& alert) override
    {
        shown.push_back(alert.messageText);
        // Runs before the answer is returned, so a test can change the world while the alert is
        // still up.
        if (onShow)
            onShow(alert);
        // Without a scripted answer the second button is taken, which is the refusal in the flow's
        // questions.
        if (answers.empty())
            return kAlertFirstButtonReturn + 1;
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    std::vector<std::string> shown; // message texts
    std::deque<int> answers;
    std::function<void(const Alert&)> onShow;
};

inline fs::path freshFolder(const std::string& name)
{
    // The process id keeps parallel test processes apart, the random number the rigs within one
    // process. Anything left under the same name is removed first.
    const fs::path dir = fs::temp_directory_path()
        / ("hcx-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(std::rand()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// The value is raw property-list markup, key included, and goes in unescaped. An empty value gives
// a bundle without a revision, and a second call replaces the earlier file.
inline void writeRevision(const fs::path& bundle, const std::string& value)
{
    fs::create_directories(bundle / "Contents");
    std::ofstream(bundle / "Contents/Info.plist")
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>zip.Vellik.HushcasterMicrophone</string>"
        << value << "</dict></plist>\n";
}

struct UpdaterRig {
    // A negative shipped revision leaves the driver out, and 0 writes one without a revision key.
    // An installed revision of 0 or less means that no driver is installed.
    explicit UpdaterRig(std::int64_t shipped = 7, std::int64_t installed = 5, std::string build = "42")
        : folder(freshFolder("driver-updater"))
    {
        // Registers the queue with the harness, so that helper answers posted to it run when the
        // harness runs.
        harness.addExecutor(utility);
        const fs::path resources = folder / "Hushcaster.app/Contents/Resources";
        fs::create_directories(resources);
        if (shipped >= 0)
            writeRevision(resources / "HushcasterMicrophone.driver",
                shipped == 0 ? "" : "<key>HushcasterDriverRevision</key><integer>" + std::to_string(shipped) + "</integer>");
        if (installed > 0)
            writeRevision(installedPath(),
                "<key>HushcasterDriverRevision</key><integer>" + std::to_string(installed) + "</integer>");
        platform::Bundle::InfoDictionary info{{"CFBundleIdentifier", std::string("zip.Vellik.Hushcaster")}};
        if (!build.empty())
            info["CFBundleVersion"] = build;
        bundle = platform::Bundle("zip.Vellik.Hushcaster", info, resources);
        // Overrides the daemon's own default of not registered, so that a plain rig goes straight
        // to the helper's version check.
        daemon->current = platform::SMAppServiceStatus::enabled;
    }
    ~UpdaterRig()
    {
        // The updater goes first; the hour then lets delayed work run while the members it refers
        // to still exist. The folder is removed last.
        updater.reset();
        harness.runFor(1h);
        fs::remove_all(folder);
    }

    fs::path installedPath() const { return folder / "HAL/HushcasterMicrophone.driver"; }

    DriverUpdater& make()
    {
        // Must come before the flow is spawned. The callbacks capture the rig, so the rig has to
        // outlive the updater and stay at its address.
        updater = std::make_unique<DriverUpdater>(DriverUpdaterServices{
            .main = harness.main(),
            .scheduler = harness.scheduler(),
            .clocks = harness.clocks(),
            .utility = utility,
            .log =
                [this](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
                    // The lock covers the text and its time together, so that the two lists keep
                    // matching indexes. The time is relative to startedAt, which has to be set
                    // before the first line is logged.
                    std::lock_guard lock(logMutex);
                    EXPECT_EQ(category, "Driver");
                    EXPECT_TRUE(critical);
                    lines.push_back(std::string(DiagLogger::levelText(level)) + " " + std::string(message));
                    lineTimes.push_back(seconds());
                },
            .mainBundle = bundle,
            .installedDriverPath = installedPath(),
            .driverCodeCheck = [this](const std::string& path) {
                checkedPaths.push_back(path);
                return codeCheckPasses;
            },
            .daemon = [this] { return std::make_unique<DaemonRef>(*daemon); },
            .openSystemSettingsLoginItems = [this] { ++settingsOpened; },
            .makeHelperConnection = [this] { return connect(); },
            .alerts = alerts,
            .activateApplication = [this] { ++activations; },
            .restartVirtualMic = [this] { ++virtualMicRestarts; },
        });
        return *updater;
    }

    // Plays the helper as scripted: answers on the utility queue.
    std::shared_ptr<HelperConnection> connect()
    {
        // The test keeps the fake itself for inspection, while the flow gets a wrapper that plays
        // the helper. Each call makes a new connection with the current proxyMissing setting.
        auto c = std::make_shared<FakeHelperConnection>(script.proxyMissing);
        connections.push_back(c);
        return std::make_shared<AutoAnswer>(c, *this);
    }

    // Spawns the flow on the main actor.
    void start(bool interactive = true)
    {
        // An updater made earlier by the test is kept.
        if (!updater)
            make();
        // Set before the spawn, since the idle callback and the log times are measured from here.
        startedAt = harness.clocks().uptime();
        flow = platform::spawn(harness.main(), harness.scheduler(), [this, interactive]() {
            return updater->updateIfNeeded(
                interactive, [this] { return idle(seconds()); },
                [this](std::optional<std::string> text) {
                    status = std::move(text);
                    ++statusWrites;
                });
        });
    }
    double seconds()
    {
        return std::chrono::duration<double>(harness.clocks().uptime() - startedAt).count();
    }

    // Declared before the daemon, whose initializer takes the harness's clocks and keeps a
    // reference to them for its lifetime.
    platform::Harness harness;
    platform::ManualExecutor utility;
    fs::path folder;
    platform::Bundle bundle;
    std::shared_ptr<ScriptedDaemon> daemon = std::make_shared<ScriptedDaemon>(harness.clocks());
    ScriptedAlerts alerts;
    HelperScript script;
    bool codeCheckPasses = true;
    std::function<bool(double)> idle = [](double) { return true; };
    std::unique_ptr<DriverUpdater> updater;
    platform::TaskHandle<void> flow;
    platform::UptimeTime startedAt{};
    std::optional<std::string> status;
    // Tells a status that was cleared from one that was never written, as both leave it empty.
    int statusWrites = 0;
    int settingsOpened = 0;
    int activations = 0;
    int virtualMicRestarts = 0;
    std::vector<std::string> checkedPaths;
    std::vector<std::shared_ptr<FakeHelperConnection>> connections;
    std::mutex logMutex;
    std::vector<std::string> lines;
    std::vector<double> lineTimes;
    std::vector<double> invalidatedAt; // seconds, one entry per invalidate() call

private:
    // The flow owns and may drop the object it gets, while the state must last for the whole test.
    // Each of these therefore forwards to the one shared daemon.
    struct DaemonRef final : platform::SMAppService {
        explicit DaemonRef(ScriptedDaemon& d) : daemon(d) {}
        void registerService() override { daemon.registerService(); }
        void unregisterService() override { daemon.unregisterService(); }
        platform::SMAppServiceStatus status() const override { return daemon.status(); }
        ScriptedDaemon& daemon;
    };
    // Forwards to the fake and schedules the scripted answer of each request.
    struct AutoAnswer final : HelperConnection {
        AutoAnswer(std::shared_ptr<FakeHelperConnection> c, UpdaterRig& r) : connection(std::move(c)), rig(r) {}
        std::shared_ptr<DriverInstallerProtocol> remoteObjectProxyWithErrorHandler(
            std::function<void(const platform::XPCError&)> errorHandler) override
        {
            auto proxy = connection->remoteObjectProxyWithErrorHandler(std::move(errorHandler));
            if (!proxy)
                return nullptr;
            return std::make_shared<Answering>(std::move(proxy), connection, rig);
        }
        void invalidate() override
        {
            // Noted for repeated calls too, before the fake decides whether there is anything left
            // to do.
            rig.invalidatedAt.push_back(rig.seconds());
            connection->invalidate();
        }
        std::shared_ptr<FakeHelperConnection> connection;
        UpdaterRig& rig;
    };
    struct Answering final : DriverInstallerProtocol {
        Answering(std::shared_ptr<DriverInstallerProtocol> p, std::shared_ptr<FakeHelperConnection> c, UpdaterRig& r)
            : proxy(std::move(p)), connection(std::move(c)), rig(r)
        {
        }
        void installDriver(const std::string& fromPath, std::int64_t expectedRevision, InstallReply reply) override
        {
            // Forwarded first, so that the request is in the fake's queue before its answer can
            // run.
            proxy->installDriver(fromPath, expectedRevision, std::move(reply));
            // Copied now, so later changes to the script do not alter an answer already scheduled.
            // The lambdas hold the fake alive until then. With neither an error nor a reply
            // nothing is scheduled, and the request waits.
            const HelperScript s = rig.script;
            auto c = connection;
            if (s.error)
                rig.harness.scheduler().after(s.installDelay, rig.utility, [c, e = *s.error] { c->fail(e); });
            else if (s.install)
                rig.harness.scheduler().after(s.installDelay, rig.utility,
                    [c, r = *s.install] { c->replyInstall(r.ok, r.revision, r.message); });
        }
        void helperVersion(VersionReply reply) override
        {
            proxy->helperVersion(std::move(reply));
            auto c = connection;
            // Posted without a delay rather than called directly, so the answer never arrives
            // inside the request call.
            if (rig.script.version)
                rig.utility.post([c, v = *rig.script.version] { c->replyVersion(v); });
        }
        std::shared_ptr<DriverInstallerProtocol> proxy;
        std::shared_ptr<FakeHelperConnection> connection;
        UpdaterRig& rig;
    };
};

} // namespace hushcaster::testing
