/*
 * Tests the plug-in host against bundles written to a temporary folder. The first test feeds it
 * broken bundles and checks the reason it gives; the second follows reference counts through
 * HostStorage. The last loads the real stub driver, holds a configuration change open on another
 * thread and checks that an IO cycle is refused meanwhile. That test depends on its order: start
 * IO, request the change, wait until it is running, try a cycle, and only then release it.
 */
#include "StubDriver.h"

#include "platform/audio/plugin/PlugInHost.h"
#include "platform/audio/plugin/PlugInSystem.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The body goes in unescaped, as the content of the top-level dictionary.
std::string plist(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}

// `levels` arrays, one inside the other, around `inside`.
std::string nestedArrays(std::size_t levels, const std::string& inside)
{
    std::string text;
    for (std::size_t i = 0; i < levels; ++i)
        text += "<array>";
    text += inside;
    for (std::size_t i = 0; i < levels; ++i)
        text += "</array>";
    return text;
}

// The executable named here is never created, so a bundle with this identity that passes the plist
// checks still fails when the library is opened.
const std::string kIdentity = "<key>CFBundleIdentifier</key><string>test.plugin</string>"
                              "<key>CFBundleExecutable</key><string>Missing</string>";
// Maps factory id F to the function to call; kTypes lists F for the plug-in type. They are
// separate so that a case can leave out either half and break the link.
const std::string kFactories = "<key>CFPlugInFactories</key><dict><key>F</key><string>Create</string></dict>";
const std::string kTypes = "<key>CFPlugInTypes</key><dict><key>9A3C510E-27B4-4F0D-8E61-3B2AC47D1590</key>"
                           "<array><string>F</string></array></dict>";

