/*
 * Runs driver installs against a system tree under the fixture's root and checks the reply, the
 * marker of the installed bundle, what is left in the HAL folder and how often the audio server
 * restarter was called. Faults enter through the FileOperations interface: FaultyFileOperations
 * fails a named step or runs a hook before it, and small classes local to a test forward to the
 * real operations and interfere at one point. A typical test writes a signed source driver, calls
 * tree_.install with an environment and the expected revision, then compares reply and disk.
 * Table-driven tests reset the folders they use before each case, so cases do not build on each
 * other.
 */
#include "HelperFixture.h"

#include "hushcaster/shared/DriverBundle.h"

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

namespace hushcaster::testing {
namespace {

using namespace std::chrono_literals;

// Googletest constructs a new fixture for each TEST_F, so tree_ and files_ do not carry over
// between tests. Within a table-driven test they do, and the loop there has to reset whatever a
// case changed.
class DriverInstallerServiceTest : public ::testing::Test {
public:
    // The members are public because the case lambdas reach them through a
    // DriverInstallerServiceTest&. TEST_F bodies belong to a derived class, which may not use
    // protected members through a reference to the base.
    fs::path hal() const { return tree_.root / "Library/Audio/Plug-Ins/HAL"; }
    fs::path installed() const { return hal() / "HushcasterMicrophone.driver"; }
    fs::path sourceDriver(const std::string& name = "HushcasterMicrophone.driver") const { return tree_.source / name; }

    // A previous driver, revision 5, in place.
    void installPrevious()
    {
        // Revision 5 is below the source driver's usual 7, so an update over it is allowed, and
        // the marker "v5" lets a test see which of the two bundles is in place.
        writeDriver(installed(), {.revision = "<integer>5</integer>", .marker = "v5"}, tree_.pki);
    }

    HelperTree tree_;
    // Shared with the environment of each request. A test may put a new object here to drop faults
    // set earlier, but must then build a new environment from it.
    std::shared_ptr<FaultyFileOperations> files_ = std::make_shared<FaultyFileOperations>();
};

TEST_F(DriverInstallerServiceTest, FirstInstallMovesTheCopyIntoPlace)
{
    // Without overrides writeDriver makes a signed bundle of revision 7 with the marker "v7"; the
    // expectations in these tests rely on both.
    writeDriver(sourceDriver(), {}, tree_.pki);
    // An earlier, interrupted request left its staging copy: not ours to remove.
    fs::create_directories(installed().string() + ".incoming-OTHER");
    const auto reply = tree_.install(tree_.environment(files_), sourceDriver(), 7);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.revision, "7");
    EXPECT_EQ(reply.message, std::nullopt);
    EXPECT_EQ(driverMarker(installed()), "v7");
    EXPECT_EQ(tree_.restarter->calls, 1);
    // Comparing the whole list also shows that this request's own staging copy is gone: only the
    // foreign one may remain beside the driver.
    EXPECT_EQ(tree_.halItems(),
        (std::vector<std::string>{"HushcasterMicrophone.driver", "HushcasterMicrophone.driver.incoming-OTHER"}));
}

TEST_F(DriverInstallerServiceTest, UpdateKeepsNoBackupOnSuccess)
{
    installPrevious();
    writeDriver(sourceDriver(), {}, tree_.pki);
    const auto reply = tree_.install(tree_.environment(files_), sourceDriver(), 7);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.revision, "7");
    EXPECT_EQ(driverMarker(installed()), "v7");
    // During an update the old bundle sits under a hidden backup name in this same folder. A
    // single entry shows that both the backup and the staging copy were cleaned up.
    EXPECT_EQ(tree_.halItems(), std::vector<std::string>{"HushcasterMicrophone.driver"});
}

// A failed restart does not undo the install: ok and the revision are set as on success, and only
// the message tells of the failure. interpretInstallReply must turn that combination into
// installedNotYetActive instead of an error.
TEST_F(DriverInstallerServiceTest, FailedRestartIsReportedWithTheInstall)
{
    writeDriver(sourceDriver(), {}, tree_.pki);
    tree_.restarter->succeeds = false;
    const auto reply = tree_.install(tree_.environment(files_), sourceDriver(), 7);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.revision, "7");
    EXPECT_EQ(reply.message, "installed but coreaudiod restart returned non-zero");
    EXPECT_EQ(interpretInstallReply(reply.ok, reply.revision, reply.message, 7),
        InstallReplyOutcome::installedNotYetActive);
}

