// The application's side of a driver update as a program of its own, so that
// the two-process tests can sign it like the application and run it as an
// unprivileged user against the real helper daemon.
//
//   HushcasterDriverUpdateTestApp DOMAIN_DIR TRUST_DIR RESOURCES_DIR INSTALLED_PATH MODE
//   HushcasterDriverUpdateTestApp --root ROOT RESOURCES_DIR MODE
//
// The first form reaches an enabled helper in DOMAIN_DIR; the second reaches
// it as the application does, as the system service of a system under ROOT
// (SystemHelper).
// MODE: "idle" (nothing records from the virtual microphone), "call" (a call
// application records from it throughout), "call-ends" (it stops after five
// minutes). The application state runs on virtual time in a stepped audio
// world with fake engines; its idle test and status setter are the flow's.
// Waits run on virtual time; once the flow talks to the helper, time is paced
// so the helper's real answers arrive within the virtual time-outs.
//
// Prints "status=<text|->", then "alert=<message text>" per alert, then
// "log=<level> <message>" per Driver line, then "note=<text>" per status note
// the settings window shows, and exits 0; 2 on bad usage, 3 when the flow did
// not end.
#include "PipelineRig.h"

#include "hushcaster/drivermaintenance/DriverUpdater.h"
#include "hushcaster/drivermaintenance/SystemHelper.h"
#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/ui/SettingsPanes.h"

#include "platform/audio/SampleStreams.h"
#include "platform/security/TrustStore.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

using namespace hushcaster;
using namespace std::chrono_literals;

namespace {

struct EnabledDaemon final : platform::SMAppService {
    void registerService() override {}
    void unregisterService() override {}
    platform::SMAppServiceStatus status() const override { return platform::SMAppServiceStatus::enabled; }
};

struct InstallNowAlerts final : AlertPresenter {
    int runModal(const Alert& alert) override
    {
        shown.push_back(alert.messageText);
        return kAlertFirstButtonReturn;
    }
    std::vector<std::string> shown;
};

} // namespace

int main(int argc, char** argv)
{
    // As the application does first: the helper serves no process its user
    // could still attach to.
    ::prctl(PR_SET_DUMPABLE, 0);
    const bool asSystem = argc == 5 && std::strcmp(argv[1], "--root") == 0;
    if (argc != 6 && !asSystem)
        return 2;
    const std::string mode = argv[argc - 1];
    if (mode != "idle" && mode != "call" && mode != "call-ends")
        return 2;

    hushcaster::testing::PipelineRig rig;
    platform::ManualExecutor utility;
    rig.harness.addExecutor(utility);

    SystemHelper helper;
    std::filesystem::path resources;
    if (asSystem) {
        helper = SystemHelper::at(argv[2], HUSHCASTER_TRUST_DIR);
        resources = argv[3];
    } else {
        auto trust = platform::TrustStore::load(argv[2]);
        if (!trust)
            return 2;
        auto verifier = std::make_shared<platform::CodeVerifier>(trust);
        const platform::XPCServiceDomain domain{argv[1], 0, verifier};
        helper = {
            .installedDriverPath = argv[4],
            .driverCodeCheck = [verifier](const std::string& path) { return passesDriverCodeCheck(path, *verifier); },
            .daemon = [] { return std::make_unique<EnabledDaemon>(); },
            .makeHelperConnection = [domain] { return hushcaster::makeHelperConnection(domain); },
        };
        resources = argv[3];
    }

    InstallNowAlerts alerts;
    std::mutex logMutex;
    std::vector<std::string> lines;
    std::atomic<int> connections{0};
    DriverUpdater updater({
        .main = rig.harness.main(),
        .scheduler = rig.harness.scheduler(),
        .clocks = rig.harness.clocks(),
        .utility = utility,
        .log =
            [&](DiagLogger::Level level, std::string_view category, std::string_view message, bool) {
                std::lock_guard lock(logMutex);
                if (category == "Driver")
                    lines.push_back(std::string(DiagLogger::levelText(level)) + " " + std::string(message));
            },
        .mainBundle = platform::Bundle("zip.Vellik.Hushcaster",
            {{"CFBundleVersion", std::string(HUSHCASTER_BUILD_NUMBER)}}, resources),
        .installedDriverPath = helper.installedDriverPath,
        .driverCodeCheck = helper.driverCodeCheck,
        .daemon = helper.daemon,
        .openSystemSettingsLoginItems = [] {},
        .makeHelperConnection =
            [&] {
                ++connections;
                return helper.makeHelperConnection();
            },
        .alerts = alerts,
        .activateApplication = [] {},
    });

    // Whether a call application records from the virtual microphone, the
    // application learns from its demand monitor over the audio world's
    // process objects.
    const std::weak_ptr<AppState> weak = rig.state;
    std::optional<platform::AudioObjectID> call;
    if (mode != "idle") {
        auto sink = std::make_shared<platform::MemorySink>(48000, 1, 48000.0);
        call = rig.world.addRecordingClient({.pid = 4242, .bundleID = "us.zoom.xos", .startSeconds = 7}, rig.product, sink);
        rig.world.startRecordingClient(*call);
    }
    for (int i = 0; i < 50; ++i) {
        std::this_thread::sleep_for(1ms);
        rig.harness.runFor(100ms);
    }

    auto flow = platform::spawn(rig.harness.main(), rig.harness.scheduler(), [&] {
        return updater.updateIfNeeded(
            true,
            [weak] {
                auto state = weak.lock();
                return state && state->isMicrophoneIdle();
            },
            [weak](std::optional<std::string> text) {
                if (auto state = weak.lock())
                    state->setDriverUpdateMessage(std::move(text));
            });
    });
    const auto realLimit = std::chrono::steady_clock::now() + 120s;
    platform::Duration elapsed{0};
    while (!flow.done() && std::chrono::steady_clock::now() < realLimit) {
        if (call && mode == "call-ends" && elapsed >= 300s) {
            rig.world.stopRecordingClient(*call);
            call.reset();
        }
        if (connections.load() == 0) {
            std::this_thread::sleep_for(1ms); // the monitor's scans run on a queue of their own
            rig.harness.runFor(1s);
            elapsed += 1s;
        } else {
            rig.harness.runUntilIdle();
            std::this_thread::sleep_for(5ms);
            rig.harness.runFor(50ms);
            elapsed += 50ms;
        }
    }
    if (!flow.done())
        return 3;

    std::printf("status=%s\n", rig.state->driverUpdateMessage().value_or("-").c_str());
    for (const auto& a : alerts.shown)
        std::printf("alert=%s\n", a.c_str());
    {
        std::lock_guard lock(logMutex);
        for (const auto& l : lines)
            std::printf("log=%s\n", l.c_str());
    }
    for (const auto& note : SettingsModel::statusNotes(*rig.state))
        std::printf("note=%s\n", note.c_str());
    std::fflush(stdout);
    ::_exit(0);
}
