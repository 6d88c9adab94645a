#pragma once

#include "platform/xpc/XPCConnection.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace hushcaster {

// The helper's interface, as both sides declare it. Selectors and argument
// types travel with every message and must not change on one side alone.
//
//   installDriverFromPath:expectedRevision:reply:
//       (path: string, expectedRevision: int64)
//       -> (ok: bool, installedRevision: string or none, message: string or none)
//   helperVersionWithReply:
//       () -> (build number: string, "0" when there is none)
//
// Every request gets exactly one reply, failures included.
class DriverInstallerProtocol {
public:
    using InstallReply = std::function<void(bool ok, std::optional<std::string> installedRevision,
        std::optional<std::string> message)>;
    using VersionReply = std::function<void(std::string version)>;

    static constexpr const char* installSelector = "installDriverFromPath:expectedRevision:reply:";
    static constexpr const char* versionSelector = "helperVersionWithReply:";

    virtual ~DriverInstallerProtocol() = default;
    virtual void installDriver(const std::string& fromPath, std::int64_t expectedRevision, InstallReply reply) = 0;
    virtual void helperVersion(VersionReply reply) = 0;

    // The interface both sides make their connections with.
    static platform::XPCInterface interface();
};

// Exports an implementation on a connection: decodes each message and
// encodes its one reply.
class DriverInstallerExportedObject final : public platform::XPCExportedObject {
public:
    explicit DriverInstallerExportedObject(std::shared_ptr<DriverInstallerProtocol> service);
    void handle(const std::string& selector, const std::vector<platform::XPCValue>& arguments, Reply reply) override;

private:
    std::shared_ptr<DriverInstallerProtocol> service_;
};

// The application's typed view of a remote proxy. Each call's reply or the
// proxy's error handler runs exactly once, on the connection's queue.
class DriverInstallerProxy final : public DriverInstallerProtocol {
public:
    explicit DriverInstallerProxy(std::shared_ptr<platform::XPCRemoteObjectProxy> proxy);
    void installDriver(const std::string& fromPath, std::int64_t expectedRevision, InstallReply reply) override;
    void helperVersion(VersionReply reply) override;

private:
    std::shared_ptr<platform::XPCRemoteObjectProxy> proxy_;
};

// What an install reply means for the application. The helper replies ok
// with a message when the driver is in place but the audio server could not
// be restarted: the new driver is then not yet loaded and the user must not be
// told it is active.
enum class InstallReplyOutcome { installed, installedNotYetActive, failed };
InstallReplyOutcome interpretInstallReply(bool ok, const std::optional<std::string>& installedRevision,
    const std::optional<std::string>& message, std::int64_t expectedRevision);

} // namespace hushcaster
