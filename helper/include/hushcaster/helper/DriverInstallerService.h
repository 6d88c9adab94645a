#pragma once

#include "hushcaster/helper/AudioServerRestarter.h"
#include "hushcaster/helper/FileOperations.h"
#include "hushcaster/shared/DriverInstallerProtocol.h"

#include "platform/foundation/Bundle.h"
#include "platform/security/StaticCode.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace hushcaster {

// Where the helper installs: the installer's paths (DriverInstaller) under a
// root folder, "/" on a real system, and the owner installed items get.
// driverSourceFolder is the one folder a driver is installed from: the
// installed application's resources, fixed when the helper was built (under
// root). What a client names must be a bundle directly in it, and it, the
// bundle and every folder above them must belong to root (or owner) and be
// writable by nobody else: a client of the helper cannot be told apart from
// code loaded into the application, so the helper installs only what root
// already put in place.
struct InstallLocation {
    std::filesystem::path root = "/";
    std::filesystem::path driverSourceFolder;
    uid_t owner = 0;
    gid_t group = 0;

    std::filesystem::path halPluginsDir() const;
    std::filesystem::path installedDriverPath() const;
};

// What every service of one helper process shares.
struct InstallerEnvironment {
    InstallLocation location;
    std::shared_ptr<FileOperations> files;
    std::shared_ptr<const platform::CodeVerifier> verifier;
    std::shared_ptr<AudioServerRestarter> restarter;
    // The helper's own information dictionary (its CFBundleVersion).
    platform::Bundle::InfoDictionary info;
    // One install at a time in the whole process, whichever connection asks.
    std::shared_ptr<std::mutex> installLock = std::make_shared<std::mutex>();
    // Installs that write anything (and may restart the audio server) are
    // this far apart at least, whoever asks; one asked sooner is refused.
    std::chrono::milliseconds minimumInstallInterval{10000};
    std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    // When the last such install ended; guarded by installLock.
    std::shared_ptr<std::optional<std::chrono::steady_clock::time_point>> lastInstallEnded
        = std::make_shared<std::optional<std::chrono::steady_clock::time_point>>();
    // New UUID strings (upper case, canonical).
    std::function<std::string()> makeUUID;
    // Test builds only: called at named points of an install
    // ("signature-checked" once the source passed its code check, "staged"
    // once the copy is made) so
    // that two-process tests can act at that moment. Empty in the helper.
    std::function<void(const char* point)> checkpoint;
};

// The helper's implementation of the installer protocol; one per accepted
// connection. Every request gets exactly one reply; nothing throws out.
// Threads: the connection's queue; an install blocks it until the reply.
class DriverInstallerService final : public DriverInstallerProtocol {
public:
    explicit DriverInstallerService(std::shared_ptr<const InstallerEnvironment> environment);

    void installDriver(const std::string& fromPath, std::int64_t expectedRevision, InstallReply reply) override;
    void helperVersion(VersionReply reply) override;

    std::int64_t driverRevision(const std::filesystem::path& path) const;
    // Owner and group on path and every item below it, never through a link;
    // the first failure throws.
    void setOwnership(const std::filesystem::path& path, uid_t owner, gid_t group) const;
    bool runKillallCoreaudiod() const;

    static constexpr const char* candidateValidationFailed = "copied driver failed signature or revision validation";
    // Refusals of this helper beyond the installer's own table.
    static constexpr const char* sourceOutsideResources = "source is not in the installed application's root-owned resources: ";

private:
    struct Outcome {
        bool ok;
        std::optional<std::string> revision, message;
    };
    Outcome install(const std::filesystem::path& source, std::int64_t expected);
    Outcome installLocked(const std::filesystem::path& source, std::int64_t expected);
    bool passesCodeCheck(const std::filesystem::path& path) const;
    // The first item of the bundle that no installed driver may carry: a link,
    // a special file, or anything others could write. Empty when none.
    std::string unsafeItem(const std::filesystem::path& bundle) const;
    // Items below path get no write for group or others, and no set-id or
    // sticky bits; folders and executables stay searchable. path itself is
    // left as it is (private while staged).
    void normalisePermissions(const std::filesystem::path& path) const;
    // The installed folder becomes readable by all once it is in place.
    void openInstalledRoot(const std::filesystem::path& path) const;
    // The seal a copy is made from is the driver's: signed by the trusted
    // authority for the driver's identity.
    bool sealIsTheDriver(const SealedContents& seal) const;
    // The installed tree: a real folder of folders and files, owned as asked,
    // writable by nobody else.
    bool isSealedInPlace(const std::filesystem::path& path) const;
    // The installed driver is valid and of that revision already.
    bool alreadyInstalled(std::int64_t revision) const;

    std::shared_ptr<const InstallerEnvironment> env_;
};

} // namespace hushcaster
