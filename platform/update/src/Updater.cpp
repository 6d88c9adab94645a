/*
 * Checks a JSON feed for a build newer than the running one and tells a delegate the outcome. The
 * user, the start and a repeating timer all post the same guarded work to the executor, which runs
 * runCheck: it reads the feed, parses it, picks the best entry and reports. One flag, checking_,
 * keeps checks from overlapping and also feeds the value observers see. A separately owned
 * Lifetime lets posted work outlast the updater without touching it. Observers are called with no
 * lock held, so they may call back in.
 */
#include "platform/update/Updater.h"

#include "platform/foundation/Text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// The code points of well-formed UTF-8 (checked before).
template <class F>
void forEachCodePoint(std::string_view bytes, F&& fn)
{
    // Continuation bytes are read without a bounds check, which is why the text has to be
    // validated first. Example: C2 AD has length 2, the lead gives 0x02, and (0x02 << 6) | 0x2D is
    // 0xAD.
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        char32_t c = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F : lead & 0x07;
        for (std::size_t k = 1; k < length; ++k)
            c = (c << 6) | (static_cast<unsigned char>(bytes[i + k]) & 0x3F);
        if (!fn(c))
            return;
        i += length;
    }
}

// Control characters, line and paragraph separators, and the invisible
// formatting marks: bidirectional embeddings, overrides, isolates and marks,
// zero-width characters, word joiners, the byte-order mark, interlinear
// annotation marks.
bool isHiddenOrControl(char32_t c)
{
    // Besides the groups named above this refuses the soft hyphen (0xAD) and the tag characters
    // from 0xE0000. An ordinary space (0x20) passes.
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x061C || c == 0x180E
        || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)
        || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c >= 0xE0000 && c <= 0xE007F);
}

// text as one sentence: a full stop at its end, never two.
std::string sentence(std::string text)
{
    if (text.empty() || text.back() != '.')
        text += '.';
    return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
    // The sizes are compared first because std::equal is given no end for b. The casts matter
    // because tolower is undefined for negative char values.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Whether url is plain http to this computer, decided on the host the URL
// names: "http://127.0.0.1:80@other.host/" names other.host. A URL with user
// information, or anything but a port after the host, is not loopback.
bool isLoopbackHTTP(std::string_view url)
{
    constexpr std::string_view scheme = "http://";
    if (url.size() < scheme.size() || !equalsIgnoringCase(url.substr(0, scheme.size()), scheme))
        return false;
    std::string_view authority = url.substr(scheme.size());
    // Everything from the first slash, question mark or hash is cut off, so a loopback name in the
    // path or query cannot count as the host.
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host = authority;
    std::string_view port;
    // An IPv6 address contains colons itself, so the port is looked for after the bracket:
    // "[::1]:8080" splits into "[::1]" and ":8080".
    if (authority.starts_with('[')) {
        const auto close = authority.find(']');
        if (close == std::string_view::npos)
            return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
        host = authority.substr(0, colon);
        port = authority.substr(colon);
    }
    if (!port.empty()) {
        if (port.size() < 2 || port[0] != ':'
            || !std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; }))
            return false;
    }
    return host == "127.0.0.1" || host == "[::1]" || equalsIgnoringCase(host, "localhost");
}

// The one optional field of a feed entry that must be a string when given.
bool optionalString(const nlohmann::json& entry, const char* key)
{
    // A field given as null is present but not a string, so it fails where a missing field passes.
    return !entry.contains(key) || entry[key].is_string();
}

} // namespace

bool isDisplayableVersion(std::string_view text)
{
    // At most 4 bytes a character: a longer text cannot pass, and is not
    // decoded.
    if (text.empty() || text.size() > 4 * kMaximumVersionCharacters || !isValidUtf8(text))
        return false;
    std::size_t characters = 0;
    bool shown = true;
    forEachCodePoint(text, [&](char32_t c) {
        // The count grows for visible characters alone, and the 65th makes shown false and stops
        // the walk. The last value assigned is the answer.
        shown = !isHiddenOrControl(c) && ++characters <= kMaximumVersionCharacters;
        return shown;
    });
    return shown;
}

