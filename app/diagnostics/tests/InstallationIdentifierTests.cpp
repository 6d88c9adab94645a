/*
 * Pins the machine ID of an installation and the text snapshot that carries it. The first two
 * tests build an InstallationIdentifier directly on fakes and check its digest, including under
 * concurrent first use. The snapshot test goes through LogUploader instead, feeding bundle and
 * system-control values into an UploaderRig and comparing the complete text. Expected digests and
 * texts are constants, so a change in the hashed string or the line format fails here.
 */
#include "hushcaster/diagnostics/InstallationIdentifier.h"
#include "hushcaster/diagnostics/LogUploader.h"

#include "UploaderRig.h"

#include <thread>

namespace hushcaster {
namespace {

using namespace test;

TEST(InstallationIdentifier, MatchesIndependentlyComputedDigests)
{
    struct Case {
        const char* name;
        std::optional<std::string> bundle;
        std::optional<std::string> uuid;
        std::string expected; // hashlib.sha256(...).hexdigest()
    };
    // The third row expects the same digest as the first, so a missing bundle identifier must hash
    // as zip.Vellik.Hushcaster.
    const Case cases[] = {
        {"bundle and platform UUID", "zip.Vellik.Hushcaster", kPlatformUUID, kMachineID},
        {"another bundle", "com.example.Other", "00000000-0000-0000-0000-000000000000",
            "3609995d6124556bbaaf30b5733ff0a32313f1c85eeed06d891f01919f47937d"},
        {"no bundle identifier falls back", std::nullopt, kPlatformUUID, kMachineID},
        // "hushcaster/v1/zip.Vellik.Hushcaster/unique-1": the process's unique string stands in.
        {"no platform UUID", std::nullopt, std::nullopt,
            "469ccb042402b939223c3bd456b6e2901e5b54af6ca6ebee302c0383322799db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The fakes are new for each row because FakeProcessInfo counts its calls: only the first
        // call returns "unique-1", the text behind the last digest.
        FakeProcessInfo processInfo;
        FakePlatformUUID uuid(c.uuid);
        InstallationIdentifier id(c.bundle, uuid, processInfo);
        EXPECT_EQ(id.machineID(), c.expected);
    }
}

TEST(InstallationIdentifier, IsComputedOnceEvenFromRacingThreadsWithoutAPlatformUUID)
{
    FakeProcessInfo processInfo;
    FakePlatformUUID uuid(std::nullopt);
    InstallationIdentifier id("zip.Vellik.Hushcaster", uuid, processInfo);
    // Sized before the threads start, so each thread writes its own element and needs no lock.
    std::vector<std::string> seen(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i)
        threads.emplace_back([&, i] { seen[i] = id.machineID(); });
    for (auto& t : threads)
        t.join();
    for (const auto& s : seen)
        EXPECT_EQ(s, seen[0]);
    EXPECT_EQ(id.machineID(), seen[0]);
    // A second computation would get "unique-2" and so another digest; the counters also catch one
    // whose result was thrown away.
    EXPECT_EQ(uuid.calls.load(), 1);
    EXPECT_EQ(processInfo.uniqueCalls.load(), 1);
    EXPECT_EQ(seen[0].size(), 64u);
    EXPECT_EQ(seen[0].find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(DiagnosticSnapshot, EightLinesWithQuestionMarksForWhatIsMissing)
{
    const std::string header = "Hushcaster diagnostic snapshot\ncaptured: 2026-03-04T05:06:07Z\n";
    const std::string os = "os: Debian GNU/Linux 12 (bookworm) (Linux 6.1.0)\n";
    struct Case {
        const char* name;
        platform::Bundle bundle;
        std::map<std::string, std::string> controls;
        bool lastFiveMinutes;
        std::string expected;
    };
    // Explicit lengths keep the NULs inside the raw values: Mac, 0xFF, Book, NUL, junk, NUL is
    // 3+1+4+1+4+1 = 14 bytes. The literal is split after \xFF because the hex escape would
    // otherwise take in the B of Book. A lone NUL is a known but empty value and prints nothing,
    // while an absent one prints a question mark.
    const Case cases[] = {
        {"everything known, full scope",
            {"zip.Vellik.Hushcaster", {{"CFBundleShortVersionString", std::string("1.4.2")},
                                          {"CFBundleVersion", std::string("87")}}},
            {{"hw.model", std::string("Standard PC\0", 12)}, {"machdep.cpu.brand_string", std::string("Xeon\0", 5)}},
            false,
            header + "scope: full\napp: 1.4.2 (build 87)\n" + os + "machine: Standard PC\ncpu: Xeon\nmachine_id: "
                + kMachineID},
        {"nothing known, five minutes", {}, {}, true,
            header + "scope: last5min\napp: ? (build ?)\n" + os + "machine: ?\ncpu: ?\nmachine_id: " + kMachineID},
        {"numbers that are not texts",
            {"zip.Vellik.Hushcaster", {{"CFBundleShortVersionString", std::int64_t{2}}, {"CFBundleVersion", true}}},
            {{"hw.model", std::string("\0", 1)}}, false,
            header + "scope: full\napp: ? (build ?)\n" + os + "machine: \ncpu: ?\nmachine_id: " + kMachineID},
        {"value cut at the first NUL, bad bytes replaced", {},
            {{"hw.model", std::string("Mac\xFF" "Book\0junk\0", 14)},
                {"machdep.cpu.brand_string", std::string("no terminator")}},
            false,
            header + "scope: full\napp: ? (build ?)\n" + os + "machine: Mac\xEF\xBF\xBD" "Book\ncpu: no terminator\n"
                + "machine_id: " + kMachineID},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UploaderRig rig;
        rig.bundle = c.bundle;
        rig.controls.values = c.controls;
        const std::string snapshot = rig.uploader().diagnosticSnapshot(c.lastFiveMinutes);
        EXPECT_EQ(snapshot, c.expected);
        // Eight lines give seven newlines, as the last line has none.
        EXPECT_EQ(std::count(snapshot.begin(), snapshot.end(), '\n'), 7);
    }
}

} // namespace
} // namespace hushcaster