// Refusals before anything is written: the installed driver and the HAL
// folder stay exactly as they were, and the audio server is left alone.
TEST_F(DriverInstallerServiceTest, PreChecksTouchNothing)
{
    // prepare builds the source and returns the path to send, which need not be the place it wrote
    // to. expected is the revision the client claims, so a case can make it disagree with the
    // bundle.
    struct Case {
        const char* name;
        std::function<fs::path(DriverInstallerServiceTest&)> prepare;
        std::int64_t expected;
        std::string message; // a trailing '*' matches any rest
    };
    const Case cases[] = {
        {"missing", [](auto& t) { return t.sourceDriver(); }, 7, "source is not a .driver bundle: *"},
        {"trailing slash",
            [](auto& t) {
                // The bundle itself is valid, so only the slash at the end of the path can cause
                // the refusal.
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                return fs::path(t.sourceDriver().string() + "/");
            },
            7, "source is not a .driver bundle: *"},
        {"other suffix",
            [](auto& t) {
                writeDriver(t.sourceDriver("HushcasterMicrophone.bundle"), {}, t.tree_.pki);
                return t.sourceDriver("HushcasterMicrophone.bundle");
            },
            7, "source is not a .driver bundle: *"},
        {"a file",
            [](auto& t) {
                // The name has the right suffix but is a regular file: the suffix alone does not
                // make a bundle.
                std::ofstream(t.sourceDriver()) << "x";
                return t.sourceDriver();
            },
            7, "source is not a .driver bundle: *"},
        {"a NUL in the path",
            [](auto& t) {
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                // C calls stop at the NUL and would see the valid bundle, while a suffix test on
                // the whole string sees the last ".driver". Both views look acceptable, so the
                // path has to be refused for the NUL. The next case gives its length as 12 (4 + 1
                // + 7), since a plain literal would be cut at the NUL.
                return fs::path(t.sourceDriver().string() + std::string(1, '\0') + ".driver");
            },
            7, "source is not a .driver bundle: *"},
        {"a folder with a NUL and .driver after it", [](auto&) { return fs::path(std::string("/etc\0.driver", 12)); },
            7, "source is not a .driver bundle: *"},
        {"outside the resources",
            [](auto& t) {
                // Correct name and valid signature, but not under the resources folder: the
                // signature does not make up for the place.
                const fs::path elsewhere = t.tree_.root / "elsewhere/HushcasterMicrophone.driver";
                writeDriver(elsewhere, {}, t.tree_.pki);
                return elsewhere;
            },
            7, "source is not in the installed application's root-owned resources: *"},
        {"resources others may write",
            [](auto& t) {
                // Here the folder around the bundle is writable, not the bundle. That is enough to
                // refuse, because write access to a folder allows its entries to be swapped.
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                ::chmod(t.tree_.source.c_str(), 0777);
                return t.sourceDriver();
            },
            7, "source is not in the installed application's root-owned resources: *"},
        {"a bundle its group may write",
            [](auto& t) {
                // The other half of the rule above: the resources folder is in order, but the
                // group write bit on the bundle's top folder is refused too.
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                ::chmod(t.sourceDriver().c_str(), 0775);
                return t.sourceDriver();
            },
            7, "source is not in the installed application's root-owned resources: *"},
        {"resources reached through a link",
            [](auto& t) {
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                // The link leads to the real resources folder, so the bundle reached is the
                // acceptable one; it is the way there that is refused.
                const fs::path linked = t.tree_.root / "linked-resources";
                fs::create_directory_symlink(t.tree_.source, linked);
                return linked / "HushcasterMicrophone.driver";
            },
            7, "source is not in the installed application's root-owned resources: *"},
        {"link to a signed bundle",
            [](auto& t) {
                // A link as the last part of the path gets the "not a .driver bundle" answer,
                // whereas a link higher up, as in the case before, gets the one about the
                // resources.
                writeDriver(t.tree_.source / "real/HushcasterMicrophone.driver", {}, t.tree_.pki);
                fs::create_symlink(t.tree_.source / "real/HushcasterMicrophone.driver", t.sourceDriver());
                return t.sourceDriver();
            },
            7, "source is not a .driver bundle: *"},
        {"unsigned",
            [](auto& t) {
                writeDriver(t.sourceDriver(), {.sign = false}, t.tree_.pki);
                return t.sourceDriver();
            },
            7, "driver signature validation failed"},
        {"signed as the application",
            [](auto& t) {
                // Signed with the test PKI like a good driver, but under another identifier: the
                // check covers who the code says it is, not just that a signature is present.
                writeDriver(t.sourceDriver(), {.identifier = "zip.Vellik.Hushcaster"}, t.tree_.pki);
                return t.sourceDriver();
            },
            7, "driver signature validation failed"},
        {"tampered after signing",
            [](auto& t) {
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                // One byte added to a sealed file is enough to break the signature.
                std::ofstream(t.sourceDriver() / "Contents/Linux/HushcasterMicrophone.so", std::ios::app) << "!";
                return t.sourceDriver();
            },
            7, "driver signature validation failed"},
        {"revision mismatch",
            [](auto& t) {
                // The bundle is valid at revision 7 and the client asks for 8, so the request
                // stops on the comparison and the message names both numbers.
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                return t.sourceDriver();
            },
            8, "driver revision mismatch: expected 8, source has 7"},
        {"no revision, zero expected",
            [](auto& t) {
                // A revision that is not an integer is reported as 0, which here equals the
                // expected 0. The install is refused all the same, so a plain comparison of the
                // two numbers would not be enough.
                writeDriver(t.sourceDriver(), {.revision = "<string>x</string>"}, t.tree_.pki);
                return t.sourceDriver();
            },
            0, "driver revision mismatch: expected 0, source has 0"},
        {"sealed link inside",
            [](auto& t) {
                // The link is added before signing, so the signature covers it and holds. That
                // leaves the check of the single items to refuse it; signing first would end in
                // the signature error instead.
                writeDriver(t.sourceDriver(), {.sign = false}, t.tree_.pki);
                fs::create_symlink("/etc/hostname", t.sourceDriver() / "Contents/Resources/hostname");
                platform::signCode(t.sourceDriver(), "zip.Vellik.HushcasterMicrophone", t.tree_.pki.leaf().get());
                return t.sourceDriver();
            },
            7, "source bundle has an unsafe item: Contents/Resources/hostname"},
        {"world-writable item",
            [](auto& t) {
                // Changing the mode after signing leaves the signature valid, as the message
                // shows: the refusal comes from the item check, which names the path relative to
                // the bundle.
                writeDriver(t.sourceDriver(), {}, t.tree_.pki);
                ::chmod((t.sourceDriver() / "Contents/Linux").c_str(), 0777);
                return t.sourceDriver();
            },
            7, "source bundle has an unsafe item: Contents/Linux"},
        {"older than the installed driver",
            [](auto& t) {
                // Source and expected revision agree on 4, so the request passes that comparison
                // and is stopped only by the installed revision 5.
                writeDriver(t.sourceDriver(), {.revision = "<integer>4</integer>", .marker = "v4"}, t.tree_.pki);
                return t.sourceDriver();
            },
            4, "driver downgrade refused: installed revision 5 is newer than 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Earlier cases leave links, stray bundles and a resources folder with mode 0777. The
        // explicit chmod is needed because the mode given by create_directories depends on the
        // umask.
        fs::remove_all(tree_.source);
        fs::create_directories(tree_.source);
        ::chmod(tree_.source.c_str(), 0755);
        fs::remove_all(tree_.root / "elsewhere");
        fs::remove(tree_.root / "linked-resources");
        fs::remove_all(hal());
        // Every case starts with revision 5 in place, so that the marker and the folder list below
        // can show it was not touched.
        installPrevious();
        const fs::path source = c.prepare(*this);
        const auto reply = tree_.install(tree_.environment(files_), source, c.expected);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.revision, std::nullopt);
        // ASSERT, not EXPECT: the message is dereferenced below, which is undefined for an empty
        // optional.
        ASSERT_TRUE(reply.message.has_value());
        if (c.message.back() == '*')
            EXPECT_EQ(reply.message->substr(0, c.message.size() - 1), c.message.substr(0, c.message.size() - 1));
        else
            EXPECT_EQ(*reply.message, c.message);
        EXPECT_EQ(driverMarker(installed()), "v5");
        EXPECT_EQ(tree_.halItems(), std::vector<std::string>{"HushcasterMicrophone.driver"});
    }
    // The counter is not reset in the loop, so this one check covers all the cases.
    EXPECT_EQ(tree_.restarter->calls, 0);
}