// The logger takes its sink from configuration_, not from the parameter, which has been moved from
// by then. This relies on configuration_ being declared before log_. Nothing runs until start().
Updater::Updater(UpdaterConfiguration configuration, UserDefaults& defaults, Executor& work, Scheduler& scheduler,
    URLSession* session)
    : configuration_(std::move(configuration)), defaults_(defaults), work_(work), scheduler_(scheduler),
      session_(session), log_("zip.Vellik.Hushcaster", "Updater", configuration_.logSink)
{
}

// The timer is cancelled first so that it posts no more work, then alive is cleared so that work
// already posted returns at once. The wait releases the lifetime mutex, which a running check
// needs to count itself out. A destructor called from inside a check would wait for itself.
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
    // lifetime is captured as a shared pointer, so its mutex is still there when the work runs
    // after the updater is gone. Nothing may go through this before alive has been seen true and
    // running raised under the lock.
    return [this, check, lifetime = lifetime_] {
        {
            std::lock_guard lock(lifetime->mutex);
            if (!lifetime->alive)
                return;
            ++lifetime->running;
        }
        // Runs without the lifetime mutex held, so a long check does not block others that only
        // need to look at alive.
        runCheck(check);
        std::lock_guard lock(lifetime->mutex);
        --lifetime->running;
        lifetime->idle.notify_all();
    };
}

void Updater::start()
{
    // The exchange lets exactly one caller through, so a repeated start adds no second timer.
    if (started_.exchange(true))
        return;
    // Published before any check is posted, so observers hear that checks are possible before the
    // first check makes them impossible again.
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
    // Before start() only the stored value changes, and start() reads it later. Afterwards the old
    // timer is always cancelled first, so setting true twice leaves one timer. Unlike start(),
    // this posts no check of its own.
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
    // mutex_ guards automaticTimer_ against the setter and the destructor, which replace or cancel
    // it from other threads.
    std::lock_guard lock(mutex_);
    automaticTimer_ = scheduler_.every(configuration_.checkInterval, work_, guarded(UpdateCheck::updatesInBackground));
}

bool Updater::canCheckForUpdates() const
{
    // A snapshot that may be out of date at once; the exchange in runCheck is what really prevents
    // overlap.
    return started_.load() && !checking_.load() && !configuration_.feedURL.empty();
}

Updater::Observation Updater::observeCanCheckForUpdates(std::function<void(bool)> observer)
{
    auto fn = std::make_shared<std::function<void(bool)>>(std::move(observer));
    std::uint64_t id;
    {
        std::lock_guard lock(mutex_);
        id = ++nextObserver_;
        // Registered before the first call, so a change that happens in between is not missed. The
        // observer may then hear the same value twice.
        observers_[id] = fn;
    }
    (*fn)(canCheckForUpdates());
    // The pointer is null but still owns the deleter, which runs when the last copy goes. A test
    // such as "if (token)" is therefore false even while observing. The deleter uses the updater,
    // so the token must be dropped before the updater is destroyed.
    return std::shared_ptr<void>(nullptr, [this, id](void*) {
        std::lock_guard lock(mutex_);
        observers_.erase(id);
    });
}

