/*
 * Starts daemons on demand. A property list or a pair of systemd units becomes a Job keyed by
 * label; once the label is approved, the job's sockets are opened and one supervisor thread polls
 * them, forking the program at the first connection. Callers change jobs_ and approved_ under
 * mutex_ and write to an eventfd so that the thread rebuilds its poll list. While a program runs,
 * its sockets stay out of that list, and reaping it puts them back. LaunchDaemonService forwards
 * to the launcher with a stored bundle and plist name.
 */
#include "platform/servicemanagement/Launchd.h"
#include "platform/servicemanagement/SystemdUnits.h"

#include "platform/xpc/XPCConnection.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// A null node is allowed, so the result of a failed dictionary lookup can be passed straight in.
std::optional<std::string> stringValue(plist_t node)
{
    if (!node || plist_get_node_type(node) != PLIST_STRING)
        return std::nullopt;
    char* text = nullptr;
    plist_get_string_val(node, &text);
    std::optional<std::string> out;
    if (text)
        out = text;
    // plist_get_string_val hands over an allocated copy, which the caller must free.
    std::free(text);
    return out;
}

// Judges the text alone, without touching the disk, so "a/../b" is refused although it stays
// inside. Absolute paths must go because joining one to the bundle path would replace the bundle
// path.
bool isInside(const fs::path& relative)
{
    if (relative.empty() || relative.is_absolute())
        return false;
    for (const auto& part : relative)
        if (part == "..")
            return false;
    return true;
}

} // namespace

Launchd::Launchd(fs::path domainDirectory) : domain_(std::move(domainDirectory))
{
    std::error_code ec;
    fs::create_directories(domain_, ec);
    ::chmod(domain_.c_str(), 0755);
    // Must exist before the thread starts, since supervise() polls it. Non-blocking, so neither
    // wake() nor the supervisor's read can hang on it.
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    thread_ = std::thread([this] { supervise(); });
}

Launchd::~Launchd()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        for (auto& [label, job] : jobs_)
            stopJob(job);
    }
    // Must come after the lock is released: supervise() takes mutex_ to see stopping_, so joining
    // while holding it would deadlock. The eventfd is closed only once the thread that polls it
    // has ended.
    wake();
    thread_.join();
    ::close(wakeFd_);
}

void Launchd::wake()
{
    const std::uint64_t one = 1;
    // The result can be ignored: a write fails for a full counter only when the descriptor is
    // already readable. Several wakes before the next poll merge into one.
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// Uses no launcher state, so callers run it before taking mutex_ and keep disk reads outside the
// lock. Every empty result comes with error set.
std::optional<Launchd::Definition> Launchd::readDefinition(const fs::path& appBundle, const std::string& plistName,
    std::string& error)
{
    if (plistName.empty() || plistName.find('/') != std::string::npos) {
        error = "Invalid property list name";
        return std::nullopt;
    }
    std::ifstream in(appBundle / "Contents/Library/LaunchDaemons" / plistName, std::ios::binary);
    if (!in) {
        error = "Service definition not found";
        return std::nullopt;
    }
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string data = buffer.str();
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    // Nodes looked up below belong to root, so this one guard frees the whole tree on every
    // return. The dictionary iterator is separate and is freed by hand.
    std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
    Definition definition;
    if (!root || plist_get_node_type(root) != PLIST_DICT) {
        error = "Invalid service definition";
        return std::nullopt;
    }
    auto label = stringValue(plist_dict_get_item(root, "Label"));
    auto program = stringValue(plist_dict_get_item(root, "BundleProgram"));
    plist_t services = plist_dict_get_item(root, "MachServices");
    if (!label || label->empty() || !program || !isInside(*program) || !services
        || plist_get_node_type(services) != PLIST_DICT) {
        error = "Invalid service definition";
        return std::nullopt;
    }
    definition.label = *label;
    definition.program = appBundle / *program;
    plist_dict_iter it = nullptr;
    plist_dict_new_iter(services, &it);
    while (true) {
        char* key = nullptr;
        plist_t value = nullptr;
        plist_dict_next_item(services, it, &key, &value);
        if (!key)
            break;
        const std::string name = key;
        std::free(key);
        // Each service name becomes a file name in the domain folder, so a slash or a leading dot,
        // which includes "." and "..", is refused.
        if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
            std::free(it);
            error = "Invalid service name";
            return std::nullopt;
        }
        definition.services.push_back(name);
    }
    std::free(it);
    if (definition.services.empty()) {
        error = "Invalid service definition";
        return std::nullopt;
    }
    if (plist_t args = plist_dict_get_item(root, "ProgramArguments"); args && plist_get_node_type(args) == PLIST_ARRAY) {
        // Starts at 1 because supervise() puts the program path in front: ["x", "-v"] leaves just
        // "-v" here.
        for (uint32_t i = 1; i < plist_array_get_size(args); ++i) {
            auto text = stringValue(plist_array_get_item(args, i));
            if (!text) {
                error = "Invalid service definition";
                return std::nullopt;
            }
            definition.arguments.push_back(*text);
        }
    }
    return definition;
}