// The revision installed already, valid and in place: nothing is written and
// no audio server ended (a client asking again and again ends no one's). An
// installed bundle of that revision that is not valid is replaced.
TEST_F(DriverInstallerServiceTest, SameRevisionIsInstalledOnlyOverAnInvalidOne)
{
    // spoil damages the installed bundle after it was signed; the other fields say what the reply
    // and the disk must then look like.
    struct Case {
        const char* name;
        std::function<void(DriverInstallerServiceTest&)> spoil;
        std::optional<std::string> message;
        std::string marker;
        int restarts;
    };
    const Case cases[] = {
        {"valid", [](auto&) {}, "driver revision 7 is already installed; nothing was changed", "old7", 0},
        {"tampered",
            [](auto& t) { std::ofstream(t.installed() / "Contents/Resources/AudioCore.icns", std::ios::app) << "!"; },
            std::nullopt, "v7", 1},
        {"writable by others", [](auto& t) { ::chmod((t.installed() / "Contents").c_str(), 0777); }, std::nullopt, "v7",
            1},
    };
    // Written once for all cases: an install copies the source and leaves it where it is.
    writeDriver(sourceDriver(), {}, tree_.pki);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hal());
        // The same revision as the source but another marker: "old7" afterwards means the bundle
        // was left alone, "v7" that it was replaced.
        writeDriver(installed(), {.marker = "old7"}, tree_.pki);
        c.spoil(*this);
        // One restarter serves all the cases. Without the reset the last case would count 2, its
        // own restart and that of the case before.
        tree_.restarter->calls = 0;
        const auto reply = tree_.install(tree_.environment(files_), sourceDriver(), 7);
        // Also true when nothing was written. A client sees the difference only in the message,
        // which is empty after a real replacement.
        EXPECT_TRUE(reply.ok);
        EXPECT_EQ(reply.revision, "7");
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(driverMarker(installed()), c.marker);
        EXPECT_EQ(tree_.restarter->calls, c.restarts);
    }
}

