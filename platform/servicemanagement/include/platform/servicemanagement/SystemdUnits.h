#pragma once

#include "platform/servicemanagement/SMAppService.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace platform {

// A system service of a Linux system as systemd defines it: a socket unit
// "<name>.socket" whose listening socket (ListenSequentialPacket=) starts the
// service unit "<name>.service" (ExecStart=) on its first connection, handing
// the socket over as descriptor 3. Unit files live in the system unit folders
// (/etc/systemd/system, /usr/local/lib/systemd/system, /lib/systemd/system,
// /usr/lib/systemd/system) of a
// system whose files are under root ("/" on a real system).
struct SystemdSocketService {
    std::string name;
    std::filesystem::path socketPath; // absolute, as the unit writes it
    std::vector<std::string> execStart; // program (absolute) and arguments
};

// The unit files of name under root, read: the first folder holding
// "<name>.socket" is used, with its "<name>.service" beside it. Nothing, with
// error set, when either is missing or lacks an absolute
// ListenSequentialPacket= or ExecStart=. Only the plain forms are read: one
// listening socket, and an ExecStart= of words separated by spaces, without
// quotes, prefixes or specifiers.
std::optional<SystemdSocketService> readSystemdSocketService(const std::filesystem::path& root, const std::string& name,
    std::string& error);

// SMAppService.daemon(plistName:) on a Linux system: the helper daemon is a
// systemd system service of the package, started on demand through its
// socket. Only the administrator enables or stops a system service; the
// application cannot register one, so its state is read from the system:
//   - notFound: no unit file of the service is installed;
//   - enabled: its socket listens, owned by root in a folder only root may
//     write (anyone else's socket there is no service of the system);
//   - requiresApproval: installed, but the administrator has not enabled it
//     ("systemctl enable --now <name>.socket").
// registerService() succeeds only when the service is enabled, and otherwise
// throws with what the administrator must do; unregisterService() succeeds
// when nothing is installed, and otherwise throws (stopping the service is
// the administrator's).
//
// Threads: any; every call reads the unit files and the socket anew.
class SystemdDaemonService final : public SMAppService {
public:
    SystemdDaemonService(std::filesystem::path root, std::string name);

    void registerService() override;
    void unregisterService() override;
    SMAppServiceStatus status() const override;

private:
    std::filesystem::path root_;
    std::string name_;
};

} // namespace platform
