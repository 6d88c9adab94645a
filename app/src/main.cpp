// The menu-bar application: Qt's event loop as the main actor, the
// application value, its update coordinator and the menu-bar item.
//
// Our own options (besides the launch flags):
//   --scenario FILE    runs on the simulated audio world that FILE describes,
//                      stepped in time with the steady clock (without it, on
//                      PipeWire when its daemon answers, else on an empty
//                      world); when the file gives the run's "seconds",
//                      the application quits by itself then and writes the
//                      world's recordings;
//   --plug-in BUNDLE   the audio server loads this plug-in bundle into the
//                      world and publishes its devices (the virtual
//                      microphone HushcasterMicrophone.driver); on PipeWire,
//                      the audio server process serves the bundles of its
//                      folder;
//   --resources DIR    the application bundle's resources (the model "core";
//                      by default the resources beside or installed with the
//                      program);
//   --help             prints the usage and ends.
// The test entry built from this file (hushcaster-under-test) reads options
// of its own besides (TestRun.h).
// Quitting (from the menu, or on SIGTERM or SIGINT) posts the will-terminate
// notification: the controller stops its monitors and retires the engine,
// and the application waits (up to two seconds) for that teardown before it
// ends; a teardown that hangs is not waited for further.

#include "hushcaster/controller/AppState.h"
#include "hushcaster/diagnostics/AppLinks.h"
#include "hushcaster/diagnostics/LogUploader.h"
#include "hushcaster/drivermaintenance/DriverUpdater.h"
#include "hushcaster/drivermaintenance/SystemHelper.h"
#include "hushcaster/shared/DriverBundle.h"
#include "hushcaster/shared/DriverInstaller.h"
#include "hushcaster/engine/AudioEngine.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"
#include "hushcaster/engine/NeuralSuppressor.h"
#include "hushcaster/engine/PipelineEngine.h"
#include "hushcaster/ui/AudioSystemRestart.h"
#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/HushcasterApp.h"
#include "hushcaster/ui/MenuBarLabelView.h"
#include "hushcaster/ui/MenubarPopoverView.h"
#include "hushcaster/ui/PopoverPanel.h"
#include "hushcaster/ui/QtDialogs.h"
#include "hushcaster/ui/QtMainExecutor.h"
#include "hushcaster/ui/OnboardingViews.h"
#include "hushcaster/ui/SettingsView.h"
#include "hushcaster/ui/VoiceTestView.h"
#include "hushcaster/ui/StatusItem.h"
#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WidgetWindowRouter.h"

#include "CommandLine.h"
#include "TestRun.h"

#include "platform/audio/AudioServerShell.h"
#include "platform/audio/AudioWorld.h"
#include "platform/audio/Scenario.h"
#include "platform/audio/pipewire/AudioServerProcess.h"
#include "platform/audio/pipewire/PipeWireAudioWorld.h"
#include "platform/audio/plugin/PlugInDevicePublisher.h"
#include "platform/dispatch/DedicatedThreads.h"
#include "platform/dispatch/WorkExecutors.h"
#include "platform/foundation/SavePanel.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/security/TrustStore.h"
#include "platform/system/HotKeys.h"
#include "platform/system/MediaRemote.h"
#include "platform/system/NotificationCenter.h"
#include "platform/system/TerminationSignals.h"
#include "platform/system/UserNotificationCenter.h"

#include <sys/prctl.h>

#include <QApplication>
#include <QDesktopServices>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QUrl>
#include <QPointer>
#include <QSocketNotifier>
#include <QSystemTrayIcon>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <signal.h>
#include <unistd.h>

using namespace hushcaster;

namespace {

constexpr const char* kUsage = R"(usage: hushcaster [OPTION]...
Hushcaster, the menu-bar application: removes background noise from the
microphone and plays the clean voice into the virtual microphone "Hushcaster".
Without --scenario it runs on the desktop's PipeWire.

