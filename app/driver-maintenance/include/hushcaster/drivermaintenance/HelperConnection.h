#pragma once

#include "hushcaster/shared/DriverInstallerProtocol.h"

#include "platform/xpc/XPCConnection.h"

#include <functional>
#include <memory>
#include <mutex>

namespace hushcaster {

// One connection of the application to the helper daemon, resumed.
//
// Threads: any. Each request sent through the proxy gets exactly one of its
// reply or the proxy's error handler, on the connection's own queue;
// invalidate() (idempotent, callable from those handlers) fails every request
// still outstanding through the error handler and then drops the handlers.
class HelperConnection {
public:
    virtual ~HelperConnection() = default;
    // Nothing when the connection cannot give a proxy of the helper's interface.
    virtual std::shared_ptr<DriverInstallerProtocol> remoteObjectProxyWithErrorHandler(
        std::function<void(const platform::XPCError&)> errorHandler) = 0;
    virtual void invalidate() = 0;
};

using HelperConnectionFactory = std::function<std::shared_ptr<HelperConnection>()>;

// The privileged XPC connection to the helper's service in the system domain:
// the helper's interface, the helper's code-signing requirement (built anew
// for each connection) and resumed; no invalidation or interruption handler.
std::shared_ptr<HelperConnection> makeHelperConnection(const platform::XPCServiceDomain& systemDomain);

// Invalidates its connection exactly once, whoever asks first.
// Threads: any; the connection is invalidated outside the lock.
class XPCConnectionLifetime final {
public:
    explicit XPCConnectionLifetime(std::shared_ptr<HelperConnection> connection) : connection_(std::move(connection)) {}
    void invalidate()
    {
        std::shared_ptr<HelperConnection> taken;
        {
            std::lock_guard guard(lock_);
            taken = std::move(connection_);
            connection_.reset();
        }
        if (taken)
            taken->invalidate();
    }

private:
    std::mutex lock_;
    std::shared_ptr<HelperConnection> connection_;
};

} // namespace hushcaster
