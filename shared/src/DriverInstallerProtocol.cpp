/*
 * Translates between typed C++ calls and XPC messages for the install and version requests.
 * DriverInstallerProxy packs arguments and sends them under a selector;
 * DriverInstallerExportedObject unpacks them, calls the service and packs its answer, which the
 * proxy unpacks again. interpretInstallReply then turns an install answer into an outcome. Both
 * ends pick values by position, so interface(), handle and the proxy have to change together.
 */
#include "hushcaster/shared/DriverInstallerProtocol.h"

namespace hushcaster {

using platform::XPCType;
using platform::XPCValue;

platform::XPCInterface DriverInstallerProtocol::interface()
{
    return platform::XPCInterface({
        {installSelector, {XPCType::string, XPCType::int64},
            {XPCType::boolean, XPCType::optionalString, XPCType::optionalString}},
        {versionSelector, {}, {XPCType::string}},
    });
}

namespace {

XPCValue optionalText(const std::optional<std::string>& text)
{
    return text ? XPCValue{*text} : XPCValue{};
}

// The reverse of optionalText: a value that holds no string reads as none.
std::optional<std::string> textOf(const XPCValue& value)
{
    if (const auto* text = std::get_if<std::string>(&value))
        return *text;
    return std::nullopt;
}

} // namespace

DriverInstallerExportedObject::DriverInstallerExportedObject(std::shared_ptr<DriverInstallerProtocol> service)
    : service_(std::move(service))
{
}

// The connection has already checked the selector and argument types against
// the interface.
void DriverInstallerExportedObject::handle(const std::string& selector, const std::vector<XPCValue>& arguments,
    Reply reply)
{
    if (selector == DriverInstallerProtocol::installSelector) {
        // The lambda holds its own copy of reply, so the service may answer after handle has
        // returned.
        service_->installDriver(std::get<std::string>(arguments[0]), std::get<std::int64_t>(arguments[1]),
            [reply](bool ok, std::optional<std::string> revision, std::optional<std::string> message) {
                reply({XPCValue{ok}, optionalText(revision), optionalText(message)});
            });
    } else if (selector == DriverInstallerProtocol::versionSelector) {
        service_->helperVersion([reply](std::string version) { reply({XPCValue{std::move(version)}}); });
    }
}

DriverInstallerProxy::DriverInstallerProxy(std::shared_ptr<platform::XPCRemoteObjectProxy> proxy)
    : proxy_(std::move(proxy))
{
}

void DriverInstallerProxy::installDriver(const std::string& fromPath, std::int64_t expectedRevision, InstallReply reply)
{
    // The callback moves into the closure because the answer can arrive after this call has ended.
    proxy_->send(installSelector, {XPCValue{fromPath}, XPCValue{expectedRevision}},
        [reply = std::move(reply)](const std::vector<XPCValue>& values) {
            reply(std::get<bool>(values[0]), textOf(values[1]), textOf(values[2]));
        });
}

void DriverInstallerProxy::helperVersion(VersionReply reply)
{
    proxy_->send(versionSelector, {}, [reply = std::move(reply)](const std::vector<XPCValue>& values) {
        reply(std::get<std::string>(values[0]));
    });
}

InstallReplyOutcome interpretInstallReply(bool ok, const std::optional<std::string>& installedRevision,
    const std::optional<std::string>& message, std::int64_t expectedRevision)
{
    // The revision must match as exact decimal text: for 7, "7" passes and "07" does not. A
    // missing revision equals no string, so it fails too, even when ok is true.
    if (!ok || installedRevision != std::to_string(expectedRevision))
        return InstallReplyOutcome::failed;
    return message ? InstallReplyOutcome::installedNotYetActive : InstallReplyOutcome::installed;
}

} // namespace hushcaster
