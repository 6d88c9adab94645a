/*
 * Opens a privileged XPC connection to the driver installer's Mach service and wraps it so that
 * callers get a typed DriverInstallerProtocol instead of a raw proxy. The factory sets the
 * interface and the code-signing requirement before it resumes the connection, and only then hands
 * out the wrapper.
 */
#include "hushcaster/drivermaintenance/HelperConnection.h"

#include "hushcaster/shared/DriverInstaller.h"

namespace hushcaster {

namespace {

class XPCHelperConnection final : public HelperConnection {
public:
    explicit XPCHelperConnection(std::shared_ptr<platform::XPCConnection> connection)
        : connection_(std::move(connection))
    {
    }

    std::shared_ptr<DriverInstallerProtocol> remoteObjectProxyWithErrorHandler(
        std::function<void(const platform::XPCError&)> errorHandler) override
    {
        auto proxy = connection_->remoteObjectProxyWithErrorHandler(std::move(errorHandler));
        // A null proxy is passed on as null rather than wrapped, so callers must check the result
        // before calling through it.
        if (!proxy)
            return nullptr;
        return std::make_shared<DriverInstallerProxy>(std::move(proxy));
    }
    void invalidate() override { connection_->invalidate(); }

private:
    std::shared_ptr<platform::XPCConnection> connection_;
};

} // namespace

std::shared_ptr<HelperConnection> makeHelperConnection(const platform::XPCServiceDomain& systemDomain)
{
    auto connection = platform::XPCConnection::toService(systemDomain, std::string(DriverInstaller::machServiceName),
        platform::XPCConnection::privileged);
    connection->setRemoteObjectInterface(DriverInstallerProtocol::interface());
    // Set before resume() so the requirement already applies when messages start to flow.
    connection->setCodeSigningRequirement(DriverInstaller::helperRequirement());
    connection->resume();
    return std::make_shared<XPCHelperConnection>(std::move(connection));
}

} // namespace hushcaster