SMAppServiceStatus Launchd::daemonStatus(const fs::path& appBundle, const std::string& plistName) const
{
    std::string error;
    const auto definition = readDefinition(appBundle, plistName, error);
    // An invalid definition reads as notFound too, even if its daemon was registered earlier.
    if (!definition)
        return SMAppServiceStatus::notFound;
    std::lock_guard lock(mutex_);
    if (!jobs_.count(definition->label))
        return SMAppServiceStatus::notRegistered;
    return approved_.count(definition->label) ? SMAppServiceStatus::enabled : SMAppServiceStatus::requiresApproval;
}

void Launchd::registerDaemon(const fs::path& appBundle, const std::string& plistName)
{
    std::string error;
    const auto definition = readDefinition(appBundle, plistName, error);
    if (!definition)
        throw SMAppServiceError(error);
    std::lock_guard lock(mutex_);
    Job& job = jobs_[definition->label];
    // An empty label marks a job just created by the lookup, as readDefinition() refuses empty
    // labels. Registering again keeps the program and arguments stored the first time.
    if (job.label.empty()) {
        job.label = definition->label;
        job.program = definition->program;
        job.arguments = definition->arguments;
        job.services = definition->services;
    }
    // Thrown after the job is stored, so the status reads requiresApproval and a later approve()
    // finds the job and opens its sockets.
    if (!approved_.count(job.label))
        throw SMAppServiceError("Operation not permitted");
    startListening(job);
    wake();
}

void Launchd::unregisterDaemon(const fs::path& appBundle, const std::string& plistName)
{
    std::string error;
    const auto definition = readDefinition(appBundle, plistName, error);
    std::unique_lock lock(mutex_);
    // The label comes from the property list, so a definition that can no longer be read ends in
    // the same error as a job never registered. The approval is left in place.
    auto it = definition ? jobs_.find(definition->label) : jobs_.end();
    if (it == jobs_.end())
        throw SMAppServiceError("Job not found");
    stopJob(it->second);
    jobs_.erase(it);
    wake();
}

void Launchd::approve(const std::string& label)
{
    std::lock_guard lock(mutex_);
    // A label not registered yet is remembered, and registerDaemon() then starts listening at
    // once.
    approved_.insert(label);
    if (auto it = jobs_.find(label); it != jobs_.end())
        startListening(it->second);
    wake();
}

void Launchd::enableSystemService(const fs::path& root, const std::string& name)
{
    std::string error;
    const auto service = readSystemdSocketService(root, name, error);
    if (!service)
        throw SMAppServiceError(error);
    // relative_path() drops the leading slash, without which the join would discard root: "/srv/r"
    // and "/run/d/a" give "/srv/r/run/d/a".
    const fs::path socket = root / service->socketPath.relative_path();
    // Compared as text, so domain_ must be spelled the same way. startListening() will create the
    // socket in domain_ under its file name alone.
    if (socket.parent_path() != domain_)
        throw SMAppServiceError(name + ".socket listens outside the system domain: " + service->socketPath.string());
    std::lock_guard lock(mutex_);
    Job& job = jobs_[name];
    job.label = name;
    job.program = root / fs::path(service->execStart.front()).relative_path();
    // Assigned afresh, so enabling the same name again does not pile up "--root" arguments.
    job.arguments.assign(service->execStart.begin() + 1, service->execStart.end());
    job.arguments.push_back("--root");
    job.arguments.push_back(root.string());
    job.services = {socket.filename().string()};
    job.writesRecord = false;
    // Enabling counts as the approval; supervise() skips jobs whose label is not in approved_.
    approved_.insert(name);
    startListening(job);
    wake();
}

std::optional<pid_t> Launchd::runningProcess(const std::string& label) const
{
    std::lock_guard lock(mutex_);
    auto it = jobs_.find(label);
    if (it == jobs_.end() || it->second.pid <= 0)
        return std::nullopt;
    // The pid is cleared when the child is reaped, so it may briefly name a program that has
    // already exited.
    return it->second.pid;
}

XPCServiceDomain Launchd::recordDomain() const
{
    return {domain_, ::geteuid(), nullptr};
}

void Launchd::startListening(Job& job)
{
    // Lets registering, approving and enabling all call this without opening a second set of
    // sockets. The caller holds mutex_.
    if (!job.sockets.empty())
        return;
    XPCServiceDomain domain{domain_, std::nullopt, nullptr};
    for (const auto& service : job.services) {
        const int fd = XPCListener::makeListeningSocket(domain, service);
        if (fd >= 0)
            job.sockets.push_back(fd);
    }
}

