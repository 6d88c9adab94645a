#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What the process knows about itself and its system (Foundation's ProcessInfo).
// All members are callable from any thread.
class ProcessInfo {
public:
    virtual ~ProcessInfo() = default;
    // The operating system's version as a person reads it.
    virtual std::string operatingSystemVersionString() const = 0;
    // A new unique text on every call.
    virtual std::string globallyUniqueString() const = 0;
    // The network host name.
    virtual std::string hostName() const = 0;
};

// The computer's name as the user set it (Foundation's Host).
class Host {
public:
    virtual ~Host() = default;
    // The user-facing name, or nothing when the system has none.
    virtual std::optional<std::string> localizedName() const = 0;
};

// Named system values, read like sysctlbyname(3): with oldp null, *oldlenp
// receives the size needed; otherwise the value is copied into oldp (which
// holds *oldlenp bytes) and *oldlenp receives its size. Text values end in a
// NUL byte that the size counts. Returns 0, or -1 with errno set (ENOENT for
// an unknown or unavailable name, ENOMEM for a short buffer).
class SystemControls {
public:
    virtual ~SystemControls() = default;
    virtual int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp) const = 0;
};

// The machine's platform UUID (the IOPlatformUUID of the platform expert).
class PlatformUUIDSource {
public:
    virtual ~PlatformUUIDSource() = default;
    // Canonical upper-case UUID text, or nothing when the machine has none.
    virtual std::optional<std::string> platformUUID() const = 0;
};

// --- This system's implementations ---------------------------------------

// OS version "<PRETTY_NAME of os-release> (Linux <kernel release>)", random
// UUIDs as unique strings, gethostname(2) as host name.
class SystemProcessInfo final : public ProcessInfo {
public:
    explicit SystemProcessInfo(std::filesystem::path osRelease = "/etc/os-release");
    std::string operatingSystemVersionString() const override;
    std::string globallyUniqueString() const override;
    std::string hostName() const override;

private:
    std::filesystem::path osRelease_;
};

// The PRETTY_HOSTNAME of machine-info(5), when set.
class SystemHost final : public Host {
public:
    explicit SystemHost(std::filesystem::path machineInfo = "/etc/machine-info");
    std::optional<std::string> localizedName() const override;

private:
    std::filesystem::path machineInfo_;
};

// The two controls Hushcaster reads: "hw.model" from the DMI product name and
// "machdep.cpu.brand_string" from the first "model name" of /proc/cpuinfo.
// Every other name is unknown.
class LinuxSystemControls final : public SystemControls {
public:
    struct Sources {
        std::filesystem::path dmiProductName = "/sys/class/dmi/id/product_name";
        std::filesystem::path cpuInfo = "/proc/cpuinfo";
    };
    LinuxSystemControls() = default;
    explicit LinuxSystemControls(Sources sources);
    int sysctlbyname(const char* name, void* oldp, std::size_t* oldlenp) const override;

private:
    Sources sources_;
};

// A configured UUID when one is given; otherwise the systemd machine id
// (32 hexadecimal digits) written as a canonical upper-case UUID. The raw id
// must not leave the machine: callers hash it before use.
class MachinePlatformUUID final : public PlatformUUIDSource {
public:
    explicit MachinePlatformUUID(std::optional<std::string> configured = std::nullopt,
        std::filesystem::path machineIdFile = "/etc/machine-id");
    std::optional<std::string> platformUUID() const override;

private:
    std::optional<std::string> configured_;
    std::filesystem::path machineIdFile_;
};

} // namespace platform