  --scenario FILE     run on the simulated audio world FILE describes; when it
                      gives its "seconds", quit by itself then and write the
                      world's recordings
  --plug-in BUNDLE    load this plug-in bundle (HushcasterMicrophone.driver)
                      into the simulated audio world
  --resources DIR     the application's resources (the model core.hcx); by
                      default those installed with it
  --uitest            start passive: no settings, devices or update feed
  --unregister-services       remove the login item and the helper daemon, then end
  --help              print this and end

Settings and logs go to the user's folders (~/.config, ~/.local/state). A
program run from its build folder never adds itself to the login items.
)";

// A program run from its build folder is a developer's: it never adds itself
// to the user's login items. An installed copy (anywhere else) registers
// itself once, on its first launch, as ~/.config/autostart/<id>.desktop.
bool runsFromBuildFolder()
{
    std::error_code ec;
    const auto exe = std::filesystem::weakly_canonical("/proc/self/exe", ec);
    const auto build = std::filesystem::weakly_canonical(HUSHCASTER_BUILD_FOLDER, ec);
    const auto relative = exe.lexically_relative(build);
    return !ec && !relative.empty() && *relative.begin() != "..";
}

struct BuildFolderLoginItem final : platform::SMAppService {
    void registerService() override
    {
        throw platform::SMAppServiceError("Hushcaster runs from its build folder; only an installed copy starts at login.");
    }
    void unregisterService() override {}
    platform::SMAppServiceStatus status() const override { return platform::SMAppServiceStatus::notRegistered; }
};

// The driver update flow as this build runs it: the driver it ships in its
// resources, and the helper daemon as the service of the system under
// systemRoot (SystemHelper: its systemd units, its socket, the installed
// helper's trust folder).
std::unique_ptr<DriverUpdater> makeDriverUpdater(platform::Executor& main, platform::Scheduler& scheduler,
    const platform::Clocks& clocks, platform::Executor& utility, DiagLog log, AlertPresenter& alerts,
    const std::filesystem::path& resources, const std::filesystem::path& systemRoot,
    std::function<void()> restartVirtualMic)
{
    const platform::Bundle app = platform::Bundle::main();
    SystemHelper helper = SystemHelper::at(systemRoot, HUSHCASTER_TRUST_DIR);
    return std::make_unique<DriverUpdater>(DriverUpdaterServices{
        .main = main,
        .scheduler = scheduler,
        .clocks = clocks,
        .utility = utility,
        .log = std::move(log),
        .mainBundle = platform::Bundle(app.bundleIdentifier(), app.infoDictionary(), resources),
        .installedDriverPath = helper.installedDriverPath,
        .driverCodeCheck = std::move(helper.driverCodeCheck),
        .daemon = std::move(helper.daemon),
        .openSystemSettingsLoginItems = [] {},
        .makeHelperConnection = std::move(helper.makeHelperConnection),
        .alerts = alerts,
        .activateApplication =
            [] {
                if (QWidget* window = QApplication::activeWindow()) {
                    window->raise();
                    window->activateWindow();
                }
            },
        .restartVirtualMic = std::move(restartVirtualMic),
    });
}

// The folder of the running program (wherever it was started from).
std::filesystem::path programFolder()
{
    return std::filesystem::path(QCoreApplication::applicationDirPath().toStdString());
}

// The application's resources (the model, the acknowledgements, the
// uninstaller): "resources" beside the program in its build folder (or a
// copy of that folder); <prefix>/share/hushcaster for the program installed
// as <prefix>/bin/hushcaster.
std::filesystem::path applicationResources()
{
    const std::filesystem::path folder = programFolder();
    std::error_code ec;
    if (std::filesystem::is_directory(folder / "resources", ec))
        return folder / "resources";
    return folder.parent_path() / "share" / "hushcaster";
}

