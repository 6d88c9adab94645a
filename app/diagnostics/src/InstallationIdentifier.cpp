/*
 * Derives one hexadecimal identifier for this installation from a fixed prefix, the bundle
 * identifier and the platform UUID. machineID runs computeMachineID, which in turn gets the UUID
 * through cachedPlatformUUID. Each of the two results has its own once flag, so threads racing on
 * the first call share one computation and later calls return the stored value.
 */
#include "hushcaster/diagnostics/InstallationIdentifier.h"

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Crypto.h"

namespace hushcaster {

InstallationIdentifier::InstallationIdentifier(std::optional<std::string> bundleIdentifier,
    const platform::PlatformUUIDSource& uuidSource, const platform::ProcessInfo& processInfo)
    : bundleIdentifier_(std::move(bundleIdentifier))
    , uuidSource_(uuidSource)
    , processInfo_(processInfo)
{
}

const InstallationIdentifier& InstallationIdentifier::shared()
{
    static const platform::MachinePlatformUUID uuidSource;
    static const platform::SystemProcessInfo processInfo;
    // Built after its two sources, so it is destroyed before them.
    static const InstallationIdentifier instance(platform::Bundle::main().bundleIdentifier(), uuidSource, processInfo);
    return instance;
}

const std::optional<std::string>& InstallationIdentifier::cachedPlatformUUID() const
{
    std::call_once(uuidOnce_, [this] { cachedPlatformUUID_ = uuidSource_.platformUUID(); });
    return cachedPlatformUUID_;
}

const std::string& InstallationIdentifier::machineID() const
{
    std::call_once(idOnce_, [this] { machineID_ = computeMachineID(); });
    return machineID_;
}

std::string InstallationIdentifier::computeMachineID() const
{
    const std::string uuid = cachedPlatformUUID().value_or(processInfo_.globallyUniqueString());
    const std::string bundle = bundleIdentifier_.value_or("zip.Vellik.Hushcaster");
    // Hashes, for example, "hushcaster/v1/zip.Vellik.Hushcaster/" plus the UUID. Changing any part
    // changes the identifier of existing installations.
    const auto digest = platform::sha256("hushcaster/v1/" + bundle + "/" + uuid);
    return hexString(digest);
}

std::string hexString(std::span<const std::uint8_t> digest)
{
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(digest.size() * 2);
    for (std::uint8_t b : digest) {
        // High nibble first: 0x3F becomes "3f".
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0F];
    }
    return out;
}

} // namespace hushcaster
