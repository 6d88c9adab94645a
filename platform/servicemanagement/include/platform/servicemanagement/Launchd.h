#pragma once

#include "platform/servicemanagement/SMAppService.h"

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace platform {

struct XPCServiceDomain;

// The system's service launcher (launchd's role) for launch daemons: keeps
// the registered daemons, listens on the services of each approved one in the
// system domain's folder, and starts the daemon's program when its service
// gets its first connection, handing it the listening socket as descriptor 3.
// A daemon that exits is started again on the next connection.
//
// A daemon is defined by a property list inside its application bundle,
// "Contents/Library/LaunchDaemons/<plist name>", with Label (text),
// BundleProgram (a path inside the bundle), MachServices (a dictionary of
// service names) and optional ProgramArguments (argv; the first entry is
// replaced by the program). Programs start with a clean environment and
// umask 022, as the launcher's own user (root on a real system). For each
// program it starts it writes a process record (XPCProcessRecord) in the
// domain's folder, so clients can tell which program a daemon runs.
//
// Threads: any; one thread of its own watches the sockets and the children.
class Launchd {
public:
    // domainDirectory is created (mode 0755) when missing; it must belong to
    // the launcher's user and be writable by nobody else.
    explicit Launchd(std::filesystem::path domainDirectory);
    ~Launchd(); // stops every daemon it started

    Launchd(const Launchd&) = delete;
    Launchd& operator=(const Launchd&) = delete;

    const std::filesystem::path& domainDirectory() const { return domain_; }

    SMAppServiceStatus daemonStatus(const std::filesystem::path& appBundle, const std::string& plistName) const;
    // A new daemon waits for approval: it is registered, its status reads
    // requiresApproval and the call throws, as on the platform. Throws
    // SMAppServiceError when the definition is missing or invalid.
    void registerDaemon(const std::filesystem::path& appBundle, const std::string& plistName);
    // Stops the daemon (SIGTERM, then SIGKILL after two seconds) and removes
    // its services. Throws when it is not registered.
    void unregisterDaemon(const std::filesystem::path& appBundle, const std::string& plistName);

    // The administrator allowing a daemon to run in the background: an act
    // of the system's settings, never of the application. Lasts across
    // unregistering.
    void approve(const std::string& label);

    // The system service name of a system whose files lie under root, as
    // systemd runs it when the administrator has enabled its socket
    // (SystemdDaemonService): listens on the socket its unit names (which
    // must lie in this launcher's domain folder, under root) and starts the
    // program of its service unit (under root, told "--root ROOT") on the
    // first connection. Like systemd, it writes no process record. Its
    // label is name. Throws SMAppServiceError when the units are missing or
    // their socket lies elsewhere.
    void enableSystemService(const std::filesystem::path& root, const std::string& name);

    // The running program of a daemon, if any.
    std::optional<pid_t> runningProcess(const std::string& label) const;

private:
    struct Job {
        std::string label;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::vector<std::string> services;
        std::vector<int> sockets;
        pid_t pid = 0;
        bool writesRecord = true;
    };
    struct Definition {
        std::string label;
        std::filesystem::path program;
        std::vector<std::string> arguments;
        std::vector<std::string> services;
    };
    static std::optional<Definition> readDefinition(const std::filesystem::path& appBundle, const std::string& plistName,
        std::string& error);
    XPCServiceDomain recordDomain() const;
    void startListening(Job& job);
    void stopJob(Job& job);
    void supervise();
    void wake();

    std::filesystem::path domain_;
    mutable std::mutex mutex_;
    std::map<std::string, Job> jobs_; // registered, by label
    std::set<std::string> approved_;
    int wakeFd_ = -1;
    bool stopping_ = false;
    std::thread thread_;
};

// SMAppService.daemon(plistName:): a launch daemon of the application bundle,
// registered with the system's launcher.
class LaunchDaemonService final : public SMAppService {
public:
    LaunchDaemonService(std::shared_ptr<Launchd> launchd, std::filesystem::path appBundle, std::string plistName);

    void registerService() override;
    void unregisterService() override;
    SMAppServiceStatus status() const override;

private:
    std::shared_ptr<Launchd> launchd_;
    std::filesystem::path appBundle_;
    std::string plistName_;
};

} // namespace platform