void Updater::publishCanCheck()
{
    const bool value = canCheckForUpdates();
    // Copies of the pointers are taken under the lock and called after it is released. They keep a
    // function alive if its token is dropped meanwhile, so an observer can still get one call
    // after its removal.
    std::vector<std::shared_ptr<std::function<void(bool)>>> targets;
    {
        std::lock_guard lock(mutex_);
        // lastPublished_ starts empty and so equals neither value: the first publication goes out
        // even when it is false.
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
    // checking_ turns true when a check begins, not when it is posted, so several calls made
    // before then each post a check.
    if (!canCheckForUpdates())
        return;
    work_.post(guarded(UpdateCheck::updates));
}

void Updater::checkForUpdatesInBackground()
{
    // Tests started_ alone; runCheck itself drops a check that has no feed or would overlap
    // another.
    if (!started_.load())
        return;
    work_.post(guarded(UpdateCheck::updatesInBackground));
}

void Updater::runCheck(UpdateCheck check)
{
    // The URL is tested first so that checking_ is not left set on this early return. A check
    // dropped here makes no delegate call at all, not even didFinishUpdateCycle.
    if (configuration_.feedURL.empty() || checking_.exchange(true))
        return;
    publishCanCheck();
    // A feed that cannot be read or is not one leaves what the last check
    // found as it was: the failure is logged, the delegate hears nothing.
    std::string failure;
    // Empty means the check failed; a list without entries means the feed was read and offers
    // nothing.
    std::optional<std::vector<UpdateItem>> items;
    // Exceptions become a failure text, so the steps below still run and checking_ is cleared.
    try {
        if (auto body = readFeed(failure)) {
            items = parseFeed(*body);
            if (!items)
                failure = "not an update feed";
        }
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::optional<UpdateItem> best;
    // value_or copies the list, so moving entries out of it leaves items intact for the tests
    // further down. With host 42 and entries 43, 45, 44, best goes from 43 to 45 and 44 is passed
    // over. Of two equal versions the first stays.
    for (auto& item : items.value_or(std::vector<UpdateItem>{})) {
        if (comparator_.compareVersion(item.versionString, configuration_.hostVersion)
            != ComparisonResult::orderedDescending)
            continue;
        if (best && comparator_.compareVersion(item.versionString, best->versionString)
                != ComparisonResult::orderedDescending)
            continue;
        best = std::move(item);
    }
    // An entry whose minimum is not met is still reported, just marked, and no older entry is
    // tried instead. With a minimum of 40, host 40 passes and host 39 does not. An unknown host
    // version counts as not meeting it.
    if (best && best->minimumUpdateVersion) {
        best->minimumUpdateVersionIsOK = !configuration_.hostVersion.empty()
            && comparator_.compareVersion(configuration_.hostVersion, *best->minimumUpdateVersion)
                != ComparisonResult::orderedAscending;
    }
    // Loaded once, so both calls below go to the same delegate even if setDelegate() is called in
    // between.
    auto* delegate = delegate_.load();
    if (!items)
        log_.error("The update check failed: " + configuration_.feedURL + ": " + sentence(failure));
    else if (delegate) {
        if (best)
            delegate->didFindValidUpdate(*this, *best);
        else
            delegate->updaterDidNotFindUpdate(*this);
    }
    // checking_ is still true during the delegate calls, so a checkForUpdates() made from inside
    // one is ignored.
    if (delegate)
        delegate->didFinishUpdateCycle(*this, check,
            items ? std::nullopt : std::optional<std::string>(sentence(std::move(failure))));
    // Cleared before publishing, because publishCanCheck() computes its value from this flag.
    checking_.store(false);
    publishCanCheck();
}

bool Updater::proceedWithUpdate(const UpdateItem& item, UpdateCheck check, UpdaterError* error)
{
    auto* delegate = delegate_.load();
    // Without a delegate the answer is yes and error is left untouched. The question is asked on
    // the caller's thread.
    return delegate == nullptr || delegate->shouldProceedWithUpdate(*this, item, check, error);
}

std::optional<std::string> Updater::readFeed(std::string& failure) const
{
    const std::string& url = configuration_.feedURL;
    const std::string tooLarge = "larger than " + std::to_string(kMaximumFeedBytes) + " bytes";
    // Schemes that do not match here, such as http to another host, fall through to the "://" test
    // below and are refused there.
    if (url.starts_with("https://") || isLoopbackHTTP(url)) {
        if (session_ == nullptr) {
            failure = "no network session";
            return std::nullopt;
        }
        URLRequest request;
        request.url = url;
        request.timeoutInterval = std::chrono::seconds(30);
        request.maximumResponseBytes = kMaximumFeedBytes;
        auto result = session_->data(request);
        if (result.error) {
            failure = *result.error;
            return std::nullopt;
        }
        // A missing status also differs from 200, so it fails and is reported as "none".
        if (result.statusCode != 200) {
            failure = "HTTP status " + (result.statusCode ? std::to_string(*result.statusCode) : std::string("none"));
            return std::nullopt;
        }
        // Checked again here so that the limit does not depend on the session having kept to the
        // one in the request.
        if (result.data.size() > kMaximumFeedBytes) {
            failure = tooLarge;
            return std::nullopt;
        }
        // The move is written out because a member of a local is not moved implicitly on return.
        return std::move(result.data);
    }
    if (url.find("://") != std::string::npos && !url.starts_with("file://")) {
        failure = "only https, plain http to this computer, or a file";
        return std::nullopt;
    }
    const std::string path = url.starts_with("file://") ? url.substr(7) : url;
    // Opened without waiting (a FIFO with no writer would hold the check,
    // and every later one, for good) and read only when it is a regular
    // file: a device such as /dev/zero never ends.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        failure = "the file cannot be opened";
        return std::nullopt;
    }
    // Closes the descriptor on every return below, failures included.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    // Asks about the open descriptor, not the path, so the answer holds for the very file that is
    // read even if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        failure = "not a regular file";
        return std::nullopt;
    }
    // One byte more than the limit tells a full file from one that is too large: 1048576 bytes
    // pass, and filling all 1048577 fails. It also bounds the reading of a file that keeps
    // growing.
    std::string text(kMaximumFeedBytes + 1, '\0');
    std::size_t filled = 0;
    while (filled < text.size()) {
        // A read may deliver less than asked for, so the loop goes on until end of file or a full
        // buffer.
        const ssize_t n = ::read(fd, text.data() + filled, text.size() - filled);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            failure = "the file cannot be read";
            return std::nullopt;
        }
        if (n == 0)
            break;
        filled += std::size_t(n);
    }
    text.resize(filled);
    if (text.size() > kMaximumFeedBytes) {
        failure = tooLarge;
        return std::nullopt;
    }
    return text;
}

