/*
 * Answers questions about the machine and its system from Linux text files and system calls. Small
 * helpers trim lines, read KEY=value files and map two sysctl names to their sources, and the
 * classes turn the results into version text, host names, sysctl-style buffers and a platform
 * UUID. File locations are passed in through the constructors, and the files are read anew on each
 * call, so nothing is cached.
 */
#include "platform/foundation/SystemInfo.h"

#include "platform/foundation/Crypto.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>

namespace platform {
namespace {

std::string trim(std::string s)
{
    auto notSpace = [](unsigned char c) { return !std::isspace(c); };
    s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
    s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
    return s;
}

// The value of KEY=value in an os-release style file, quotes removed.
std::optional<std::string> shellVariable(const std::filesystem::path& file, std::string_view key)
{
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The size test also keeps line[key.size()] in range. Requiring "=" right after the key
        // stops PRETTY_NAME from matching a longer name that starts the same way.
        if (line.size() <= key.size() || line.compare(0, key.size(), key) != 0 || line[key.size()] != '=')
            continue;
        std::string value = trim(line.substr(key.size() + 1));
        // Quotes go only when both ends carry the same one; the length test keeps a lone quote
        // from counting as both.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        return value;
    }
    return std::nullopt;
}

std::optional<std::string> controlValue(const LinuxSystemControls::Sources& sources, std::string_view name)
{
    if (name == "hw.model") {
        std::ifstream in(sources.dmiProductName);
        std::string line;
        if (!std::getline(in, line))
            return std::nullopt;
        return trim(line);
    }
    if (name == "machdep.cpu.brand_string") {
        std::ifstream in(sources.cpuInfo);
        std::string line;
        while (std::getline(in, line)) {
            auto colon = line.find(':');
            if (colon != std::string::npos && trim(line.substr(0, colon)) == "model name")
                return trim(line.substr(colon + 1));
        }
    }
    // Reached for a name not handled above, and when no line is labelled "model name".
    return std::nullopt;
}

} // namespace

SystemProcessInfo::SystemProcessInfo(std::filesystem::path osRelease)
    : osRelease_(std::move(osRelease))
{
}

std::string SystemProcessInfo::operatingSystemVersionString() const
{
    std::string name = shellVariable(osRelease_, "PRETTY_NAME").value_or("Linux");
    utsname uts{};
    if (uname(&uts) == 0)
        name += std::string(" (") + uts.sysname + " " + uts.release + ")";
    return name;
}

std::string SystemProcessInfo::globallyUniqueString() const
{
    return randomUUIDString();
}

std::string SystemProcessInfo::hostName() const
{
    // The buffer starts zeroed and gethostname is told one byte less, so the text stays terminated
    // even if the name is cut short.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0)
        return "localhost";
    return name;
}

SystemHost::SystemHost(std::filesystem::path machineInfo)
    : machineInfo_(std::move(machineInfo))
{
}

std::optional<std::string> SystemHost::localizedName() const
{
    auto name = shellVariable(machineInfo_, "PRETTY_HOSTNAME");
    if (!name || name->empty())
        return std::nullopt;
    return name;
}

LinuxSystemControls::LinuxSystemControls(Sources sources)
    : sources_(std::move(sources))
{
}

// Follows the sysctl calling pattern: with a null oldp only the needed size is stored, and a
// second call copies the value. The size includes the terminating zero, so "abc" needs 4 bytes. A
// buffer that is too small fails with ENOMEM and leaves *oldlenp unchanged.
int LinuxSystemControls::sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp) const
{
    if (!name || !oldlenp) {
        errno = EINVAL;
        return -1;
    }
    auto value = controlValue(sources_, name);
    if (!value || value->empty()) {
        errno = ENOENT;
        return -1;
    }
    const std::size_t size = value->size() + 1;
    if (oldp) {
        if (*oldlenp < size) {
            errno = ENOMEM;
            return -1;
        }
        std::memcpy(oldp, value->c_str(), size);
    }
    *oldlenp = size;
    return 0;
}

MachinePlatformUUID::MachinePlatformUUID(std::optional<std::string> configured, std::filesystem::path machineIdFile)
    : configured_(std::move(configured))
    , machineIdFile_(std::move(machineIdFile))
{
}

std::optional<std::string> MachinePlatformUUID::platformUUID() const
{
    // A configured value is returned as given, without the format check that the file's content
    // must pass.
    if (configured_ && !configured_->empty())
        return configured_;
    std::ifstream in(machineIdFile_);
    std::string id;
    if (!std::getline(in, id))
        return std::nullopt;
    id = trim(id);
    if (id.size() != 32 || !std::all_of(id.begin(), id.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return std::nullopt;
    for (char& c : id)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Splits the 32 digits into the UUID groups of 8, 4, 4, 4 and 12.
    return id.substr(0, 8) + "-" + id.substr(8, 4) + "-" + id.substr(12, 4) + "-" + id.substr(16, 4) + "-"
        + id.substr(20);
}

} // namespace platform
