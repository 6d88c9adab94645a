/*
 * Builds what the installer tests run against: signed driver bundles on disk, a file layer that
 * fails or runs a callback at a chosen call, and a temporary tree that wires both into an
 * installer environment. A test makes a HelperTree, hands environment() a file layer, and passes
 * the result to install(), which turns the service's callback into a return value. The tree's key
 * material signs bundles and also fills the trust folder that the verifier loads. Bundles are
 * signed last, after their files are written.
 */
#include "HelperFixture.h"

#include "platform/security/CodeSigner.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace hushcaster::testing {

void writeDriver(const fs::path& bundle, const DriverFiles& desc, platform::testing::TestPKI& pki)
{
    fs::create_directories(bundle / "Contents/Linux");
    fs::create_directories(bundle / "Contents/Resources");
    // Each stream here is a temporary, so it is flushed and closed at the end of its statement;
    // the files are complete on disk before signCode reads them.
    std::ofstream(bundle / "Contents/Info.plist", std::ios::trunc)
        << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>CFBundleIdentifier</key><string>zip.Vellik.HushcasterMicrophone</string>"
           "<key>HushcasterDriverRevision</key>"
        << desc.revision << "</dict></plist>\n";
    const fs::path library = bundle / "Contents/Linux/HushcasterMicrophone.so";
    std::ofstream(library, std::ios::trunc) << "plug-in " << desc.marker;
    ::chmod(library.c_str(), 0755);
    std::ofstream(bundle / "Contents/Resources/AudioCore.icns", std::ios::trunc) << "icon";
    if (desc.sign)
        platform::signCode(bundle, desc.identifier, pki.leaf().get());
}

// Gives back what writeDriver put after the eight characters of "plug-in ", so "plug-in v7" yields
// "v7". A missing library or one with other content, such as a built plug-in, yields an empty
// string.
std::string driverMarker(const fs::path& bundle)
{
    std::ifstream in(bundle / "Contents/Linux/HushcasterMicrophone.so");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.rfind("plug-in ", 0) == 0 ? text.substr(8) : "";
}

// Counts the call under its name and applies what failOn and before registered for exactly that
// count: with failOn("copy", 2) the first copy passes, the second throws and the third passes
// again. Callers enter before they touch the real file system, so an injected failure leaves that
// step undone.
void FaultyFileOperations::enter(const std::string& operation)
{
    std::function<void()> action;
    bool failing = false;
    {
        std::lock_guard lock(mutex_);
        const int n = ++counts_[operation];
        if (auto it = actions_.find(operation); it != actions_.end() && it->second.first == n)
            action = it->second.second;
        if (auto it = failures_.find(operation); it != failures_.end() && it->second == n)
            failing = true;
    }
    // Runs after the lock is released, because the action may itself use this object and the mutex
    // is not recursive. It also runs before the throw, so one call can have both an action and a
    // failure.
    if (action)
        action();
    if (failing)
        throw FileOperationError("injected " + operation + " failure");
}

bool FaultyFileOperations::fileExists(const fs::path& path, bool* isDirectory)
{
    return real_.fileExists(path, isDirectory);
}
void FaultyFileOperations::createDirectory(const fs::path& path)
{
    enter("createDirectory");
    real_.createDirectory(path);
}
void FaultyFileOperations::removeItem(const fs::path& path)
{
    enter("remove");
    real_.removeItem(path);
}
SealedContents FaultyFileOperations::readSeal(const fs::path& bundle)
{
    return real_.readSeal(bundle);
}
void FaultyFileOperations::copyItem(const fs::path& from, const fs::path& to, const SealedContents& seal,
    const CopyLimits& limits)
{
    enter("copy");
    real_.copyItem(from, to, seal, limits);
}
void FaultyFileOperations::moveItem(const fs::path& from, const fs::path& to)
{
    enter("move");
    real_.moveItem(from, to);
}
// Does the swap as two separate moves so that a test can stop between them. A failure at "replace"
// leaves both items where they were; one at "replace.second" leaves the original under backupName
// and nothing at its own path. The moves go straight to real_, so they do not add to the "move"
// count.
void FaultyFileOperations::replaceItem(const fs::path& original, const fs::path& replacement,
    const std::string& backupName)
{
    enter("replace");
    real_.moveItem(original, original.parent_path() / backupName);
    enter("replace.second");
    real_.moveItem(replacement, original);
}
void FaultyFileOperations::walk(const fs::path& root, const WalkVisitor& visit)
{
    class Counted final : public WalkedItem {
    public:
        Counted(FaultyFileOperations& owner, WalkedItem& item) : owner_(owner), item_(item) {}
        const fs::path& relative() const override { return item_.relative(); }
        const ItemStatus& status() const override { return item_.status(); }
        int depth() const override { return item_.depth(); }
        void setOwnerAndGroup(uid_t o, gid_t g) override
        {
            owner_.enter("setOwner");
            item_.setOwnerAndGroup(o, g);
        }
        void setPermissions(mode_t m) override
        {
            owner_.enter("setPermissions");
            item_.setPermissions(m);
        }

    private:
        FaultyFileOperations& owner_;
        WalkedItem& item_;
    };
    // The wrapper lives only for one visit, so a visitor must not keep a reference to the item it
    // is given. The visitor's result goes back to the real walk unchanged.
    real_.walk(root, [&](WalkedItem& item) {
        Counted counted(*this, item);
        return visit(counted);
    });
}
FileOperations::ItemStatus FaultyFileOperations::linkStatus(const fs::path& path)
{
    return real_.linkStatus(path);
}
bool FaultyFileOperations::ownedAlongTheWay(const fs::path& path, uid_t owner)
{
    return real_.ownedAlongTheWay(path, owner);
}