std::optional<std::vector<UpdateItem>> Updater::parseFeed(std::string_view json)
{
    const auto doc = nlohmann::json::parse(json, nullptr, false);
    // With exceptions turned off, bad JSON comes back as a discarded value. contains() must
    // precede the subscript, since reading a missing key of a const object is undefined. An empty
    // items array is still a valid feed.
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("items") || !doc["items"].is_array())
        return std::nullopt;
    std::vector<UpdateItem> items;
    for (const auto& entry : doc["items"]) {
        // An entry without a build number, or with a field of the wrong
        // type, is no update.
        if (!entry.is_object() || !entry.contains("version") || !entry["version"].is_string()
            || !optionalString(entry, "displayVersion") || !optionalString(entry, "url")
            || !optionalString(entry, "minimumUpdateVersion"))
            continue;
        UpdateItem item;
        item.versionString = entry["version"].get<std::string>();
        item.displayVersionString =
            entry.contains("displayVersion") ? entry["displayVersion"].get<std::string>() : item.versionString;
        // Both reach the user (the banner, refusals): a version that cannot
        // be shown as it is offers nothing.
        if (!isDisplayableVersion(item.versionString) || !isDisplayableVersion(item.displayVersionString))
            continue;
        // An entry without a URL is kept, with fileURL empty.
        if (entry.contains("url"))
            item.fileURL = entry["url"].get<std::string>();
        if (entry.contains("minimumUpdateVersion"))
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
    // The delegate is set before starting, because the first automatic check may run at once and
    // would otherwise find nobody to report to.
    updater_.setDelegate(updaterDelegate);
    if (startingUpdater)
        updater_.start();
}

} // namespace platform
