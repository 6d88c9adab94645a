/*
 * Installs the audio driver for a client and answers it through a reply callback. A request passes
 * from installDriver to install, which checks the source, its revision, the downgrade rule and the
 * minimum interval, and then to installLocked, which stages a copy, validates it, swaps it in and
 * validates it again. A failure after the old driver was moved aside leads to an attempt to put it
 * back. The install lock and the time of the last install live in the environment, so services
 * that share one environment are held to the same limits.
 */
#include "hushcaster/helper/DriverInstallerService.h"

#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"

#include <sys/stat.h>

namespace hushcaster {
namespace {

namespace fs = std::filesystem;

// The size test comes first because a shorter text would make the subtraction wrap around and
// compare throw.
bool endsWith(const std::string& text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Joining an absolute path would discard root, so the leading slash is dropped first: root /tmp/r
// and /Library/X give /tmp/r/Library/X.
fs::path underRoot(const fs::path& root, std::string_view absolute)
{
    return root / fs::path(absolute).relative_path();
}

} // namespace

fs::path InstallLocation::halPluginsDir() const
{
    return underRoot(root, DriverInstaller::halPluginsDir);
}

fs::path InstallLocation::installedDriverPath() const
{
    return underRoot(root, DriverInstaller::installedDriverPath);
}

DriverInstallerService::DriverInstallerService(std::shared_ptr<const InstallerEnvironment> environment)
    : env_(std::move(environment))
{
}

void DriverInstallerService::helperVersion(VersionReply reply)
{
    auto it = env_->info.find("CFBundleVersion");
    // A missing key and a value that is not a string both end as a null pointer here, and the
    // reply is then "0".
    const std::string* version = it == env_->info.end() ? nullptr : std::get_if<std::string>(&it->second);
    reply(version ? *version : "0");
}

std::int64_t DriverInstallerService::driverRevision(const fs::path& path) const
{
    // The qualified name reaches the free function; unqualified, this method would call itself.
    return hushcaster::driverRevision(path);
}

bool DriverInstallerService::passesCodeCheck(const fs::path& path) const
{
    // Without a verifier no path passes, so an install is refused rather than left unchecked.
    return env_->verifier && passesDriverCodeCheck(path, *env_->verifier);
}

void DriverInstallerService::setOwnership(const fs::path& path, uid_t owner, gid_t group) const
{
    env_->files->walk(path, [&](WalkedItem& item) {
        item.setOwnerAndGroup(owner, group);
        return true;
    });
}

bool DriverInstallerService::runKillallCoreaudiod() const
{
    // False also when no restarter is set. installLocked turns that into a message only, since the
    // driver is in place by then.
    return env_->restarter && env_->restarter->restart();
}

// Returns the first item that is neither folder nor file, can be written by group or others, or
// belongs to someone other than root or the configured owner. Empty means that none was found,
// which is why the root, whose relative path is empty, is reported as a dot. Mode 0775 is refused
// for its group write bit, 0755 passes. A walk that fails throws, and install treats that as
// unsafe too.
std::string DriverInstallerService::unsafeItem(const fs::path& bundle) const
{
    std::string found;
    env_->files->walk(bundle, [&](WalkedItem& item) {
        const ItemStatus& s = item.status();
        if ((s.kind != ItemStatus::Kind::directory && s.kind != ItemStatus::Kind::file)
            || (s.mode & (S_IWGRP | S_IWOTH)) != 0 || (s.owner != 0 && s.owner != env_->location.owner)) {
            found = item.relative().empty() ? "." : item.relative().string();
            return false;
        }
        return true;
    });
    return found;
}

void DriverInstallerService::normalisePermissions(const fs::path& path) const
{
    env_->files->walk(path, [&](WalkedItem& item) {
        // The root stays private until the swap has put it in place.
        if (item.depth() == 0)
            return true;
        const ItemStatus& s = item.status();
        // The copy left plain files at 0600 and executables at 0700, so these become 0644 and
        // 0755, while folders become 0755 to let others enter them.
        const bool searchable = s.kind == ItemStatus::Kind::directory || (s.mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
        item.setPermissions(searchable ? 0755 : 0644);
        return true;
    });
}

// Counterpart of normalisePermissions for the one item it skips. Returning false ends the walk
// after the root, so nothing below it is touched.
void DriverInstallerService::openInstalledRoot(const fs::path& path) const
{
    env_->files->walk(path, [](WalkedItem& item) {
        item.setPermissions(0755);
        return false;
    });
}

// Checks ownership, kinds and modes only; callers pair it with passesCodeCheck for the content. It
// is stricter than unsafeItem: owner and group must be exactly the configured ones, set-id and
// sticky bits are refused, and the root must be a folder. A missing path makes the walk throw and
// so counts as not sound.
bool DriverInstallerService::isSealedInPlace(const fs::path& path) const
{
    bool sound = true;
    try {
        env_->files->walk(path, [&](WalkedItem& item) {
            const ItemStatus& s = item.status();
            sound = (s.kind == ItemStatus::Kind::directory || (item.depth() > 0 && s.kind == ItemStatus::Kind::file))
                && s.owner == env_->location.owner && s.group == env_->location.group
                && (s.mode & (S_IWGRP | S_IWOTH | S_ISUID | S_ISGID | S_ISVTX)) == 0;
            return sound;
        });
    } catch (const FileOperationError&) {
        return false;
    }
    return sound;
}

// Judges the bytes already in memory, not a path, so what is approved here is exactly what
// copyItem later compares against and writes out. A requirement that does not compile gives false.
bool DriverInstallerService::sealIsTheDriver(const SealedContents& seal) const
{
    platform::SecRequirementRef requirement;
    if (!env_->verifier
        || platform::SecRequirementCreateWithString(DriverInstaller::driverRequirement, platform::kSecCSDefaultFlags,
               requirement)
            != 0)
        return false;
    return static_cast<bool>(env_->verifier->checkSeal(
        seal.manifestBytes, seal.signatureBytes, platform::kSecCSEnforceRevocationChecks, requirement.get()));
}

void DriverInstallerService::installDriver(const std::string& fromPath, std::int64_t expectedRevision,
    InstallReply reply)
{
    Outcome outcome;
    try {
        outcome = install(fromPath, expectedRevision);
    } catch (const std::exception& e) {
        // Nothing leaves the service but its reply.
        outcome = {false, std::nullopt, std::string("install failed: ") + e.what()};
    }
    // Called outside the try block, so an exception from the reply itself cannot lead to a second
    // reply.
    reply(outcome.ok, std::move(outcome.revision), std::move(outcome.message));
}

// The source checks run before the lock is taken; whatever depends on the installed driver or on
// the last install runs under it. The numbered steps continue in installLocked.
DriverInstallerService::Outcome DriverInstallerService::install(const fs::path& source, std::int64_t expected)
{
    const std::string& sourceText = source.native();
    // 1. A real .driver folder: not a link to one, which would install a link
    // into storage its owner can still change. A name with a NUL in it would
    // name another item to the system than the one checked here.
    bool isDirectory = false;
    // The order matters: fileExists fills isDirectory before it is read. Since it follows links,
    // linkStatus is asked as well and must itself report a folder.
    if (sourceText.find('\0') != std::string::npos || !endsWith(sourceText, ".driver")
        || !env_->files->fileExists(source, &isDirectory) || !isDirectory
        || env_->files->linkStatus(source).kind != FileOperations::ItemStatus::Kind::directory)
        return {false, std::nullopt, "source is not a .driver bundle: " + sourceText};
    // Only what root put in the installed application's resources: whatever a
    // client asks, it cannot have the helper install what its own user made.
    const fs::path& resources = env_->location.driverSourceFolder;
    // Only a direct child of the resources folder qualifies: with /a/R configured, /a/R/x.driver
    // passes and /a/R/sub/x.driver does not. An empty setting refuses every source.
    if (resources.empty() || source.parent_path() != resources
        || !env_->files->ownedAlongTheWay(source, env_->location.owner))
        return {false, std::nullopt, sourceOutsideResources + sourceText};
    // 2.
    if (!passesCodeCheck(source))
        return {false, std::nullopt, "driver signature validation failed"};
    if (env_->checkpoint)
        env_->checkpoint("signature-checked");
    // 3.
    const std::int64_t revision = driverRevision(source);
    // An expected revision below 1 is refused even when the source reports the same number.
    if (expected < 1 || revision != expected)
        return {false, std::nullopt,
            "driver revision mismatch: expected " + std::to_string(expected) + ", source has " + std::to_string(revision)};
    // A sealed link would still point outside the installed bundle, and what
    // others may write could change after the checks.
    try {
        if (const std::string item = unsafeItem(source); !item.empty())
            return {false, std::nullopt, "source bundle has an unsafe item: " + item};
    } catch (const FileOperationError& e) {
        return {false, std::nullopt, std::string("source bundle has an unsafe item: ") + e.what()};
    }

    // Two installs at once would compete for the installed path and each
    // other's backups.
    std::lock_guard lock(*env_->installLock);
    // Read under the lock, so another install cannot change it before the comparison. With 7
    // installed, a request for 6 is refused, one for 8 goes on, and one for 7 goes on only if the
    // installed copy fails alreadyInstalled, which makes it a repair.
    const std::int64_t installed = driverRevision(env_->location.installedDriverPath());
    if (installed > expected)
        return {false, std::nullopt,
            "driver downgrade refused: installed revision " + std::to_string(installed) + " is newer than "
                + std::to_string(expected)};
    // Nothing to do, and nobody's audio server to end for it.
    if (installed == expected && alreadyInstalled(expected))
        return {true, std::to_string(expected),
            "driver revision " + std::to_string(expected) + " is already installed; nothing was changed"};
    // Each install may end every user's audio server: a client asking again
    // and again must not keep them down.
    const auto now = env_->now();
    auto& last = *env_->lastInstallEnded;
    // The first install has no earlier end and does not wait. An elapsed time equal to the
    // interval is enough, and the seconds in the message are rounded up, so a count of 1500 is
    // shown as 2.
    if (last && now - *last < env_->minimumInstallInterval)
        return {false, std::nullopt,
            "install refused: the previous install ended less than "
                + std::to_string((env_->minimumInstallInterval.count() + 999) / 1000)
                + " s ago; try again later"};
    Outcome outcome = installLocked(source, expected);
    // Set for a failed outcome as well, so retries after a failure also wait.
    last = env_->now();
    return outcome;
}

// The link test comes first, so a link to a sound driver does not count as installed.
bool DriverInstallerService::alreadyInstalled(std::int64_t revision) const
{
    const fs::path installed = env_->location.installedDriverPath();
    return env_->files->linkStatus(installed).kind == FileOperations::ItemStatus::Kind::directory
        && passesCodeCheck(installed) && driverRevision(installed) == revision && isSealedInPlace(installed);
}

// The caller must hold installLock. Until the swap, work happens only in the staging folder, which
// lies beside the installed path so that a rename can put it in place.
DriverInstallerService::Outcome DriverInstallerService::installLocked(const fs::path& source, std::int64_t expected)
{
    FileOperations& files = *env_->files;
    const fs::path installedPath = env_->location.installedDriverPath();
    const fs::path halDir = env_->location.halPluginsDir();
    // 4.
    const std::string uuid = env_->makeUUID();
    const fs::path staging = installedPath.string() + ".incoming-" + uuid;
    const std::string backupName = ".HushcasterMicrophone.driver.backup-" + uuid;
    // replaceItem puts the backup beside the installed driver, so halDir must be that driver's
    // parent folder for this path to find it.
    const fs::path backup = halDir / backupName;
    bool retainBackup = false;

    // Errors are swallowed because the outcome is already decided. Removing a staging folder that
    // was moved away, or a backup never made, is no error.
    auto cleanUp = [&] {
        try {
            files.removeItem(staging);
        } catch (const FileOperationError&) {
        }
        if (!retainBackup) {
            try {
                files.removeItem(backup);
            } catch (const FileOperationError&) {
            }
        }
    };
    // Applied to the staged copy and again at the final path, so both must meet the same
    // conditions.
    auto validInstall = [&](const fs::path& path) {
        return passesCodeCheck(path) && driverRevision(path) == expected && isSealedInPlace(path);
    };

    Outcome outcome;
    try {
        // 5.
        files.createDirectory(halDir);
        if (files.fileExists(staging, nullptr)) {
            try {
                files.removeItem(staging);
            } catch (const FileOperationError&) {
            }
        }
        // The copy takes only what the source's signature vouches for, read
        // once: the checks above looked at paths its owner can still change.
        const SealedContents seal = files.readSeal(source);
        if (!sealIsTheDriver(seal))
            throw FileOperationError(candidateValidationFailed);
        files.copyItem(source, staging, seal, CopyLimits{});
        if (env_->checkpoint)
            env_->checkpoint("staged");
        // 6. Ownership and modes are final before the copy is validated; the
        // staging folder itself stays private until it is in place.
        setOwnership(staging, env_->location.owner, env_->location.group);
        normalisePermissions(staging);
        // 7.
        if (!validInstall(staging))
            throw FileOperationError(candidateValidationFailed);
        // 8.
        if (files.fileExists(installedPath, nullptr) || files.linkStatus(installedPath).kind
                != FileOperations::ItemStatus::Kind::missing)
            files.replaceItem(installedPath, staging, backupName);
        else
            files.moveItem(staging, installedPath);
        openInstalledRoot(installedPath);
    } catch (const FileOperationError& e) {
        // 11.
        std::string suffix;
        // A backup exists only if the old driver was moved aside; without one there is nothing to
        // restore. If the installed path still passes the code check, it is left alone.
        if (files.linkStatus(backup).kind != FileOperations::ItemStatus::Kind::missing && !passesCodeCheck(installedPath)) {
            try {
                // moveItem refuses an existing target, so whatever is at the installed path has to
                // go before the backup can return.
                files.removeItem(installedPath);
            } catch (const FileOperationError&) {
            }
            try {
                files.moveItem(backup, installedPath);
                suffix = "; previous driver restored";
            } catch (const FileOperationError&) {
                // Keeps cleanUp from deleting the previous driver's remaining copy.
                retainBackup = true;
                suffix = "; rollback failed, backup retained at " + backup.string();
            }
        }
        cleanUp();
        return {false, std::nullopt, std::string("install copy failed: ") + e.what() + suffix};
    }

    // 9.
    if (validInstall(installedPath)) {
        // The server is signalled only after validation at the final path, so a driver that fails
        // it interrupts nobody's audio.
        const bool restarted = runKillallCoreaudiod();
        outcome = {true, std::to_string(driverRevision(installedPath)),
            restarted ? std::nullopt : std::optional<std::string>("installed but coreaudiod restart returned non-zero")};
        cleanUp();
        return outcome;
    }
    // 10.
    std::string detail;
    try {
        files.removeItem(installedPath);
    } catch (const FileOperationError&) {
    }
    // No backup here means that this was a first install, and removing the new driver is the whole
    // rollback.
    if (files.linkStatus(backup).kind != FileOperations::ItemStatus::Kind::missing) {
        try {
            files.moveItem(backup, installedPath);
            detail = "previous driver restored";
        } catch (const FileOperationError& e) {
            retainBackup = true;
            detail = std::string("rollback failed: ") + e.what() + "; backup retained at " + backup.string();
        }
    } else {
        detail = "invalid new driver removed (no previous driver existed)";
    }
    cleanUp();
    return {false, std::nullopt, "installed driver failed post-install validation; " + detail};
}

} // namespace hushcaster
