#include "hushcaster/monitors/MonitorServices.h"

#include "platform/foundation/Bundle.h"

namespace hushcaster {

DiagLog diagLogTo(DiagLogger& logger)
{
    return [&logger](DiagLogger::Level level, std::string_view category, std::string_view message, bool critical) {
        logger.log(level, category, message, critical);
    };
}

std::string selfBundleIdentifier()
{
    return platform::Bundle::main().bundleIdentifier().value_or("zip.Vellik.Hushcaster");
}

} // namespace hushcaster
