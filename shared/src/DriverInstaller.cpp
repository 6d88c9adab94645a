/*
 * Builds the code-signing requirement for the helper by placing two shared constants into its
 * quoted fields.
 */
#include "hushcaster/shared/DriverInstaller.h"

namespace hushcaster::DriverInstaller {

std::string helperRequirement()
{
    return "identifier \"" + std::string(machServiceName) + "\" and anchor apple generic and certificate leaf[subject.OU] = \""
        + std::string(teamID) + "\"";
}

} // namespace hushcaster::DriverInstaller