// Installs that write follow each other no sooner than the interval allows,
// whoever asks: an install ends every user's audio server.
TEST_F(DriverInstallerServiceTest, InstallsAreRateLimited)
{
    writeDriver(sourceDriver(), {}, tree_.pki);
    auto env = tree_.environment(files_);
    // Starts an hour past the clock's zero, so that a zero time point cannot pass for a recent
    // install.
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    // Captures the local by reference: moving now forward moves the service's clock, and the test
    // needs no sleep.
    env->now = [&now] { return now; };
    env->minimumInstallInterval = 10s;
    EXPECT_TRUE(tree_.install(env, sourceDriver(), 7).ok);
    fs::remove_all(hal()); // a reason to install again
    // 9 s after the first install is inside the 10 s interval. With the driver removed, the answer
    // for an already installed revision does not apply and the request reaches the limit.
    now += 9s;
    const auto refused = tree_.install(env, sourceDriver(), 7);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message, "install refused: the previous install ended less than 10 s ago; try again later");
    EXPECT_FALSE(fs::exists(installed()));
    // Exactly 10 s after the first install, which is allowed since only less than 10 s is refused.
    // It also shows that the refused request did not start the interval again; counted from there,
    // just 1 s would have passed.
    now += 1s;
    EXPECT_TRUE(tree_.install(env, sourceDriver(), 7).ok);
    // Two for three requests: the refused one ended no audio server.
    EXPECT_EQ(tree_.restarter->calls, 2);
}