// Called with mutex_ held, which keeps supervise() from reaping or restarting the same job
// meanwhile. Sockets go first, so no new client can connect during shutdown; closing a Unix socket
// leaves its file behind, hence the unlink.
void Launchd::stopJob(Job& job)
{
    for (int fd : job.sockets)
        ::close(fd);
    job.sockets.clear();
    for (const auto& service : job.services)
        ::unlink((domain_ / service).c_str());
    if (job.pid > 0) {
        const pid_t pid = job.pid;
        job.pid = 0;
        // Done while the child is still unreaped, so its pid cannot have passed to another
        // process.
        if (job.writesRecord)
            removeProcessRecord(recordDomain(), pid);
        ::kill(pid, SIGTERM);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // Zero means the child still runs. It is checked every 10 ms, about 200 times, before
        // SIGKILL, which no program can catch, so the blocking wait after it ends.
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            ::usleep(10000);
        }
    }
}

void Launchd::supervise()
{
    while (true) {
        std::vector<pollfd> fds{{wakeFd_, POLLIN, 0}};
        // Runs parallel to fds: owners[i] is the label behind fds[i]. Index 0 is the wake
        // descriptor and has no owner.
        std::vector<std::string> owners{""};
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            // Reap daemons that exited: their services wait for the next
            // connection to start them again.
            for (auto& [label, job] : jobs_)
                if (job.pid > 0 && ::waitpid(job.pid, nullptr, WNOHANG) == job.pid) {
                    if (job.writesRecord)
                        removeProcessRecord(recordDomain(), job.pid);
                    job.pid = 0;
                }
            // A running daemon accepts from the inherited socket itself. Polling it here as well
            // would make poll return at once for each connection the daemon has not yet accepted.
            for (auto& [label, job] : jobs_)
                if (job.pid == 0 && approved_.count(label))
                    for (int fd : job.sockets) {
                        fds.push_back({fd, POLLIN, 0});
                        owners.push_back(label);
                    }
        }
        // Children are reaped on this cadence; connections wake us at once.
        ::poll(fds.data(), fds.size(), 100);
        // Reading resets the counter; otherwise every later poll would return immediately.
        if (fds[0].revents & POLLIN) {
            std::uint64_t count;
            [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
        }
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        for (std::size_t i = 1; i < fds.size(); ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            // The lock was free during poll, so the job is looked up again by label. The pid check
            // also covers a job with two ready sockets: the first starts the program and the
            // second is skipped.
            auto it = jobs_.find(owners[i]);
            if (it == jobs_.end() || it->second.pid != 0 || it->second.sockets.empty())
                continue;
            Job& job = it->second;
            // The argument and environment arrays are built before fork, because allocating in the
            // child could block on a heap lock another thread held at that moment.
            std::vector<std::string> argvText{job.program.string()};
            argvText.insert(argvText.end(), job.arguments.begin(), job.arguments.end());
            std::vector<char*> argv;
            for (auto& a : argvText)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            char path[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
            char* envp[] = {path, nullptr};
            const int listening = job.sockets.front();
            const pid_t pid = ::fork();
            // dup2 clears close-on-exec on its copy but does nothing when source and target are
            // equal, so a socket already at 3 has the flag cleared by fcntl.
            if (pid == 0) {
                // Only async-signal-safe calls between fork and exec.
                if (listening == 3) {
                    ::fcntl(3, F_SETFD, 0);
                } else if (::dup2(listening, 3) != 3) {
                    ::_exit(127);
                }
                ::close_range(4, ~0u, 0);
                ::umask(022);
                ::setsid();
                // A signal mask survives exec; with SIGTERM blocked, the daemon would not react to
                // stopJob() until the SIGKILL.
                sigset_t none;
                sigemptyset(&none);
                ::sigprocmask(SIG_SETMASK, &none, nullptr);
                ::execve(argv[0], argv.data(), envp);
                ::_exit(127);
            }
            // A failed fork leaves pid at 0, so the next pass tries again. A failed exec exits
            // with 127 and is reaped like any other exit.
            if (pid > 0) {
                job.pid = pid;
                // The start time is fixed at fork: the record names this
                // process for its whole life, exec included.
                if (const auto started = processStartTime(pid); started && job.writesRecord)
                    writeProcessRecord(recordDomain(), pid, {job.program, *started});
            }
        }
    }
}

LaunchDaemonService::LaunchDaemonService(std::shared_ptr<Launchd> launchd, fs::path appBundle, std::string plistName)
    : launchd_(std::move(launchd))
    , appBundle_(std::move(appBundle))
    , plistName_(std::move(plistName))
{
}

// Throws while approval is pending, yet the daemon stays registered, so status() then reads
// requiresApproval.
void LaunchDaemonService::registerService()
{
    launchd_->registerDaemon(appBundle_, plistName_);
}

// May block for about two seconds while the daemon is being stopped.
void LaunchDaemonService::unregisterService()
{
    launchd_->unregisterDaemon(appBundle_, plistName_);
}

SMAppServiceStatus LaunchDaemonService::status() const
{
    return launchd_->daemonStatus(appBundle_, plistName_);
}

} // namespace platform
