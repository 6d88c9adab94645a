#pragma once

#include "hushcaster/helper/DriverInstallerService.h"

#include "platform/security/TestPKI.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace hushcaster::testing {

namespace fs = std::filesystem;

// Driver bundles for the tests: a plug-in library, a resource and an
// Info.plist with the revision, signed by a test authority.
struct DriverFiles {
    std::string revision = "<integer>7</integer>";
    std::string identifier = "zip.Vellik.HushcasterMicrophone";
    bool sign = true;
    std::string marker = "v7"; // content that tells two builds apart
};
void writeDriver(const fs::path& bundle, const DriverFiles& desc, platform::testing::TestPKI& pki);
std::string driverMarker(const fs::path& bundle);
// Copies the built plug-in bundle to `bundle`, sets the revision it carries
// (the build stamps one) to `revision` and signs it as the driver.
void makeShippedDriver(const fs::path& bundle, std::int64_t revision, platform::testing::TestPKI& pki);
// The same outside a test; throws std::runtime_error when it cannot.
void writeShippedDriver(const fs::path& bundle, std::int64_t revision, platform::testing::TestPKI& pki);

// The real file system with failures and actions injected by operation name
// ("copy", "setOwner", "replace", "replace.second", "move", "remove", ...)
// and by count (1 = the first such call).
class FaultyFileOperations final : public FileOperations {
public:
    void failOn(const std::string& operation, int nth = 1) { failures_[operation] = nth; }
    // Runs action just before the nth call of operation.
    void before(const std::string& operation, std::function<void()> action, int nth = 1)
    {
        actions_[operation] = {nth, std::move(action)};
    }

    bool fileExists(const fs::path& path, bool* isDirectory) override;
    void createDirectory(const fs::path& path) override;
    void removeItem(const fs::path& path) override;
    SealedContents readSeal(const fs::path& bundle) override;
    void copyItem(const fs::path& from, const fs::path& to, const SealedContents& seal, const CopyLimits& limits) override;
    void moveItem(const fs::path& from, const fs::path& to) override;
    void replaceItem(const fs::path& original, const fs::path& replacement, const std::string& backupName) override;
    // Each item's owner and permission changes count as "setOwner" and
    // "setPermissions".
    void walk(const fs::path& root, const WalkVisitor& visit) override;
    ItemStatus linkStatus(const fs::path& path) override;
    bool ownedAlongTheWay(const fs::path& path, uid_t owner) override;

private:
    void enter(const std::string& operation);
    SystemFileOperations real_;
    std::map<std::string, int> counts_;
    std::map<std::string, int> failures_;
    std::map<std::string, std::pair<int, std::function<void()>>> actions_;
    std::mutex mutex_;
};

class RecordingRestarter final : public AudioServerRestarter {
public:
    bool restart() override
    {
        ++calls;
        return succeeds;
    }
    std::atomic<int> calls{0};
    bool succeeds = true;
};

// A temporary root with the installer's folders below it, the folder it
// installs from (source), a trust folder and the environment a service of
// the helper runs in (installs may follow each other at once).
class HelperTree {
public:
    HelperTree();
    ~HelperTree();

    std::shared_ptr<InstallerEnvironment> environment(std::shared_ptr<FileOperations> files);

    struct Reply {
        bool ok = false;
        std::optional<std::string> revision, message;
    };
    Reply install(const std::shared_ptr<const InstallerEnvironment>& env, const fs::path& source, std::int64_t expected);

    // Every item of the HAL folder, by name.
    std::vector<std::string> halItems() const;

    fs::path root, source, trust;
    platform::testing::TestPKI pki;
    std::shared_ptr<RecordingRestarter> restarter = std::make_shared<RecordingRestarter>();
    int uuidCounter = 0;
};

} // namespace hushcaster::testing