// The audio server program: beside the application (installed, both are in
// <prefix>/bin), or in the build tree.
std::string audioServerProgram()
{
    const std::filesystem::path folder = programFolder();
    for (const auto& candidate : {folder / platform::kAudioServerProcessName,
             folder.parent_path() / "audioserver" / platform::kAudioServerProcessName})
        if (std::filesystem::exists(candidate))
            return candidate.string();
    return std::string("/usr/bin/") + platform::kAudioServerProcessName;
}

// It serves the plug-in folder of the system under systemRoot, or the
// folder of the bundle given.
std::filesystem::path audioServerFolder(const std::optional<std::string>& bundle, const std::filesystem::path& systemRoot)
{
    return bundle ? std::filesystem::absolute(*bundle).parent_path()
                  : systemRoot / std::filesystem::path(std::string(hushcaster::DriverInstaller::halPluginsDir)).relative_path();
}

std::vector<std::string> audioServerArguments(const std::optional<std::string>& bundle, const std::filesystem::path& systemRoot)
{
    if (bundle)
        return {"--plug-ins", audioServerFolder(bundle, systemRoot).string()};
    if (systemRoot != "/")
        return {"--root", systemRoot.string()};
    return {};
}

// Whether the folder holds a driver bundle for the audio server to publish.
bool holdsADriver(const std::filesystem::path& folder)
{
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
        if (entry.path().extension() == ".driver" && entry.path().filename().string().front() != '.')
            return true;
    return false;
}

} // namespace