// A bundle that cannot be loaded is refused with the reason, and the host
// stays without a driver.
TEST(PlugInHost, BundlesThatCannotBeLoadedAreRefusedWithTheReason)
{
    // Info.plists that are no file: a FIFO nobody writes, a folder, a link to
    // a device that never ends.
    enum class Special { none, fifo, folder, devZero };
    struct Case {
        const char* what;
        std::optional<std::string> infoPlist; // none: no file
        const char* reason;
        Special special = Special::none;
    };
    // The reason is matched as a part of the error text. The last two cases bracket the depth
    // limit: 300,000 arrays must be refused for their nesting, while 63 arrays around one more get
    // past that check and fail on the missing identifier instead.
    const std::vector<Case> cases = {
        {"no Info.plist", std::nullopt, "no Info.plist"},
        {"not a property list", std::string("garbage"), "not a dictionary"},
        {"no identifier", plist("<key>CFBundleExecutable</key><string>X</string>"), "CFBundleIdentifier"},
        {"an executable path that leaves the bundle",
            plist("<key>CFBundleIdentifier</key><string>a</string><key>CFBundleExecutable</key><string>../x</string>"),
            "CFBundleExecutable"},
        {"no factory for the plug-in type", plist(kIdentity + kFactories), "no factory"},
        {"a factory without a function", plist(kIdentity + kTypes), "names no function"},
        {"a missing executable", plist(kIdentity + kFactories + kTypes), "cannot open"},
        {"a FIFO", std::nullopt, "Info.plist: not a regular file", Special::fifo},
        {"a folder", std::nullopt, "Info.plist: a folder, not a file", Special::folder},
        {"a link to /dev/zero", std::nullopt, "Info.plist: not a regular file", Special::devZero},
        // Deep enough to run the parser out of stack.
        {"nested past any real Info.plist", plist(kIdentity + "<key>Deep</key>" + nestedArrays(300000, "")),
            "Info.plist nests more than 64 levels deep"},
        {"nested as deep as allowed", plist("<key>Deep</key>" + nestedArrays(63, "<array/>")), "CFBundleIdentifier"},
    };
    const fs::path root = fs::temp_directory_path() / ("plugin-host-test-" + std::to_string(::getpid()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Starts each case from nothing, since the previous one may have left a FIFO, a folder or
        // a link where Info.plist goes.
        fs::remove_all(root);
        fs::create_directories(root / "Contents");
        const fs::path info = root / "Contents/Info.plist";
        if (c.infoPlist)
            std::ofstream(info) << *c.infoPlist;
        if (c.special == Special::fifo) {
            // Opening a FIFO for reading normally blocks until a writer comes, so a host that
            // simply opened it would hang here.
            ASSERT_EQ(::mkfifo(info.c_str(), 0600), 0);
        }
        if (c.special == Special::folder)
            fs::create_directories(info);
        if (c.special == Special::devZero)
            fs::create_symlink("/dev/zero", info);
        // Declared before the host so that it is destroyed after it.
        HostStorage storage;
        PlugInHost host(storage);
        const std::string error = host.load(root.string());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_EQ(host.driver(), nullptr);
        // A refused load must also leave the host unable to initialize.
        EXPECT_EQ(host.initialize(), kAudioHardwareIllegalOperationError);
    }
    fs::remove_all(root);
}

TEST(PlugInHost, StorageKeepsRetainedValuesAndReleasesThemWhenReplaced)
{
    const std::size_t live = CFLiveObjectCount();
    {
        HostStorage storage;
        CFStringRef value = CFStringCreateWithCString(nullptr, "v", kCFStringEncodingUTF8);
        storage.write("k", value);
        // Gives up the test's own reference; the string now lives only through the one the storage
        // retained.
        CFRelease(value);
        CFPropertyListRef copy = storage.copy("k");
        EXPECT_TRUE(CFEqual(copy, CFSTR("v")));
        // A copy hands its caller a reference of its own, which must be released or the later
        // count would be off.
        CFRelease(copy);
        // The replacement is an immortal constant that is not counted, so the count returns to its
        // start only if the old string was released.
        storage.write("k", kCFBooleanFalse);
        EXPECT_EQ(CFLiveObjectCount(), live);
        EXPECT_EQ(storage.copy("missing"), nullptr);
        const SInt32 one = 1;
        CFNumberRef number = CFNumberCreate(nullptr, kCFNumberSInt32Type, &one);
        // Left in the storage on purpose: the check after the scope shows that destroying the
        // storage releases what it still holds.
        storage.write("n", number);
        CFRelease(number);
    }
    EXPECT_EQ(CFLiveObjectCount(), live);
}

// The device's IO cycles never wait for a control thread: a cycle that comes
// while a configuration change has the device's IO paused is refused at once
// (its real-time thread plays silence for it) instead of waiting for the
// change to end; cycles run again once it has.
TEST(PlugInHost, ACycleDuringAConfigurationChangeIsRefusedAtOnce)
{
    using namespace platform::testing;
    // In real mode queued work runs on the worker thread, which leaves this thread free to act
    // while that work is held.
    PlugInSystemControl::useReal();
    const fs::path bundle = fs::temp_directory_path() / ("plugin-host-stub-" + std::to_string(::getpid()));
    fs::remove_all(bundle);
    fs::create_directories(bundle / "Contents/Linux");
    std::ofstream(bundle / "Contents/Info.plist")
        << plist("<key>CFBundleIdentifier</key><string>test.stub</string>"
                 "<key>CFBundleExecutable</key><string>StubDriver</string>"
                 "<key>CFPlugInFactories</key><dict><key>F</key><string>StubDriver_Create</string></dict>"
            + kTypes);
    // The file name is the CFBundleExecutable value with .so added, under Contents/Linux.
    fs::copy_file(STUB_DRIVER, bundle / "Contents/Linux/StubDriver.so");
    {
        HostStorage storage;
        PlugInHost host(storage);
        ASSERT_EQ(host.load(bundle.string()), "");
        ASSERT_EQ(host.initialize(), noErr);
        ASSERT_EQ(host.startIO(kStubDevice, 1), noErr);
        // Shows that cycles work before the change, so the later refusal can be put down to the
        // change.
        ASSERT_EQ(host.runIOCycle(kStubDevice, 1, 512, nullptr, nullptr), noErr);

        // The change holds the device's IO paused until the test releases it.
        struct Held {
            // The callback counts this down to say that it is running, then blocks on release
            // until the test lets it go.
            std::latch entered{1};
            std::latch release{1};
        } held;
        // A lambda without captures converts to the plain function pointer, so its state travels
        // through context. Both change and held are on this stack frame and must outlive the
        // callback.
        StubConfigurationChange change{[](void* context) {
                                           auto* h = static_cast<Held*>(context);
                                           h->entered.count_down();
                                           h->release.wait();
                                       },
            &held};
        // RTLD_NOLOAD finds a library only if it is already in the process, so the symbol belongs
        // to the very instance the host initialized.
        void* library = ::dlopen((bundle / "Contents/Linux/StubDriver.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
        ASSERT_NE(library, nullptr);
        const auto request
            = reinterpret_cast<StubRequestConfigurationChange>(::dlsym(library, kStubRequestConfigurationChange));
        ::dlclose(library);
        ASSERT_NE(request, nullptr);
        ASSERT_EQ(request(&change), noErr);
        // Without this wait the cycle could run before the change has begun, and succeed.
        held.entered.wait();

        // Runs on its own thread so that a cycle that blocks shows up as a timeout after 10
        // seconds instead of hanging the test.
        auto cycle = std::async(std::launch::async, [&] { return host.runIOCycle(kStubDevice, 1, 512, nullptr, nullptr); });
        const bool answered = cycle.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // Comes before the checks and cycle.get(): a cycle stuck behind the change could not
        // finish until this is released.
        held.release.count_down();
        EXPECT_TRUE(answered) << "the cycle waited for the configuration change";
        EXPECT_EQ(cycle.get(), kAudioHardwareIllegalOperationError);

        // Waits for the worker to finish its current item, so the change is over before its record
        // is read.
        PlugInSystemControl::flushGlobalQueue();
        const auto changes = host.configurationChanges();
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].answer, std::optional<OSStatus>(noErr));
        EXPECT_EQ(host.runIOCycle(kStubDevice, 1, 512, nullptr, nullptr), noErr) << "IO runs again after the change";
        EXPECT_EQ(host.stopIO(kStubDevice, 1), noErr);
    }
    fs::remove_all(bundle);
}

} // namespace
} // namespace platform