// Each failure after the copy starts ends with the previous driver in place
// (or none, when there was none), no staging copy, and no restart.
TEST_F(DriverInstallerServiceTest, FailuresRollBack)
{
    // The name is predictable because the tree's UUIDs follow uuidCounter. Backup and staging copy
    // of one request carry the same UUID, so the one ending in 1 appears in both names.
    const std::string backupPath
        = (tree_.root / "Library/Audio/Plug-Ins/HAL/.HushcasterMicrophone.driver.backup-00000000-0000-4000-8000-000000000001")
              .string();
    struct Case {
        const char* name;
        bool previous;
        std::function<void(DriverInstallerServiceTest&, FaultyFileOperations&)> inject;
        std::string message;
        std::string markerAfter; // "" = nothing installed
        std::vector<std::string> halAfter;
    };
    const std::vector<std::string> justDriver{"HushcasterMicrophone.driver"};
    // The cases follow an update from the copy to the swap. Up to the swap the old driver has not
    // moved and only the staging copy has to go. Once "replace.second" fails, the old driver
    // already sits under its backup name and must be moved back. The last case is a first install,
    // where there is nothing to move back.
    const Case cases[] = {
        {"copy fails", true, [](auto&, auto& f) { f.failOn("copy"); }, "install copy failed: injected copy failure", "v5",
            justDriver},
        {"ownership fails", true, [](auto&, auto& f) { f.failOn("setOwner", 2); },
            "install copy failed: injected setOwner failure", "v5", justDriver},
        {"permissions fail", true, [](auto&, auto& f) { f.failOn("setPermissions", 3); },
            "install copy failed: injected setPermissions failure", "v5", justDriver},
        {"copy is altered before validation", true,
            [](auto& t, auto& f) {
                // The hook runs once the copy is complete, so the comparison made while copying
                // has already passed. Only the validation of the finished staging copy can notice
                // the added byte.
                f.before("setOwner", [&t] {
                    std::ofstream(t.installed().string() + ".incoming-00000000-0000-4000-8000-000000000001"
                            + "/Contents/Resources/AudioCore.icns",
                        std::ios::app)
                        << "!";
                });
            },
            "install copy failed: copied driver failed signature or revision validation", "v5", justDriver},
        {"replace fails before moving anything", true, [](auto&, auto& f) { f.failOn("replace"); },
            "install copy failed: injected replace failure", "v5", justDriver},
        {"replace fails after the old driver moved", true, [](auto&, auto& f) { f.failOn("replace.second"); },
            "install copy failed: injected replace.second failure; previous driver restored", "v5", justDriver},
        {"replace fails and the backup cannot return", true,
            [](auto&, auto& f) {
                // The first fault strikes after the old driver became the backup, the second stops
                // its return. The backup is then the only installed driver left, so it must be
                // kept and its path reported instead of being cleaned up.
                f.failOn("replace.second");
                f.failOn("move");
            },
            "install copy failed: injected replace.second failure; rollback failed, backup retained at " + backupPath, "",
            {".HushcasterMicrophone.driver.backup-00000000-0000-4000-8000-000000000001"}},
        {"first install cannot move into place", false, [](auto&, auto& f) { f.failOn("move"); },
            "install copy failed: injected move failure", "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hal());
        fs::remove_all(tree_.source);
        writeDriver(sourceDriver(), {}, tree_.pki);
        if (c.previous)
            installPrevious();
        else
            fs::create_directories(hal());
        // Back to zero so that each case's UUID ends in 1, as the paths in the table assume.
        tree_.uuidCounter = 0;
        // A new object drops the faults and hooks of the case before. It must be in place before
        // inject runs and before the environment is built from it.
        files_ = std::make_shared<FaultyFileOperations>();
        c.inject(*this, *files_);
        const auto reply = tree_.install(tree_.environment(files_), sourceDriver(), 7);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.revision, std::nullopt);
        EXPECT_EQ(reply.message, c.message);
        // With nothing installed there is no marker to read, so driverMarker is not called; the
        // folder list below then proves that the driver is absent.
        EXPECT_EQ(c.markerAfter.empty() ? "" : driverMarker(installed()), c.markerAfter);
        EXPECT_EQ(tree_.halItems(), c.halAfter);
    }
    EXPECT_EQ(tree_.restarter->calls, 0);
}

