#include "platform/update/Updater.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

bool isLoopbackHTTP(std::string_view url)
{
    for (std::string_view host : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
        if (url.starts_with(host)) {
            const auto rest = url.substr(host.size());
            if (rest.empty() || rest[0] == ':' || rest[0] == '/')
                return true;
        }
    }
    return false;
}

} // namespace

Updater::Updater(UpdaterConfiguration configuration, UserDefaults& defaults, Executor& work, Scheduler& scheduler,
    URLSession* session)
    : configuration_(std::move(configuration)), defaults_(defaults), work_(work), scheduler_(scheduler),
      session_(session)
{
}

Updater::~Updater()
{
    {
        std::lock_guard lock(mutex_);
        automaticTimer_.cancel();
    }
    std::unique_lock lock(lifetime_->mutex);
    lifetime_->alive = false;
    lifetime_->idle.wait(lock, [&] { return lifetime_->running == 0; });
}

Executor::Work Updater::guarded(UpdateCheck check)
{
    return [this, check, lifetime = lifetime_] {
        {
            std::lock_guard lock(lifetime->mutex);
            if (!lifetime->alive)
                return;
            ++lifetime->running;
        }
        runCheck(check);
        std::lock_guard lock(lifetime->mutex);
        --lifetime->running;
        lifetime->idle.notify_all();
    };
}

void Updater::start()
{
    if (started_.exchange(true))
        return;
    publishCanCheck();
    if (automaticallyChecksForUpdates())
        scheduleAutomaticChecks();
}

bool Updater::automaticallyChecksForUpdates() const
{
    const auto stored = UserDefaults::asBool(defaults_.object(kAutomaticChecksKey));
    return stored.value_or(configuration_.automaticChecksDefault);
}

void Updater::setAutomaticallyChecksForUpdates(bool value)
{
    defaults_.set(kAutomaticChecksKey, value);
    std::lock_guard lock(mutex_);
    automaticTimer_.cancel();
    automaticTimer_ = {};
    if (value && started_.load()) {
        automaticTimer_ =
            scheduler_.every(configuration_.checkInterval, work_, guarded(UpdateCheck::updatesInBackground));
    }
}

void Updater::scheduleAutomaticChecks()
{
    work_.post(guarded(UpdateCheck::updatesInBackground));
    std::lock_guard lock(mutex_);
    automaticTimer_ = scheduler_.every(configuration_.checkInterval, work_, guarded(UpdateCheck::updatesInBackground));
}

bool Updater::canCheckForUpdates() const
{
    return started_.load() && !checking_.load() && !configuration_.feedURL.empty();
}

Updater::Observation Updater::observeCanCheckForUpdates(std::function<void(bool)> observer)
{
    auto fn = std::make_shared<std::function<void(bool)>>(std::move(observer));
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++nextObserver_;
        observers_[id] = fn;
    }
    (*fn)(canCheckForUpdates());
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
    });
}

void Updater::publishCanCheck()
{
    const bool value = canCheckForUpdates();
    std::vector<std::shared_ptr<std::function<void(bool)>>> targets;
    {
        std::lock_guard lock(mutex_);
        if (lastPublished_ == value)
            return;
        lastPublished_ = value;
        for (const auto& [id, fn] : observers_)
            targets.push_back(fn);
    }
    for (const auto& fn : targets)
        (*fn)(value);
}

void Updater::checkForUpdates()
{
    if (!canCheckForUpdates())
        return;
    work_.post(guarded(UpdateCheck::updates));
}

void Updater::checkForUpdatesInBackground()
{
    if (!started_.load())
        return;
    work_.post(guarded(UpdateCheck::updatesInBackground));
}

void Updater::runCheck(UpdateCheck)
{
    if (configuration_.feedURL.empty() || checking_.exchange(true))
        return;
    publishCanCheck();
    std::optional<UpdateItem> best;
    if (auto body = readFeed()) {
        if (auto items = parseFeed(*body)) {
            for (auto& item : *items) {
                if (comparator_.compareVersion(item.versionString, configuration_.hostVersion)
                    != ComparisonResult::orderedDescending)
                    continue;
                if (best && comparator_.compareVersion(item.versionString, best->versionString)
                        != ComparisonResult::orderedDescending)
                    continue;
                best = std::move(item);
            }
        }
    }
    if (best && best->minimumUpdateVersion) {
        best->minimumUpdateVersionIsOK = !configuration_.hostVersion.empty()
            && comparator_.compareVersion(configuration_.hostVersion, *best->minimumUpdateVersion)
                != ComparisonResult::orderedAscending;
    }
    if (auto* delegate = delegate_.load()) {
        if (best)
            delegate->didFindValidUpdate(*this, *best);
        else
            delegate->updaterDidNotFindUpdate(*this);
    }
    checking_.store(false);
    publishCanCheck();
}

bool Updater::proceedWithUpdate(const UpdateItem& item, UpdateCheck check, UpdaterError* error)
{
    auto* delegate = delegate_.load();
    return delegate == nullptr || delegate->shouldProceedWithUpdate(*this, item, check, error);
}

std::optional<std::string> Updater::readFeed() const
{
    const std::string& url = configuration_.feedURL;
    if (url.starts_with("https://") || isLoopbackHTTP(url)) {
        if (session_ == nullptr)
            return std::nullopt;
        URLRequest request;
        request.url = url;
        request.timeoutInterval = std::chrono::seconds(30);
        auto result = session_->data(request);
        if (result.error || result.statusCode != 200)
            return std::nullopt;
        return std::move(result.data);
    }
    if (url.find("://") != std::string::npos && !url.starts_with("file://"))
        return std::nullopt; // plain http to another host, or an unknown scheme
    const std::string path = url.starts_with("file://") ? url.substr(7) : url;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::optional<std::vector<UpdateItem>> Updater::parseFeed(std::string_view json)
{
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("items") || !doc["items"].is_array())
        return std::nullopt;
    std::vector<UpdateItem> items;
    for (const auto& entry : doc["items"]) {
        if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_string())
            continue; // an entry without a build number is no update
        UpdateItem item;
        item.versionString = entry["version"].get<std::string>();
        item.displayVersionString = entry.value("displayVersion", item.versionString);
        if (entry.contains("url") && entry["url"].is_string())
            item.fileURL = entry["url"].get<std::string>();
        if (entry.contains("minimumUpdateVersion") && entry["minimumUpdateVersion"].is_string())
            item.minimumUpdateVersion = entry["minimumUpdateVersion"].get<std::string>();
        items.push_back(std::move(item));
    }
    return items;
}

StandardUpdaterController::StandardUpdaterController(bool startingUpdater, UpdaterDelegate* updaterDelegate,
    UpdaterConfiguration configuration, UserDefaults& defaults, Executor& work, Scheduler& scheduler,
    URLSession* session)
    : updater_(std::move(configuration), defaults, work, scheduler, session)
{
    updater_.setDelegate(updaterDelegate);
    if (startingUpdater)
        updater_.start();
}

} // namespace platform
