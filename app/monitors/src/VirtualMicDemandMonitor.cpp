/*
 * Connects a demand source to the coordinator that decides when to scan and what demand to
 * publish. Public calls, source events, poll ticks, scan results and grace timers are turned into
 * coordinator events, and execute() carries out the commands that come back. A scan started there
 * returns later through handleScanResult(), which feeds its result in as a further event. When the
 * coordinator wants a drain, it is deferred to a later turn instead of being run in place.
 * Callbacks handed to the dependencies hold the monitor weakly, so a late one does nothing once
 * the monitor is gone.
 */
#include "hushcaster/monitors/VirtualMicDemandMonitor.h"

#include <sstream>

namespace hushcaster {

using Monitor = VirtualMicDemandMonitor;
using Coordinator = VirtualMicDemandCoordinator;
using Source = CoreAudioDemandSource;

namespace {

// Writes objectID:pid:seconds.microseconds:bundle for each client. The dot joins two integers
// without padding, so a start of 17 s and 5 µs prints as 17.5 and is not a decimal fraction.
void writeClients(std::ostringstream& out, const std::vector<VirtualMicProcessClassifier::Client>& clients)
{
    bool first = true;
    for (const auto& c : clients) {
        if (!first)
            out << ',';
        first = false;
        out << c.objectID << ':' << c.pid << ':' << c.startToken.seconds << '.' << c.startToken.microseconds << ':'
            << (c.bundleID ? *c.bundleID : "bundleless");
    }
}

// Repeats an action with a fixed delay between the end of one run and the
// start of the next. Pending firings keep it alive; cancel() ends it.
class Repeater : public std::enable_shared_from_this<Repeater> {
public:
    Repeater(platform::Scheduler& scheduler, platform::Executor& main, Monitor::Duration interval, Monitor::Action action)
        : scheduler_(scheduler), main_(main), interval_(interval), action_(std::move(action)) {}

    // Needs an owning shared_ptr, because shared_from_this() throws without one. The constructor
    // therefore cannot arm, and scheduleRepeating does it after make_shared.
    void arm()
    {
        pending_ = scheduler_.after(interval_, main_, [self = shared_from_this()] { self->fire(); });
    }
    void cancel()
    {
        // The flag covers a cancel made from inside action_(): the firing is then already running,
        // so cancelling pending_ alone would not stop fire() from arming again.
        cancelled_ = true;
        pending_.cancel();
    }

private:
    void fire()
    {
        if (cancelled_)
            return;
        action_();
        if (!cancelled_)
            arm();
    }

