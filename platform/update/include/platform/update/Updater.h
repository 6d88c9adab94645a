#pragma once

#include "platform/dispatch/Executor.h"
#include "platform/dispatch/Scheduler.h"
#include "platform/foundation/URLSession.h"
#include "platform/foundation/UnifiedLog.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/update/VersionComparator.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// An error value of the update framework and its delegate: a domain, a code
// and the text shown to the user (NSLocalizedDescriptionKey).
struct UpdaterError {
    std::string domain;
    long code = 0;
    std::string localizedDescription;
    friend bool operator==(const UpdaterError&, const UpdaterError&) = default;
};

// Whether text may stand as a version the user reads: 1 to
// kMaximumVersionCharacters characters of well-formed UTF-8, none of them a
// control character, a line or paragraph separator, or a bidirectional or
// other invisible formatting mark (which could draw a second line or reorder
// the text around it).
constexpr std::size_t kMaximumVersionCharacters = 64;
bool isDisplayableVersion(std::string_view text);

// One version the feed offers.
struct UpdateItem {
    std::string versionString;        // the build number compared with CFBundleVersion
    std::string displayVersionString; // what the user reads
    std::string fileURL;              // where the download is
    std::optional<std::string> minimumUpdateVersion; // oldest build that may update to it
    bool minimumUpdateVersionIsOK = true; // the running build meets minimumUpdateVersion
};

enum class UpdateCheck { updates, updatesInBackground };

class Updater;

// What the updater tells its delegate. Called on the updater's work
// executor (never the main actor); the delegate hops itself.
class UpdaterDelegate {
public:
    virtual ~UpdaterDelegate() = default;
    virtual void didFindValidUpdate(Updater& updater, const UpdateItem& item) = 0;
    virtual void updaterDidNotFindUpdate(Updater& updater) = 0;
    // False refuses the update; the delegate may set *error (when given).
    virtual bool shouldProceedWithUpdate(Updater& updater, const UpdateItem& item, UpdateCheck check,
        UpdaterError* error) = 0;
    // The end of every check, after the call above that reports what it
    // found: failure holds why the feed could not be read (one sentence,
    // ending with a full stop), nothing when it was.
    virtual void didFinishUpdateCycle(Updater& updater, UpdateCheck check, const std::optional<std::string>& failure)
    {
        (void)updater, (void)check, (void)failure;
    }
};

// Where the updater looks and what it runs as.
struct UpdaterConfiguration {
    // "file:///path/feed.json" or a plain path: a file; "https://…": fetched
    // with TLS verification; "http://" only to a loopback host (127.0.0.1,
    // [::1], localhost). Empty: no feed, so no checks.
    std::string feedURL;
    std::string hostVersion; // the running build (CFBundleVersion), may be empty
    bool automaticChecksDefault = false; // when the user never chose
    Duration checkInterval = std::chrono::hours(24);
    std::shared_ptr<LogSink> logSink; // where failed checks are logged; required
};

// The software-update framework's updater (stand-in). The feed is a JSON
// document {"items": [{"version": "43", "displayVersion": "1.3",
// "url": "…", "minimumUpdateVersion": "40"}, …]}; "displayVersion" defaults
// to "version", the other two are optional. A check picks the newest item
// (by StandardVersionComparator) that is newer than the running build and
// reports it to the delegate as a valid update, or reports that none was
// found. A feed that cannot be read, is larger than kMaximumFeedBytes or is
// not a feed is logged as a failed check and reported only as the failure of
// didFinishUpdateCycle, so what the last check found stands. A feed file is
// read only when it is a regular file (a FIFO or a device is a failure, never
// a wait). Entries whose fields have the wrong types, or whose version or
// display version is not displayable (isDisplayableVersion), are skipped.
// Nothing is
// downloaded or installed: proceedWithUpdate() only asks the delegate (this
// system's packages install updates).
//
// Settings: automaticallyChecksForUpdates is stored under
// "SUEnableAutomaticChecks" in the user defaults.
// Threads: every member is callable from any thread. Checks run on the work
// executor, one at a time; canCheckForUpdates is false from a check's start
// until its delegate call has returned, and while the updater is not started
// or has no feed.
class Updater {
public:
    static constexpr std::string_view kAutomaticChecksKey = "SUEnableAutomaticChecks";
    static constexpr std::size_t kMaximumFeedBytes = 1 << 20;

    // Every reference must outlive the updater; session may be null (file
    // feeds only). Destroying the updater skips checks posted but not yet
    // started and waits for one that is running (never destroy it from its
    // own delegate call).
    Updater(UpdaterConfiguration configuration, UserDefaults& defaults, Executor& work, Scheduler& scheduler,
        URLSession* session);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    void setDelegate(UpdaterDelegate* delegate) { delegate_.store(delegate); }
    // Starts the updater: from now on checks may run; with automatic checks
    // on, one runs at once and then every checkInterval.
    void start();
    bool started() const { return started_.load(); }

    bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool value);

    bool canCheckForUpdates() const;
    // Calls observer with the current value at once (on the caller's
    // thread) and with each change later (on the thread that made it).
    // Removing the returned token ends the observation.
    using Observation = std::shared_ptr<void>;
    Observation observeCanCheckForUpdates(std::function<void(bool)> observer);

    // A user-initiated check; ignored while canCheckForUpdates is false.
    void checkForUpdates();
    // The scheduled, silent kind.
    void checkForUpdatesInBackground();
    // Asks the delegate whether to go on with item; true when it agrees.
    // On refusal, error (when given) receives the delegate's error.
    bool proceedWithUpdate(const UpdateItem& item, UpdateCheck check, UpdaterError* error);

    // Parses a feed document; nothing when it is not one. Never throws.
    static std::optional<std::vector<UpdateItem>> parseFeed(std::string_view json);

private:
    // What posted checks share with the updater: a check starts only while
    // the updater lives, and the destructor waits for a running one.
    struct Lifetime {
        std::mutex mutex;
        std::condition_variable idle;
        bool alive = true;
        int running = 0;
    };
    Executor::Work guarded(UpdateCheck check);
    void runCheck(UpdateCheck check);
    std::optional<std::string> readFeed(std::string& failure) const;
    void publishCanCheck();
    void scheduleAutomaticChecks();

    UpdaterConfiguration configuration_;
    UserDefaults& defaults_;
    Executor& work_;
    Scheduler& scheduler_;
    URLSession* session_;
    Logger log_;
    StandardVersionComparator comparator_;
    std::atomic<UpdaterDelegate*> delegate_{nullptr};
    std::atomic<bool> started_{false};
    std::atomic<bool> checking_{false};
    mutable std::mutex mutex_;
    std::map<std::uint64_t, std::shared_ptr<std::function<void(bool)>>> observers_;
    std::uint64_t nextObserver_ = 0;
    std::optional<bool> lastPublished_;
    Cancellation automaticTimer_;
    std::shared_ptr<Lifetime> lifetime_ = std::make_shared<Lifetime>();
};

// The standard controller: makes the updater, sets its delegate and starts
// it when asked to; checkForUpdates() is the menu command's action.
class StandardUpdaterController {
public:
    StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate,
        UpdaterConfiguration configuration, UserDefaults& defaults, Executor& work, Scheduler& scheduler,
        URLSession* session);

    Updater& updater() { return updater_; }
    void startUpdater() { updater_.start(); }
    void checkForUpdates() { updater_.checkForUpdates(); }

private:
    Updater updater_;
};

} // namespace platform