HelperTree::HelperTree()
{
    // The helper installs only from a folder that, like every folder above
    // it, belongs to root (here: or the test's user) and nobody else may
    // write: root's own place for root, the build tree otherwise.
    const fs::path parent = ::geteuid() == 0 ? fs::path(HUSHCASTER_TEST_SYSTEMS_DIR)
                                             : fs::path(HUSHCASTER_BUILD_TREE) / "helper-test-trees";
    ::mkdir(parent.c_str(), 0755);
    std::string pattern = (parent / "tree-XXXXXX").string();
    if (!::mkdtemp(pattern.data()))
        throw std::runtime_error("no test tree could be made in " + parent.string());
    // mkdtemp has replaced the X's in pattern with the name it chose. It creates the folder with
    // mode 0700, hence the chmod that lets other users read and enter it.
    const fs::path base = pattern;
    ::chmod(base.c_str(), 0755);
    root = base / "root";
    source = base / "source";
    trust = base / "trust";
    fs::create_directories(root);
    fs::create_directories(source);
    pki.writeTrustFolder(trust);
}

// Removes the common parent of root, source and trust, found through root, so a test must not
// point root elsewhere. The error code keeps a failed removal from throwing out of the destructor.
HelperTree::~HelperTree()
{
    std::error_code ec;
    fs::remove_all(root.parent_path(), ec);
}

// Loads the trust folder anew on each call, so an environment made after the folder changes sees
// the new content. The restarter and the UUID counter are shared by the environments of one tree.
std::shared_ptr<InstallerEnvironment> HelperTree::environment(std::shared_ptr<FileOperations> files)
{
    auto env = std::make_shared<InstallerEnvironment>();
    env->location.root = root;
    env->location.driverSourceFolder = source;
    env->minimumInstallInterval = std::chrono::milliseconds(0);
    // Installed items go to the test's own user, so the tests need no root.
    env->location.owner = ::geteuid();
    env->location.group = ::getegid();
    env->files = std::move(files);
    env->verifier = std::make_shared<platform::CodeVerifier>(platform::TrustStore::load(trust));
    env->restarter = restarter;
    env->info = {{"CFBundleVersion", std::string("42")}};
    // Captures the tree, so the environment must not be asked for a UUID once the tree is gone.
    // The fixed 24 characters and 12 padded digits make 36, plus the terminator; the first ends in
    // 000000000001.
    env->makeUUID = [this] {
        char text[37];
        std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", ++uuidCounter);
        return std::string(text);
    };
    return env;
}

HelperTree::Reply HelperTree::install(const std::shared_ptr<const InstallerEnvironment>& env, const fs::path& from,
    std::int64_t expected)
{
    Reply result;
    int replies = 0;
    DriverInstallerService(env).installDriver(from.string(), expected,
        [&](bool ok, std::optional<std::string> revision, std::optional<std::string> message) {
            ++replies;
            result = {ok, std::move(revision), std::move(message)};
        });
    // The callback writes to locals of this method, so the reply has to arrive before
    // installDriver returns; none or a second one is an error.
    if (replies != 1)
        throw std::logic_error("expected exactly one reply");
    return result;
}

std::vector<std::string> HelperTree::halItems() const
{
    std::vector<std::string> items;
    std::error_code ec;
    // With the error code, a HAL folder that does not exist gives an empty list instead of an
    // exception. The order of directory entries is unspecified, hence the sort.
    for (const auto& entry : fs::directory_iterator(root / "Library/Audio/Plug-Ins/HAL", ec))
        items.push_back(entry.path().filename().string());
    std::sort(items.begin(), items.end());
    return items;
}

void writeShippedDriver(const fs::path& bundle, std::int64_t revision, platform::testing::TestPKI& pki)
{
    fs::create_directories(bundle.parent_path());
    fs::copy(HUSHCASTER_DRIVER_BUNDLE, bundle, fs::copy_options::recursive);
    const fs::path plist = bundle / "Contents/Info.plist";
    std::ifstream in(plist);
    std::string info((std::istreambuf_iterator<char>(in)), {});
    in.close();
    // A search that starts at npos finds nothing, so a miss at any step carries through to close,
    // and the check below also covers a missing opening tag.
    const std::size_t key = info.find("<key>HushcasterDriverRevision</key>");
    const std::size_t open = info.find("<integer>", key);
    const std::size_t close = info.find("</integer>", open);
    if (key == std::string::npos || close == std::string::npos)
        throw std::runtime_error("the built driver carries no revision");
    // Replaces the whole element, tags included: for "<integer>7</integer>" close lies 10 past
    // open and the closing tag adds 10, so 20 characters go. The new number may thus have another
    // length.
    info.replace(open, close + std::strlen("</integer>") - open, "<integer>" + std::to_string(revision) + "</integer>");
    std::ofstream(plist, std::ios::trunc) << info;
    if (platform::signCode(bundle, "zip.Vellik.HushcasterMicrophone", pki.leaf().get()))
        throw std::runtime_error("the driver " + bundle.string() + " could not be signed");
}

void makeShippedDriver(const fs::path& bundle, std::int64_t revision, platform::testing::TestPKI& pki)
{
    // FAIL() returns from this function only, so the calling test runs on with a fatal failure
    // recorded unless it checks for one.
    try {
        writeShippedDriver(bundle, revision, pki);
    } catch (const std::exception& e) {
        FAIL() << e.what();
    }
}

} // namespace hushcaster::testing