    platform::Scheduler& scheduler_;
    platform::Executor& main_;
    Monitor::Duration interval_;
    Monitor::Action action_;
    bool cancelled_ = false;
    platform::Cancellation pending_;
};

} // namespace

// Absent optionals print as nil. A blank report without a target reads "activity=unknown
// demand=unknown target_uid=nil target_id=nil selected=[] active=[] failures=[]".
std::string Monitor::Report::logLine() const
{
    std::ostringstream out;
    out << "activity=" << VirtualMicProcessClassifier::rawValue(activity)
        << " demand=" << VirtualMicDemandReducer::demandName(demand) << ' ';
    out << "target_uid=" << (targetUID ? *targetUID : "nil");
    out << " target_id=";
    if (targetDeviceID)
        out << *targetDeviceID;
    else
        out << "nil";
    out << ' ';
    out << "selected=[";
    writeClients(out, selectedClients);
    out << "] active=[";
    writeClients(out, activeClients);
    out << "] ";
    out << "failures=[";
    bool first = true;
    for (const auto& f : failedReads) {
        if (!first)
            out << ',';
        first = false;
        // A failure without an object ID belongs to no single process, so "list" takes the place
        // of the ID.
        if (f.objectID)
            out << *f.objectID;
        else
            out << "list";
        out << ':' << f.status;
    }
    out << ']';
    return out.str();
}

// The scheduler and the main executor are captured by reference, so both must outlive the returned
// callbacks.
Monitor::Dependencies Monitor::live(std::function<void(Demand)> publishDemand, Services services)
{
    std::shared_ptr<SerialExecutor> queue = services.sourceQueue
        ? services.sourceQueue
        : std::make_shared<DispatchSerialExecutor>("zip.Vellik.Hushcaster.virtual-mic-demand");
    auto source = Source::create(Source::Dependencies::live(), *queue, services.main);
    std::weak_ptr<Source> weakSource = source;
    platform::Executor& main = services.main;
    platform::Scheduler& scheduler = services.scheduler;

    Dependencies d;
    // The scan callback owns the source (and every callback keeps the queue);
    // the other callbacks reach the source weakly.
    d.startSource = [queue, weakSource](Source::EventSink sink) {
        queue->post([weakSource, sink = std::move(sink)] {
            if (auto s = weakSource.lock())
                s->start(sink);
        });
    };
    d.setSourceTarget = [queue, weakSource](const std::optional<std::string>& uid) {
        queue->post([weakSource, uid] {
            if (auto s = weakSource.lock())
                s->setTarget(uid);
        });
    };
    // The capture initialiser runs source->scan() on the queue, and only the finished result is
    // posted to main. The completion therefore runs on main, not inside the call that asked for
    // the scan.
    d.scan = [queue, source, &main](const std::optional<std::string>& uid, std::function<void(Source::Scan)> completion) {
        queue->post([source, uid, completion = std::move(completion), &main] {
            main.post([completion, scan = source->scan(uid)] { completion(scan); });
        });
    };
    // Not posted, unlike the other source calls: the source's stop() runs on the caller's thread
    // and has returned by the time this does.
    d.stopSource = [queue, weakSource] {
        if (auto s = weakSource.lock())
            s->stop();
    };
    d.deferAction = [&main](Action action) { main.post(std::move(action)); };
    d.scheduleRepeating = [&main, &scheduler](Duration interval, Action action) {
        auto repeater = std::make_shared<Repeater>(scheduler, main, interval, std::move(action));
        repeater->arm();
        return Cancellation{[repeater] { repeater->cancel(); }};
    };
    d.scheduleOnce = [&main, &scheduler](Duration delay, Action action) {
        platform::Cancellation timer = scheduler.after(delay, main, std::move(action));
        return Cancellation{[timer] { timer.cancel(); }};
    };
    d.publishDemand = std::move(publishDemand);
    d.emit = [log = std::move(services.log)](const Report& report) {
        if (log)
            log(DiagLogger::Level::info, "VirtualMicShadow", report.logLine(), false);
    };
    return d;
}

std::shared_ptr<Monitor> Monitor::create(std::function<void(Demand)> publishDemand, Services services)
{
    return create(live(std::move(publishDemand), std::move(services)));
}

// Ownership by a shared_ptr is required. Without it weak_from_this() gives an empty pointer, and
// the callbacks made in start(), execute() and scheduleDrain() would do nothing.
std::shared_ptr<Monitor> Monitor::create(Dependencies dependencies)
{
    return std::shared_ptr<Monitor>(new Monitor(std::move(dependencies)));
}

Monitor::VirtualMicDemandMonitor(Dependencies dependencies) : dependencies_(std::move(dependencies)) {}

void Monitor::run(const Coordinator::Event& event)
{
    execute(coordinator_.handle(event));
    scheduleDrain();
}

// Carries out the commands in the order given. The completed scan is passed in by
// handleScanResult(), since a ScanAccepted command names only a ticket and not the data to report.
void Monitor::execute(const std::vector<Coordinator::Command>& commands, std::optional<CompletedScan> completed)
{
    std::weak_ptr<Monitor> weak = weak_from_this();
    for (const auto& command : commands) {
        if (auto start = std::get_if<Coordinator::StartScan>(&command)) {
            dependencies_.scan(targetUID_, [weak, ticket = start->ticket](Source::Scan scan) {
                if (auto self = weak.lock())
                    self->handleScanResult(ticket, scan);
            });
        } else if (auto accepted = std::get_if<Coordinator::ScanAccepted>(&command)) {
            if (!completed || !(completed->ticket == accepted->ticket))
                continue;
            const auto& c = completed->scan.classification;
            // The demand is read after the coordinator has handled the whole event, so the report
            // is current even if the matching Publish command comes later in the list.
            publishReport({VirtualMicProcessClassifier::activity(c), coordinator_.currentDemand(), completed->scan.targetUID,
                completed->scan.targetDeviceID, c.activeClients, c.selectedClients, c.failedReads});
        } else if (auto grace = std::get_if<Coordinator::ScheduleGrace>(&command)) {
            // Assigning over an entry would lose the handle of a timer that is still running, so
            // an earlier timer for the same epoch is cancelled first.
            if (auto it = graceCancellations_.find(grace->epoch); it != graceCancellations_.end())
                it->second.cancel();
            graceCancellations_[grace->epoch] = dependencies_.scheduleOnce(grace->after, [weak, epoch = grace->epoch] {
                if (auto self = weak.lock())
                    self->handleGraceExpired(epoch);
            });
        } else if (auto publish = std::get_if<Coordinator::Publish>(&command)) {
            dependencies_.publishDemand(publish->demand);
        }
    }
}

// Drops a report equal to the one before it. The sequence A, A, B, A is emitted as A, B, A.
void Monitor::publishReport(const Report& report)
{
    if (lastReport_ && *lastReport_ == report)
        return;
    lastReport_ = report;
    dependencies_.emit(report);
}

void Monitor::publishBlankReport()
{
    publishReport({VirtualMicProcessClassifier::Activity::unknown, coordinator_.currentDemand(), targetUID_, std::nullopt,
        {}, {}, {}});
}

void Monitor::scheduleDrain()
{
    if (stopped_ || drainScheduled_ || !coordinator_.wantsDrain())
        return;
    // One pending drain is enough, so requests made before it runs collapse into it.
    drainScheduled_ = true;
    dependencies_.deferAction([weak = weak_from_this()] {
        if (auto self = weak.lock())
            self->drain();
    });
}

void Monitor::drain()
{
    if (stopped_)
        return;
    // Cleared before run(), because run() ends in scheduleDrain(), which would otherwise refuse to
    // queue the next drain.
    drainScheduled_ = false;
    if (started_)
        run(Coordinator::Drain{});
}

// The source is started and given its target before the Restart event, whose commands may already
// ask for a scan. A second call, or one after stop(), has no effect.
void Monitor::start(const std::optional<std::string>& targetUID)
{
    if (started_ || stopped_)
        return;
    started_ = true;
    targetUID_ = targetUID;
    std::weak_ptr<Monitor> weak = weak_from_this();
    dependencies_.startSource([weak](Source::Event event) {
        if (auto self = weak.lock())
            self->handleSourceEvent(event);
    });
    dependencies_.setSourceTarget(targetUID);
    publishBlankReport();
    run(Coordinator::Restart{});
    pollCancellation_ = dependencies_.scheduleRepeating(kPollInterval, [weak] {
        if (auto self = weak.lock())
            self->handlePollTick();
    });
}

void Monitor::setTargetUID(const std::optional<std::string>& uid)
{
    if (!active() || uid == targetUID_)
        return;
    // Stored before Restart is run, because execute() passes targetUID_ to the scan it starts.
    targetUID_ = uid;
    dependencies_.setSourceTarget(uid);
    run(Coordinator::Restart{});
    publishBlankReport();
}

void Monitor::requestRescan()
{
    if (!active())
        return;
    run(Coordinator::Restart{});
    publishBlankReport();
}

void Monitor::systemWillSleep()
{
    setSleeping(true);
}

void Monitor::systemDidWake()
{
    setSleeping(false);
}

void Monitor::setSleeping(bool sleeping)
{
    if (!active())
        return;
    run(Coordinator::SleepChanged{sleeping});
    publishBlankReport();
}

// The commands returned for Stop are discarded, so stopping publishes no demand. Setting stopped_
// first also keeps scheduleDrain() and drain() from doing more work.
void Monitor::stop()
{
    if (!active())
        return;
    stopped_ = true;
    if (!coordinator_.stopped())
        coordinator_.handle(Coordinator::Stop{});
    drainScheduled_ = false;
    if (pollCancellation_)
        pollCancellation_->cancel();
    pollCancellation_.reset();
    // The loop walks a local map, so nothing a cancellation does to graceCancellations_ can
    // disturb the iteration.
    auto graces = std::move(graceCancellations_);
    graceCancellations_.clear();
    for (auto& [epoch, cancellation] : graces)
        cancellation.cancel();
    dependencies_.stopSource();
}

void Monitor::handleSourceEvent(Source::Event event)
{
    if (!active())
        return;
    if (event == Source::Event::hint)
        run(Coordinator::Hint{});
    else
        run(Coordinator::Restart{});
    publishBlankReport();
}

// No blank report is published here. One per tick would land between equal scan reports and defeat
// the comparison in publishReport().
void Monitor::handlePollTick()
{
    if (!active())
        return;
    run(Coordinator::RoutineRequested{});
}

void Monitor::handleScanResult(const Coordinator::ScanTicket& ticket, const Source::Scan& scan)
{
    if (!active())
        return;
    execute(coordinator_.handle(Coordinator::ScanCompleted{ticket, scan.classification.result}),
        CompletedScan{ticket, scan});
    scheduleDrain();
}

void Monitor::handleGraceExpired(std::uint64_t epoch)
{
    // The timer has fired, so its handle is dropped even when the monitor is no longer active.
    graceCancellations_.erase(epoch);
    if (!active())
        return;
    run(Coordinator::GraceExpired{epoch});
}

} // namespace hushcaster
