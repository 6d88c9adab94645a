/*
 * Finds the driver bundle the application carries, reads revision numbers from bundles and decides
 * whether an update is due. shippedDriverPath locates the bundle, driverRevision reads one
 * bundle's number, and driverUpdateNeed compares the shipped number with the installed one.
 * passesDriverCodeCheck is a separate test of a bundle's signature. The functions share no state
 * and report failure as 0, false or nothing.
 */
#include "hushcaster/shared/DriverBundle.h"

#include "hushcaster/shared/DriverInstaller.h"

#include <plist/plist.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <memory>
#include <sstream>

namespace hushcaster {
namespace {

// Also keeps the size within the 32-bit length that plist_from_memory takes.
constexpr std::size_t kMaxInfoPlist = 1u << 20; // an Info.plist is a few kB

// An optional sign, then one or more ASCII digits and nothing else, within
// the 64-bit signed range.
std::int64_t revisionFromText(std::string_view text)
{
    const std::size_t signLength = !text.empty() && (text[0] == '+' || text[0] == '-') ? 1 : 0;
    // Covers empty text (0 == 0) and a lone sign (1 == 1), so text[0] exists below.
    if (text.size() == signLength)
        return 0;
    // Checked before the '+' is dropped: "+-5" would otherwise reach from_chars as "-5" and be
    // accepted.
    for (char c : text.substr(signLength))
        if (c < '0' || c > '9')
            return 0;
    // from_chars takes a '-' but not a '+'.
    const std::string_view number = text[0] == '+' ? text.substr(1) : text;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
    // Well-formed digits can still be too large: 9223372036854775808 is one past the maximum and
    // reads as 0.
    if (error != std::errc() || end != number.data() + number.size())
        return 0;
    return value;
}

} // namespace

std::int64_t driverRevision(const std::filesystem::path& bundlePath)
{
    // Opened before it is looked at, and never waited on: a FIFO or device
    // put in place of the file reads as no revision instead of blocking.
    constexpr int kOpen = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // Each step opens relative to the directory just opened, so a path swapped in between cannot
    // mix two bundles. The bundle itself may be a symbolic link; Contents and Info.plist may not.
    const int bundle = ::open(bundlePath.c_str(), kOpen | O_DIRECTORY);
    if (bundle < 0)
        return 0;
    const int contents = ::openat(bundle, "Contents", kOpen | O_DIRECTORY | O_NOFOLLOW);
    ::close(bundle);
    if (contents < 0)
        return 0;
    const int fd = ::openat(contents, "Info.plist", kOpen | O_NOFOLLOW);
    ::close(contents);
    if (fd < 0)
        return 0;
    struct stat st {};
    std::string data;
    // Asks the open descriptor, not the path, so the answer is about the file that gets read.
    // Anything refused here leaves data empty and ends as 0.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0
        && static_cast<std::uint64_t>(st.st_size) <= kMaxInfoPlist) {
        data.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // read may return fewer bytes than asked for, so it repeats until the buffer is full, the
        // file ends or an error other than an interruption occurs.
        while (got < data.size()) {
            const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<std::size_t>(n);
        }
        // Drops the unread zero bytes if the file turned out shorter than its reported size.
        data.resize(got);
    }
    ::close(fd);
    if (data.empty())
        return 0;
    plist_t root = nullptr;
    plist_from_memory(data.data(), static_cast<std::uint32_t>(data.size()), &root);
    // Frees the whole tree on every return below. The item looked up later belongs to root and
    // must not be freed by itself.
    std::unique_ptr<void, decltype(&plist_free)> guard(root, plist_free);
    if (!root || plist_get_node_type(root) != PLIST_DICT)
        return 0;
    plist_t value = plist_dict_get_item(root, "HushcasterDriverRevision");
    if (!value)
        return 0;
    switch (plist_get_node_type(value)) {
    case PLIST_UINT: {
        std::uint64_t raw = 0;
        plist_get_uint_val(value, &raw);
        // Integers are kept as 64 bits; negative ones as their two's complement.
        return static_cast<std::int64_t>(raw);
    }
    case PLIST_STRING: {
        char* text = nullptr;
        plist_get_string_val(value, &text);
        const std::int64_t revision = text ? revisionFromText(text) : 0;
        // The library hands out an allocated copy, released only after the number has been parsed
        // from it.
        std::free(text);
        return revision;
    }
    default:
        return 0;
    }
}

bool passesDriverCodeCheck(const std::filesystem::path& bundlePath, const platform::CodeVerifier& verifier)
{
    // A step that cannot be completed counts as a failed check, the same as a signature that does
    // not match.
    platform::SecStaticCodeRef code;
    if (platform::SecStaticCodeCreateWithPath(bundlePath, platform::kSecCSDefaultFlags, code) != 0 || !code)
        return false;
    platform::SecRequirementRef requirement;
    if (platform::SecRequirementCreateWithString(DriverInstaller::driverRequirement, platform::kSecCSDefaultFlags,
            requirement)
            != 0
        || !requirement)
        return false;
    return platform::SecStaticCodeCheckValidity(verifier, code, platform::kSecCSEnforceRevocationChecks, requirement)
        == 0;
}

std::optional<std::string> shippedDriverPath(const platform::Bundle& mainBundle)
{
    if (auto path = mainBundle.path("HushcasterMicrophone", "driver"))
        return path;
    const auto& resources = mainBundle.resourcePath();
    if (!resources)
        return std::nullopt;
    const std::filesystem::path candidate = *resources / "HushcasterMicrophone.driver";
    std::error_code ec;
    // The error_code form does not throw; a path that cannot be examined counts as absent.
    if (!std::filesystem::exists(candidate, ec))
        return std::nullopt;
    return candidate.string();
}

DriverUpdateNeed driverUpdateNeed(bool shippedFound, std::int64_t shipped, std::int64_t installed)
{
    if (!shippedFound)
        return DriverUpdateNeed::noShippedDriver;
    // Has to precede the comparison: with S = 0 and I = 0 it would otherwise report current. With
    // S = 5, I = 5 is current and I = 0 needs the update.
    if (shipped < 1)
        return DriverUpdateNeed::shippedUnusable;
    return installed >= shipped ? DriverUpdateNeed::current : DriverUpdateNeed::updateNeeded;
}

} // namespace hushcaster