// The bundle in place fails its final check (here: altered by someone in the
// moment between the swap and the check).
TEST_F(DriverInstallerServiceTest, PostInstallValidationFailureRestoresOrRemoves)
{
    // previous chooses between an update, which swaps bundles, and a first install, which only
    // moves one. backupStuck makes the rollback's own move fail.
    struct Case {
        const char* name;
        bool previous;
        bool backupStuck;
        std::string message;
        std::string markerAfter;
    };
    const Case cases[] = {
        {"previous driver restored", true, false,
            "installed driver failed post-install validation; previous driver restored", "v5"},
        {"first install removed", false, false,
            "installed driver failed post-install validation; invalid new driver removed (no previous driver existed)", ""},
        {"backup cannot return", true, true,
            "installed driver failed post-install validation; rollback failed: injected move failure; backup retained at "
                + (tree_.root
                    / "Library/Audio/Plug-Ins/HAL/.HushcasterMicrophone.driver.backup-00000000-0000-4000-8000-000000000001")
                      .string(),
            ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hal());
        fs::remove_all(tree_.source);
        writeDriver(sourceDriver(), {}, tree_.pki);
        if (c.previous)
            installPrevious();
        // The message of the stuck case contains the backup's UUID, so the count has to start
        // again for each case.
        tree_.uuidCounter = 0;
        // A restarter that runs only after the checks cannot see this; alter
        // the installed copy as the second half of the swap lands.
        class AlteringFiles final : public FileOperations {
        public:
            AlteringFiles(fs::path target, bool stuck) : target_(std::move(target)), stuck_(stuck) {}
            bool fileExists(const fs::path& p, bool* d) override { return real_.fileExists(p, d); }
            void createDirectory(const fs::path& p) override { real_.createDirectory(p); }
            void removeItem(const fs::path& p) override { real_.removeItem(p); }
            SealedContents readSeal(const fs::path& p) override { return real_.readSeal(p); }
            void copyItem(const fs::path& a, const fs::path& b, const SealedContents& s, const CopyLimits& l) override
            {
                real_.copyItem(a, b, s, l);
            }
            void moveItem(const fs::path& a, const fs::path& b) override
            {
                // Matches only the rollback: the backup's name begins with a dot, the staging
                // copy's does not, so the move of a new driver into place still works. rfind with
                // position 0 tests for a prefix.
                if (stuck_ && b == target_ && a.filename().string().rfind(".HushcasterMicrophone", 0) == 0)
                    throw FileOperationError("injected move failure");
                real_.moveItem(a, b);
                // Only a staging copy arriving at the target is altered. Without the test on the
                // name, the old driver coming back from its backup would be altered as well.
                if (b == target_ && a.filename().string().find(".incoming-") != std::string::npos)
                    alter();
            }
            void replaceItem(const fs::path& o, const fs::path& r, const std::string& n) override
            {
                // The real swap comes first, so the added byte lands in the new bundle and not in
                // the old one that was set aside.
                real_.replaceItem(o, r, n);
                alter();
            }
            void walk(const fs::path& p, const WalkVisitor& v) override { real_.walk(p, v); }
            ItemStatus linkStatus(const fs::path& p) override { return real_.linkStatus(p); }
            bool ownedAlongTheWay(const fs::path& p, uid_t o) override { return real_.ownedAlongTheWay(p, o); }

        private:
            // The file is covered by the signature, so one added byte makes the final check fail
            // while the bundle otherwise stays whole.
            void alter() { std::ofstream(target_ / "Contents/Resources/AudioCore.icns", std::ios::app) << "!"; }
            SystemFileOperations real_;
            fs::path target_;
            bool stuck_;
        };
        const auto reply
            = tree_.install(tree_.environment(std::make_shared<AlteringFiles>(installed(), c.backupStuck)), sourceDriver(), 7);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.message, c.message);
        EXPECT_EQ(c.markerAfter.empty() ? "" : driverMarker(installed()), c.markerAfter);
        // The staging name must be free after each outcome, including the one where the rollback
        // itself fails.
        EXPECT_FALSE(fs::exists(installed().string() + ".incoming-00000000-0000-4000-8000-000000000001"));
    }
    EXPECT_EQ(tree_.restarter->calls, 0);
}