int main(int argc, char** argv)
{
    // Other processes of the user may not attach to or read this one: the
    // privileged helper serves only a process that has done this.
    ::prctl(PR_SET_DUMPABLE, 0);
    // A peer that hangs up (the helper, an upload server, a TLS library's
    // write) must cost the application a failed write, never its life.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    if (std::find(arguments.begin() + 1, arguments.end(), "--help") != arguments.end()) {
        std::cout << kUsage;
        return 0;
    }
    std::string refusal;
    const std::unique_ptr<TestRun> testRun = makeTestRun(arguments, refusal);
    if (!refusal.empty()) {
        std::cerr << "hushcaster: " << refusal << "\n";
        return 2;
    }
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Hushcaster");
    QApplication::setFont(Fonts::font(13));
    // SIGTERM and SIGINT quit as the user does: the same termination runs.
    platform::TerminationSignals terminationSignals;
    QSocketNotifier signalNotifier(terminationSignals.fd(), QSocketNotifier::Read);
    QObject::connect(&signalNotifier, &QSocketNotifier::activated, &qapp, [&] {
        if (!terminationSignals.take().empty())
            QCoreApplication::quit();
    });

    const auto& env = platform::ProcessEnvironment::shared();
    const std::filesystem::path systemRoot = testRun ? testRun->systemRoot() : std::filesystem::path("/");
    std::unique_ptr<platform::ScenarioWorld> scenario;
    std::unique_ptr<platform::AudioWorld> emptyWorld;
    if (auto file = option(arguments, "--scenario")) {
        try {
            scenario = platform::loadScenario(*file, platform::AudioWorldMode::Stepped);
        } catch (const std::exception& e) {
            std::cerr << "hushcaster: scenario " << *file << ": " << e.what() << "\n";
            return 2;
        }
    }
    // A desktop's audio: PipeWire, with the audio server process serving the
    // virtual microphone (started here when none runs).
    // (The keeper ends the server it started after the world stopped
    // following PipeWire.)
    std::unique_ptr<platform::AudioServerKeeper> audioServerKeeper;
    std::unique_ptr<platform::PipeWireAudioWorld> pipeWire;
    if (!scenario) {
        std::string error;
        pipeWire = platform::PipeWireAudioWorld::connect("Hushcaster", error);
        if (pipeWire) {
            const auto program = testRun ? testRun->audioServerProgram() : std::nullopt;
            audioServerKeeper = std::make_unique<platform::AudioServerKeeper>(program.value_or(audioServerProgram()),
                audioServerArguments(option(arguments, "--plug-in"), systemRoot));
            // The controller reads the devices when it starts and builds its
            // pipeline a moment later. A desktop's audio server has published
            // its device long before; one started just now publishes it a
            // moment later, and a device that arrives between the two has the
            // pipeline built on its arrival and built again at the
            // controller's first build, which silences the output for a
            // quarter of a second.
            if (holdsADriver(audioServerFolder(option(arguments, "--plug-in"), systemRoot)))
                pipeWire->waitForAudioServerDevice(std::chrono::seconds(3));
        } else {
            std::cerr << "hushcaster: no PipeWire daemon is reachable (" << error
                      << "): running with no audio devices; start PipeWire, or give --scenario FILE\n";
            emptyWorld = std::make_unique<platform::AudioWorld>(platform::AudioWorldMode::RealTime);
        }
    }
    platform::AudioWorld& world = scenario ? *scenario->world : pipeWire ? pipeWire->world() : *emptyWorld;
    platform::ScopedCurrentAudioWorld currentWorld(world);
    std::unique_ptr<platform::PublishedPlugIn> plugIn;
    if (auto bundle = option(arguments, "--plug-in"); bundle && !pipeWire) {
        std::string error;
        plugIn = platform::PublishedPlugIn::load(world, *bundle, error);
        if (!plugIn) {
            std::cerr << "hushcaster: the audio server could not load " << *bundle << ": " << error << "\n";
            return 2;
        }
    }
    if (scenario) {
        if (auto missing = scenario->missingDevices(); !missing.empty()) {
            std::cerr << "hushcaster: scenario " << *option(arguments, "--scenario") << ": no device with UID \""
                      << missing.front() << "\" (neither in the file nor published by a plug-in)\n";
            return 2;
        }
    }
    // The world's time runs from here, with the application's.
    std::optional<platform::ScenarioPacer> pacer;
    if (scenario)
        pacer.emplace(*scenario);

    platform::Bundle::setMain(platform::Bundle("zip.Vellik.Hushcaster",
        {{"CFBundleName", std::string("Hushcaster")}, {"CFBundleShortVersionString", std::string(HUSHCASTER_VERSION)},
            {"CFBundleVersion", std::string(HUSHCASTER_BUILD_NUMBER)},
            {"SUFeedURL", std::string(HUSHCASTER_UPDATE_FEED_URL)}},
        [&]() -> std::filesystem::path {
            if (auto folder = option(arguments, "--resources"))
                return *folder;
            return applicationResources();
        }()));

    QtMainExecutor main;
    platform::SystemScheduler scheduler;
    platform::SystemClocks clocks;
    // Short work on a pool the controller's deadlines sleep on; whatever
    // blocks on threads of its own.
    platform::WorkExecutors work;
    platform::Executor& blocking = work.blocking();
    platform::SystemProcessInfo processInfo;
    auto& logger = DiagLogger::shared();
    auto osLog = std::make_shared<platform::StderrLogSink>();
    // Read at its first use: a passive launch never touches it.
    platform::FileUserDefaults defaults(platform::FileUserDefaults::standardFile(env, "zip.Vellik.Hushcaster"),
        [&logger](std::string_view message) {
            logger.log(DiagLogger::Level::error, "Settings", std::string(message), false);
        });
    platform::FreedesktopNotificationCenter notifications("Hushcaster");
    auto autostartItem = platform::AutostartLoginItem::mainApp(env, "zip.Vellik.Hushcaster", "Hushcaster");
    BuildFolderLoginItem buildFolderItem;
    platform::SMAppService& loginItem = runsFromBuildFolder() ? static_cast<platform::SMAppService&>(buildFolderItem)
                                                              : autostartItem;
    platform::PlainApplication application;
    platform::SharedApplication sharedApplication;
    sharedApplication.set(&application);
    platform::SystemCaptureAuthorization captureAuthorization;
    platform::CurlURLSession urlSession;
    // Nothing on Linux presses the global mute key, sends a headset command or
    // reports sleep and wake yet: these registries are where such sources
    // join. Will-terminate is posted when the application quits.
    platform::HotKeyRegistry hotKeys;
    platform::MPRemoteCommandCenter remoteCommands;
    platform::MPNowPlayingInfoCenter nowPlaying;
    platform::NotificationCenter applicationNotifications;
    platform::NotificationCenter workspaceNotifications;

    // The driver update flow, made once the alerts exist (below); the
    // application starts it 2 s after a normal launch.
    std::unique_ptr<DriverUpdater> driverUpdater;

    HushcasterApp app({
        .arguments = arguments,
        .environment = env,
        .classExists = {}, // no test framework classes exist in this process
        .bundle = platform::Bundle::main(),
        .operatingSystemVersion = processInfo.operatingSystemVersionString(),
        .main = main,
        .scheduler = scheduler,
        .log = diagLogTo(logger),
        .makeAppState =
            [&](bool runtimeEnabled) {
                return AppState::make(runtimeEnabled,
                    {main, scheduler, clocks, defaults, notifications, loginItem, sharedApplication,
                        captureAuthorization, diagLogTo(logger), osLog,
                        audioEngineFactory({.diagLogger = &logger,
                            .osLog = osLog,
                            .environment = &env,
                            .halRegistry = &HALOverrideOwnershipRegistry::shared()}),
                        work.shortWork(), blocking, blocking,
                        [] { return platform::Bundle::main().path("core", "hcx"); },
                        [&blocking](std::string path, int channels)
                            -> platform::Task<std::shared_ptr<NoiseSuppressor>> {
                            co_return co_await NeuralSuppressor::load(std::move(path), channels, blocking);
                        },
                        hotKeys, remoteCommands, nowPlaying, applicationNotifications, workspaceNotifications});
            },
        .makeUpdater =
            [&](bool passive) {
                return passive ? UpdaterCoordinator::makePassive(main)
                               : UpdaterCoordinator::make(
                                   {main, blocking, scheduler, defaults, &urlSession, platform::Bundle::main()});
            },
        .loginItem = loginItem,
        .daemon = [systemRoot](std::string_view) { return SystemHelper::at(systemRoot, HUSHCASTER_TRUST_DIR).daemon(); },
        .exit =
            [&](int status) {
                logger.flush();
                std::fflush(stdout);
                std::fflush(stderr);
                ::_exit(status);
            },
        .writeStandardError = [](std::string_view bytes) { std::cerr.write(bytes.data(), std::streamsize(bytes.size())); },
        .driverUpdateCheck =
            [&](bool interactive, std::function<bool()> isMicrophoneIdle,
                std::function<void(std::optional<std::string>)> setStatus) {
                if (!driverUpdater)
                    return;
                platform::spawn(main, scheduler, [&, interactive, isMicrophoneIdle, setStatus] {
                    return driverUpdater->updateIfNeeded(interactive, isMicrophoneIdle, setStatus);
                });
            },
    });

    const ColorScheme systemScheme = Theme::systemScheme();
    const auto scheme = [&] { return Theme::schemeFor(app.appState()->appearance(), systemScheme); };

    // The windows by identifier and the in-process notifications that reach
    // them (the settings sections).
    WidgetWindowRouter router;
    router.onWindowCreated = [&](std::string_view, QWidget* window) { Theme::apply(window, scheme()); };
    NotificationCenter notificationCenter;

    // The settings window and what its panes reach: the diagnostics export
    // (with a Qt save dialog) and upload, the audio-system restart, the
    // application's resources beside the executable.
    platform::SystemHost host;
    platform::LinuxSystemControls systemControls;
    // The export asks the user where to save; a test run on a scenario may
    // answer in the user's place.
    platform::SavePanel* answeredSavePanel = scenario && testRun ? testRun->answeredSavePanel() : nullptr;
    QtSavePanel askingSavePanel;
    LogUploader uploader({logger, env, osLog, platform::Bundle::main(), processInfo, host, systemControls,
        InstallationIdentifier::shared(), urlSession,
        answeredSavePanel ? *answeredSavePanel : static_cast<platform::SavePanel&>(askingSavePanel), blocking, clocks,
        AppLinks::diagnosticsUpload()});
    LogUploaderJobs diagnosticsJobs(uploader);
    QtAlertPresenter alerts;
    // Stands in for the system's administrator authentication.
    const auto authenticate = [] {
        return QMessageBox::question(QApplication::activeWindow(), "Hushcaster",
                   "Hushcaster wants to restart the audio server.\nAllow this?",
                   QMessageBox::Ok | QMessageBox::Cancel)
            == QMessageBox::Ok;
    };
    platform::AudioServerShell simulatedAudioServer(authenticate);
    platform::AudioServerRestartShell pipeWireAudioServer(authenticate);
    platform::AdministratorShell& audioServer = pipeWire
        ? static_cast<platform::AdministratorShell&>(pipeWireAudioServer)
        : simulatedAudioServer;
    AudioSystemRestartServices restartServices{alerts, diagLogTo(logger), audioRestartLogger(), audioServer};
    const std::filesystem::path resources = applicationResources();
    driverUpdater = makeDriverUpdater(main, scheduler, clocks, blocking, diagLogTo(logger), alerts, resources, systemRoot,
        [&restartServices] { confirmAndRestartCoreAudio(restartServices); });
    // The voice-test panel plays into the audio world's default output.
    const auto makeVoiceTestPanel = [&]() -> QWidget* {
        return new VoiceTestView(app.appState(), platform::HALAudioPlayer::factory());
    };
    router.registerWindow(WindowID::settings, [&]() -> QWidget* {
        auto* window = new SettingsView({app.appState(), app.updater(), notificationCenter, captureAuthorization,
            [] { openMicrophonePrivacySettings([](std::string_view) { return false; }); },
            [&] { confirmAndRestartCoreAudio(restartServices); },
            [&] {
                return AboutServices{main, scheduler, diagnosticsJobs, app.updater(), router,
                    [] { QTimer::singleShot(0, qApp, &QCoreApplication::quit); },
                    [resources](std::string_view name, std::string_view ext) -> std::optional<std::filesystem::path> {
                        auto file = resources / (std::string(name) + "." + std::string(ext));
                        if (std::filesystem::exists(file))
                            return file;
                        return std::nullopt;
                    },
                    [] { return std::filesystem::temp_directory_path(); },
                    [](const std::filesystem::path& file) {
                        QDesktopServices::openUrl(
                            QUrl::fromLocalFile(QString::fromStdString(file.parent_path().string())));
                    },
                    [](std::string_view url) {
                        return QDesktopServices::openUrl(QUrl(QString::fromUtf8(url.data(), qsizetype(url.size()))));
                    },
                    AboutPaneModel::shortVersion(platform::Bundle::main())};
            },
            makeVoiceTestPanel});
        window->resize(760, 580);
        return window;
    });

    // The onboarding window; its voice-test step shows the same panel.
    router.registerWindow(WindowID::onboarding, [&]() -> QWidget* {
        return new OnboardingWindow({app.appState(), captureAuthorization, main,
            [] { openMicrophonePrivacySettings([](std::string_view) { return false; }); },
            [&] {
                // Closed after the click that asked for it has been handled.
                QTimer::singleShot(0, qApp, [&] { router.dismissWindow(WindowID::onboarding); });
            },
            makeVoiceTestPanel});
    });

    // The status item and its panel with the status popover.
    // The tray host may start after the application (as at login): the item
    // looks for it every second until it is there.
    auto statusItem = std::make_unique<FollowingStatusItem>(
        [] { return QSystemTrayIcon::isSystemTrayAvailable(); }, std::chrono::seconds(1));
    QPointer<MenubarPopoverView> popover;
    PopoverPanel panel(!statusItem->isInTray(), [&popover](bool visible) {
        if (popover)
            popover->popoverVisibilityChanged(visible);
    });
    popover = new MenubarPopoverView(app.appState(), app.updater(), router, notificationCenter);
    panel.setContent(popover);
    Theme::apply(&panel, scheme());
    MenuBarLabelView menuBarLabel(app.appState(), *statusItem, systemScheme);
    statusItem->setToolTip("Hushcaster");
    statusItem->onActivated = [&] { panel.toggle(statusItem->anchorGeometry()); };
    statusItem->show();
    if (!statusItem->isInTray())
        logger.log(DiagLogger::Level::warn, "UI", "no system tray: the status popover opens as a window", false);
    statusItem->onTrayAppeared = [&] {
        panel.setAsWindow(false);
        logger.log(DiagLogger::Level::info, "UI", "system tray found: the status popover opens from its item", false);
    };
    // The label's first showing opens the window a first launch or a test
    // run asks for.
    QTimer::singleShot(0, &qapp, [&] { MenuBarLabel::openInitialWindow(arguments, *app.appState(), router); });

    // The appearance setting restyles the open windows at once.
    ColorScheme applied = scheme();
    bool restyleQueued = false;
    app.appState()->objectWillChange().connect([&] {
        if (restyleQueued)
            return;
        restyleQueued = true;
        QTimer::singleShot(0, &qapp, [&] {
            restyleQueued = false;
            if (scheme() == applied)
                return;
            applied = scheme();
            Theme::apply(&panel, applied);
            for (auto id : {WindowID::settings, WindowID::onboarding})
                if (QWidget* window = router.window(id))
                    Theme::apply(window, applied);
        });
    });

    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, [&] {
        for (auto id : {WindowID::settings, WindowID::onboarding})
            router.dismissWindow(id);
        applicationNotifications.post(platform::NSApplicationWillTerminateNotification);
        app.appState()->levelMonitor()->stop();
    });
    if (testRun)
        testRun->started(panel);

    // A scenario with its length: the run ends when the world's clock gets there.
    QTimer scenarioEnd;
    if (scenario && scenario->seconds) {
        QObject::connect(&scenarioEnd, &QTimer::timeout, &qapp, [&] {
            if (scenario->nowSeconds() < *scenario->seconds)
                return;
            scenarioEnd.stop();
            if (testRun && popover)
                testRun->scenarioEnded(panel);
            QCoreApplication::quit();
        });
        scenarioEnd.start(10);
    }

    qapp.exec();
    scenarioEnd.stop();
    // On quitting, the controller retired the engine (will-terminate); its
    // teardown runs on threads of its own while the main actor turns.
    if (auto transaction = app.appState()->terminationStopTransaction()) {
        QElapsedTimer waited;
        waited.start();
        while (!(transaction->tasks.fullStopTask && transaction->tasks.fullStopTask.done()) && waited.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!transaction->tasks.fullStopTask.done())
            logger.log(DiagLogger::Level::critical, "Lifecycle", "engine teardown still running at exit", true);
    }
    // Nothing waits for a hung teardown past its bound: the process ends
    // without destroying what the teardown still uses.
    const auto finish = [&](int status) {
        platform::exitNowIfBusy(work.blockingThreads(), status, [&] {
            logger.flush();
            std::fflush(stdout);
            std::fflush(stderr);
        });
        logger.flush();
        return status;
    };
    if (scenario && testRun && !testRun->finished(uploader, main, scheduler))
        return finish(1);
    pacer.reset();
    // The virtual microphone leaves while the application's objects still
    // stand (its removal reaches their listeners' queues).
    plugIn.reset();
    if (scenario && scenario->seconds) {
        try {
            scenario->saveRecordings();
        } catch (const std::exception& e) {
            std::cerr << "hushcaster: the scenario's recordings could not be written: " << e.what() << "\n";
            return finish(1);
        }
    }
    return finish(0);
}
