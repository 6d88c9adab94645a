/*
 * Helpers for the monitors' services: a log adapter, a check that aborts the process when the
 * system log sink is null, and the bundle identifier with a fixed fallback.
 */
#include "hushcaster/monitors/MonitorServices.h"

#include "platform/foundation/Bundle.h"

#include <cstdio>
#include <cstdlib>

namespace hushcaster {

DiagLog diagLogTo(DiagLogger& logger)
{
    // The logger is captured by reference, so it must outlive the returned function.
    return [&logger](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
        logger.log(level, category, message, critical);
    };
}

std::shared_ptr<platform::LogSink> requiredOsLog(std::shared_ptr<platform::LogSink> osLog, const char* who)
{
    if (!osLog) {
        std::fprintf(stderr, "hushcaster: precondition failed: %s needs services.osLog\n", who);
        std::abort();
    }
    return osLog;
}

std::string selfBundleIdentifier()
{
    return platform::Bundle::main().bundleIdentifier().value_or("zip.Vellik.Hushcaster");
}

} // namespace hushcaster
