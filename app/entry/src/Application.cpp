// The application's composition (Application.h).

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
#include "hushcaster/ui/FileViewer.h"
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

#include "hushcaster/entry/Application.h"
#include "hushcaster/entry/LoadPaths.h"
#include "hushcaster/entry/ApplicationAudio.h"
#include "hushcaster/entry/ApplicationFiles.h"
#include "hushcaster/entry/ProcessEnd.h"

#include "platform/audio/AudioServerShell.h"
#include "platform/audio/pipewire/AudioServerProcess.h"
#include "platform/dispatch/DedicatedThreads.h"
#include "platform/dispatch/WorkExecutors.h"
#include "platform/foundation/SavePanel.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/security/TrustStore.h"
#include "platform/system/HotKeys.h"
#include "platform/system/MediaRemote.h"
#include "platform/system/NotificationCenter.h"
#include "platform/system/SingleInstance.h"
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
#include <optional>
#include <signal.h>
#include <unistd.h>

namespace hushcaster {

namespace {

namespace fs = std::filesystem;

// A program run from its build folder is a developer's: it never adds itself
// to the user's login items. An installed copy (anywhere else) registers
// itself once, on its first launch, as ~/.config/autostart/<id>.desktop.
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
fs::path programFolder()
{
    return fs::path(QCoreApplication::applicationDirPath().toStdString());
}

} // namespace

int runApplication(int argc, char** argv, const TestRunEntry& testEntry)
{
    // Other processes of the user may not attach to or read this one: the
    // privileged helper serves only a process that has done this.
    ::prctl(PR_SET_DUMPABLE, 0);
    // Installed, no plug-in folder of the user's is read into the process.
    if (!runsFromBuildFolder("/proc/self/exe", HUSHCASTER_BUILD_FOLDER))
        forgetUserLoadPaths();
    // A peer that hangs up (the helper, an upload server, a TLS library's
    // write) must cost the application a failed write, never its life.
    ::signal(SIGPIPE, SIG_IGN);
    const std::vector<std::string> arguments(argv, argv + argc);
    // The command line first: a refused one, or --help, touches nothing.
    const CommandLineCheck check = checkCommandLine(arguments, testEntry.options);
    if (!check.refusal.empty()) {
        std::cerr << "hushcaster: " << check.refusal << "\n" << usage();
        return 2;
    }
    if (check.helpAsked) {
        std::cout << usage();
        return 0;
    }
    std::string refusal;
    const std::unique_ptr<TestRun> testRun = testEntry.make ? testEntry.make(arguments, refusal) : nullptr;
    if (!refusal.empty()) {
        std::cerr << "hushcaster: " << refusal << "\n";
        return 2;
    }
    const auto& env = platform::ProcessEnvironment::shared();
    // The launch mode, before anything is touched: a passive launch never
    // reaches the desktop's audio (HushcasterApp decides the same again).
    const bool passive = isPassiveLaunch(arguments, env, {});
    // One copy per settings file: a later launch brings the running copy's
    // popover forward and ends, before it touches the audio system.
    std::unique_ptr<platform::SingleInstance> instance;
    if (!passive) {
        auto launch = platform::SingleInstance::claim(platform::SingleInstance::runtimeFolder(env),
            platform::SingleInstance::nameFor("zip.Vellik.Hushcaster",
                platform::FileUserDefaults::standardFile(env, "zip.Vellik.Hushcaster")));
        if (launch.outcome == platform::SingleInstance::Outcome::handedOver)
            return 0;
        if (launch.outcome == platform::SingleInstance::Outcome::unanswered) {
            std::cerr << "hushcaster: Hushcaster runs already and does not answer (" << launch.detail << ")\n";
            return 1;
        }
        if (launch.outcome == platform::SingleInstance::Outcome::unavailable)
            std::cerr << "hushcaster: a second copy cannot be told apart (" << launch.detail << "); starting anyway\n";
        instance = std::move(launch.instance);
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

    const fs::path systemRoot = testRun ? testRun->systemRoot() : fs::path("/");
    std::unique_ptr<ApplicationAudio> audio;
    try {
        const auto program = testRun ? testRun->audioServerProgram() : std::nullopt;
        audio = ApplicationAudio::make({
            .scenarioFile = option(arguments, "--scenario"),
            .plugIn = option(arguments, "--plug-in"),
            .passive = passive,
            .systemRoot = systemRoot,
            .audioServerProgram = program.value_or(audioServerProgram(programFolder())),
            .warn = [](const std::string& text) { std::cerr << "hushcaster: " << text << "\n"; },
            .log = [](const std::string& text) { DiagLogger::shared().log(DiagLogger::Level::warn, "Audio", text, false); },
        });
    } catch (const AudioSetupRefused& e) {
        std::cerr << "hushcaster: " << e.what() << "\n";
        return 2;
    }
    platform::ScenarioWorld* const scenario = audio->scenario();
    const bool onPipeWire = audio->backEnd() == AudioBackEnd::pipeWire;
    // The world's time runs from here, with the application's.
    audio->startPacing();

    platform::Bundle::setMain(platform::Bundle("zip.Vellik.Hushcaster",
        {{"CFBundleName", std::string("Hushcaster")}, {"CFBundleShortVersionString", std::string(HUSHCASTER_VERSION)},
            {"CFBundleVersion", std::string(HUSHCASTER_BUILD_NUMBER)},
            {"SUFeedURL", std::string(HUSHCASTER_UPDATE_FEED_URL)}},
        [&]() -> std::filesystem::path {
            if (auto folder = option(arguments, "--resources"))
                return *folder;
            return applicationResources(programFolder());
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
    platform::SMAppService& loginItem = runsFromBuildFolder("/proc/self/exe", HUSHCASTER_BUILD_FOLDER) ? static_cast<platform::SMAppService&>(buildFolderItem)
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
                        [&logger, reported = false]() mutable {
                            return modelFile(platform::Bundle::main(), [&](std::string line) {
                                if (std::exchange(reported, true))
                                    return;
                                logger.log(DiagLogger::Level::error, "Model", line, true);
                                std::cerr << "hushcaster: " << line << "\n";
                            });
                        },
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
                                   {main, blocking, scheduler, defaults, &urlSession, platform::Bundle::main(), osLog});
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
    platform::AdministratorShell& audioServer = onPipeWire
        ? static_cast<platform::AdministratorShell&>(pipeWireAudioServer)
        : simulatedAudioServer;
    AudioSystemRestartServices restartServices{alerts, diagLogTo(logger), platform::Logger("zip.Vellik.Hushcaster", "AudioRestart", osLog), audioServer};
    const fs::path resources = applicationResources(programFolder());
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
                    [&env] { return temporaryFolder(env); },
                    [](const std::filesystem::path& file, std::function<void(bool)> answered) {
                        revealInFileViewer(file, std::move(answered));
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
    std::optional<QSocketNotifier> reopenNotifier;
    if (instance) {
        reopenNotifier.emplace(instance->fd(), QSocketNotifier::Read);
        QObject::connect(&*reopenNotifier, &QSocketNotifier::activated, &qapp, [&] {
            if (instance->takeReopenRequests() == 0)
                return;
            logger.log(DiagLogger::Level::info, "UI", "another launch handed over: the popover comes forward", false);
            if (panel.isVisible() && !panel.isMinimized())
                panel.activateWindow();
            else
                panel.toggle(statusItem->anchorGeometry());
        });
    }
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
    bool teardownHung = false;
    if (auto transaction = app.appState()->terminationStopTransaction()) {
        QElapsedTimer waited;
        waited.start();
        while (!(transaction->tasks.fullStopTask && transaction->tasks.fullStopTask.done()) && waited.elapsed() < 2000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        if (!transaction->tasks.fullStopTask.done()) {
            logger.log(DiagLogger::Level::critical, "Lifecycle", "engine teardown still running at exit", true);
            teardownHung = true;
        }
    }
    // A model load, a feed read or an upload still running ends by itself
    // and is waited for; only a hung teardown (or work far past its time)
    // ends the process at once, and then the audio server this application
    // started goes first.
    const auto finish = [&](int status) {
        endBlockingWork(work.blockingThreads(), teardownHung, std::chrono::seconds(10),
            {
                .turnMainActor = [] { QCoreApplication::processEvents(QEventLoop::AllEvents, 10); },
                .beforeForcedExit =
                    [&] {
                        if (!teardownHung)
                            logger.log(DiagLogger::Level::critical, "Lifecycle",
                                "blocking work still running 10 s after quitting: the process ends without it", true);
                        audio->endAudioServer();
                        logger.flush();
                        std::fflush(stdout);
                        std::fflush(stderr);
                    },
            },
            status);
        logger.flush();
        return status;
    };
    const bool testRunFinished = !(scenario && testRun) || testRun->finished(uploader, main, scheduler);
    // The virtual microphone leaves while the application's objects still
    // stand (its removal reaches their listeners' queues), whatever the end.
    audio->stopPacingAndUnpublish();
    if (!testRunFinished)
        return finish(1);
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

} // namespace hushcaster