// What is installed belongs to the install owner and nobody else can write
// it, whatever modes the source had.
TEST_F(DriverInstallerServiceTest, InstalledTreeHasFinalOwnershipAndModes)
{
    // Left unsigned until the modes are set, because the signature records the executable bit and
    // has to describe the tree as it will be copied.
    writeDriver(sourceDriver(), {.sign = false}, tree_.pki);
    ::chmod((sourceDriver() / "Contents/Resources/AudioCore.icns").c_str(), 0600);
    ::chmod((sourceDriver() / "Contents/Linux/HushcasterMicrophone.so").c_str(), 04711);
    ::chmod((sourceDriver() / "Contents").c_str(), 0700);
    platform::signCode(sourceDriver(), "zip.Vellik.HushcasterMicrophone", tree_.pki.leaf().get());
    // The modes are sealed as the executable bit only: normalising keeps the seal.
    ASSERT_TRUE(tree_.install(tree_.environment(files_), sourceDriver(), 7).ok);
    struct Expect {
        const char* item;
        mode_t mode;
    };
    // The empty item stands for the bundle's top folder. Folders and the library end at 0755 and
    // plain files at 0644, although the source had 0700, 04711 and 0600.
    for (const Expect& e : {Expect{"", 0755}, Expect{"Contents", 0755}, Expect{"Contents/Info.plist", 0644},
             Expect{"Contents/Resources/AudioCore.icns", 0644}, Expect{"Contents/Linux/HushcasterMicrophone.so", 0755}}) {
        SCOPED_TRACE(e.item);
        struct stat st {};
        ASSERT_EQ(::lstat((installed() / e.item).c_str(), &st), 0);
        // The mask 07777 keeps the setuid, setgid and sticky bits in the comparison: had the
        // library's setuid bit survived, the mode would read 04755 and not 0755.
        EXPECT_EQ(st.st_mode & 07777, e.mode);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
}

// Ownership is set on the items themselves: a link inside the tree must not
// hand its target to the installer's owner, nor may a folder swapped for a
// link while the walk runs.
TEST_F(DriverInstallerServiceTest, OwnershipNeverFollowsALink)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "changing owners needs root";
    // "Outside" means outside the tree given to setOwnership below; its file belongs to another
    // user and must keep that owner.
    const fs::path outside = tree_.source / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "file") << "not the installer's";
    ::chown((outside / "file").c_str(), 65534, 65534);
    const fs::path tree = tree_.source / "tree";
    fs::create_directories(tree / "sub");
    std::ofstream(tree / "sub/file") << "the installer's";
    // A change of owner that followed this link would reach the other user's file.
    fs::create_symlink(outside / "file", tree / "link");

    // The walk has listed "sub" as a folder when it is swapped for a link to
    // another user's folder holding a "file" of the same name.
    files_->before("setOwner", [&] {
        // From here on the path "sub/file" leads to the file outside. A walk that goes on by path
        // names would change that one, so the owner has to be set without passing through the
        // swapped folder.
        fs::rename(tree / "sub", tree_.source / "sub-away");
        fs::create_symlink(outside, tree / "sub");
    }, 2);
    try {
        // Called directly with owner and group 0, since this tree is no driver bundle and could
        // not go through an install.
        DriverInstallerService(tree_.environment(files_)).setOwnership(tree, 0, 0);
    } catch (const FileOperationError&) {
        // Refusing is as good as walking past it.
    }
    struct stat st {};
    ASSERT_EQ(::stat((outside / "file").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    // lstat reports the owner of the link itself; stat would report that of its target.
    ASSERT_EQ(::lstat((tree / "link").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
}

// Two connections asking at once: the second install starts only after the
// first has finished.
TEST_F(DriverInstallerServiceTest, InstallsAreSerialised)
{
    writeDriver(sourceDriver(), {}, tree_.pki);
    // Counts the copies in progress. The first one to enter waits up to 1 s for a second: if
    // installs overlap, the second raises the count to 2 and wakes it, otherwise the wait times
    // out with the count at 1 and the flag stays false.
    class OverlapWatch final : public FileOperations {
    public:
        bool fileExists(const fs::path& p, bool* d) override { return real_.fileExists(p, d); }
        void createDirectory(const fs::path& p) override { real_.createDirectory(p); }
        void removeItem(const fs::path& p) override { real_.removeItem(p); }
        SealedContents readSeal(const fs::path& p) override { return real_.readSeal(p); }
        void copyItem(const fs::path& a, const fs::path& b, const SealedContents& s, const CopyLimits& l) override
        {
            std::unique_lock lock(mutex_);
            ++copying_;
            changed_.notify_all();
            // Give a concurrent install the chance to show itself.
            changed_.wait_for(lock, 1s, [&] { return copying_ > 1; });
            // Once set, the flag stays set, even if later copies run alone.
            overlapped = overlapped || copying_ > 1;
            // The mutex guards the counter only. Held during the real copy, it would keep a second
            // copy from being counted and so hide the very overlap the test looks for.
            lock.unlock();
            real_.copyItem(a, b, s, l);
            lock.lock();
            --copying_;
        }
        void moveItem(const fs::path& a, const fs::path& b) override { real_.moveItem(a, b); }
        void replaceItem(const fs::path& o, const fs::path& r, const std::string& n) override { real_.replaceItem(o, r, n); }
        void walk(const fs::path& p, const WalkVisitor& v) override { real_.walk(p, v); }
        ItemStatus linkStatus(const fs::path& p) override { return real_.linkStatus(p); }
        bool ownedAlongTheWay(const fs::path& p, uid_t o) override { return real_.ownedAlongTheWay(p, o); }
        // Written under the mutex but read without it, which is sound only because the test joins
        // both threads first.
        bool overlapped = false;

    private:
        SystemFileOperations real_;
        std::mutex mutex_;
        std::condition_variable changed_;
        int copying_ = 0;
    };
    auto watch = std::make_shared<OverlapWatch>();
    auto env = tree_.environment(watch);
    // Each reply is written by one thread and read after the joins, so neither needs a lock.
    HelperTree::Reply first, second;
    std::thread a([&] { first = tree_.install(env, sourceDriver(), 7); });
    std::thread b([&] { second = tree_.install(env, sourceDriver(), 7); });
    a.join();
    b.join();
    EXPECT_FALSE(watch->overlapped);
    EXPECT_TRUE(first.ok);
    // Whichever request comes second finds revision 7 in place, and that too is answered with ok.
    EXPECT_TRUE(second.ok);
    EXPECT_EQ(tree_.halItems(), std::vector<std::string>{"HushcasterMicrophone.driver"});
}

// The staged copy takes exactly what the signature vouches for, privately,
// and stops at the first item that differs or at a limit.
TEST_F(DriverInstallerServiceTest, StagedCopyStopsAtTheFirstItemTheSignatureDoesNotVouchFor)
{
    // change alters the source after its seal was read. error needs to be only a part of the
    // thrown text.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        // {} keeps the default limits. The cases that lower one leave the bundle unchanged, so
        // nothing but the limit can stop the copy.
        CopyLimits limits;
        std::string error; // "" = the copy succeeds
    };
    const auto icon = [](const fs::path& b) { return b / "Contents/Resources/AudioCore.icns"; };
    // The two cases that write to the icon are told apart by length: four bytes in place of the
    // old content keep the size and fail on content, while an added "!" fails on size.
    const Case cases[] = {
        {"as signed", [](const fs::path&) {}, {}, ""},
        {"unlisted file", [](const fs::path& b) { std::ofstream(b / "Contents/Resources/extra") << "x"; }, {},
            "not in the signed manifest"},
        {"listed file missing", [&](const fs::path& b) { fs::remove(icon(b)); }, {},
            "missing, yet listed in the signed manifest"},
        {"link in place of a file",
            [&](const fs::path& b) {
                fs::remove(icon(b));
                fs::create_symlink("/etc/passwd", icon(b));
            },
            {}, "Operation not supported"},
        {"folder in place of a file",
            [&](const fs::path& b) {
                // The name is still listed, but as a file: a matching path is not enough, the kind
                // of item has to match as well.
                fs::remove(icon(b));
                fs::create_directory(icon(b));
            },
            {}, "not the kind of item the signed manifest lists"},
        {"content changed", [&](const fs::path& b) { std::ofstream(icon(b), std::ios::trunc) << "ICON"; }, {},
            "content differs from the signed manifest"},
        {"size changed", [&](const fs::path& b) { std::ofstream(icon(b), std::ios::app) << "!"; }, {},
            "not the size the signed manifest lists"},
        {"over the size limit", [](const fs::path&) {}, {.totalBytes = 16}, "larger than a driver may be"},
        {"over the item limit", [](const fs::path&) {}, {.items = 3}, "more items than a driver may"},
        {"over the depth limit", [](const fs::path&) {}, {.depth = 1}, "nested deeper than a driver may"},
    };
    SystemFileOperations files;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree_.source);
        writeDriver(sourceDriver(), {}, tree_.pki);
        // Read before the change, so the copy is measured against the bundle as it was signed,
        // while the files on disk have moved on.
        const SealedContents seal = files.readSeal(sourceDriver());
        c.change(sourceDriver());
        const fs::path staging = tree_.root / "staging";
        // A copy that failed in the case before may have left part of its tree here.
        fs::remove_all(staging);
        std::string error;
        try {
            files.copyItem(sourceDriver(), staging, seal, c.limits);
        } catch (const FileOperationError& e) {
            error = e.what();
        }
        if (c.error.empty()) {
            EXPECT_EQ(error, "");
            struct stat st {};
            ASSERT_EQ(::lstat(staging.c_str(), &st), 0);
            // Only the owner may enter the staging copy. The wider modes of an installed driver
            // are no part of this step; here the copy is still private.
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            ASSERT_EQ(::lstat((staging / "Contents/Linux/HushcasterMicrophone.so").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0700u);
            ASSERT_EQ(::lstat(icon(staging).c_str(), &st), 0);
            // 0600 against 0700 for the library: the group and other bits are dropped, but the
            // executable bit stays, as the signature records it.
            EXPECT_EQ(st.st_mode & 07777, 0600u);
            EXPECT_TRUE(passesDriverCodeCheck(staging, *tree_.environment(files_)->verifier))
                << "the copy carries the signature it was made from";
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST_F(DriverInstallerServiceTest, HelperVersionIsTheBuildNumber)
{
    auto env = tree_.environment(files_);
    std::string version;
    // The test reads version right after the call, so it relies on the reply being called before
    // helperVersion returns.
    DriverInstallerService(env).helperVersion([&](std::string v) { version = std::move(v); });
    EXPECT_EQ(version, "42");
    // helperInfoDictionary stores the build number as a string. An integer under the same key is
    // not converted but answered with "0", the same as a missing key below.
    env->info = {{"CFBundleVersion", std::int64_t{42}}};
    DriverInstallerService(env).helperVersion([&](std::string v) { version = std::move(v); });
    EXPECT_EQ(version, "0");
    env->info.clear();
    DriverInstallerService(env).helperVersion([&](std::string v) { version = std::move(v); });
    EXPECT_EQ(version, "0");
}

} // namespace
} // namespace hushcaster::testing
