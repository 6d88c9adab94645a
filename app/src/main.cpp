// The menu-bar application: Qt's event loop as the main actor, the
// application value, its update coordinator and the menu-bar item.
//
// Our own options (besides the launch flags): --scenario FILE runs on the
// simulated audio world that FILE describes (an empty world otherwise);
// --quit-after SECONDS quits by itself (start-and-stop checks).

#include "hushcaster/controller/AppState.h"
#include "hushcaster/engine/AudioEngine.h"
#include "hushcaster/engine/HALOverrideOwnershipRegistry.h"
#include "hushcaster/engine/NeuralSuppressor.h"
#include "hushcaster/engine/PipelineEngine.h"
#include "hushcaster/ui/Fonts.h"
#include "hushcaster/ui/HushcasterApp.h"
#include "hushcaster/ui/MenuBarLabelView.h"
#include "hushcaster/ui/MenubarPopoverView.h"
#include "hushcaster/ui/PopoverPanel.h"
#include "hushcaster/ui/QtMainExecutor.h"
#include "hushcaster/ui/StatusItem.h"
#include "hushcaster/ui/Theme.h"
#include "hushcaster/ui/WidgetWindowRouter.h"

#include "platform/audio/AudioWorld.h"
#include "platform/audio/Scenario.h"
#include "platform/dispatch/ConcurrentQueue.h"
#include "platform/dispatch/DedicatedThreads.h"
#include "platform/foundation/SystemInfo.h"
#include "platform/system/UserNotificationCenter.h"

#include <QApplication>
#include <QPointer>
#include <QSystemTrayIcon>
#include <QTimer>

#include <cstdio>
#include <iostream>
#include <unistd.h>

using namespace hushcaster;

namespace {

std::optional<std::string> option(const std::vector<std::string>& args, std::string_view name)
{
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == name)
            return args[i + 1];
    return std::nullopt;
}

// Until the helper daemon can be registered here, no daemon definition is
// found: unregistering it is then already done.
struct AbsentDaemon final : platform::SMAppService {
    void registerService() override { throw platform::SMAppServiceError("The helper daemon is not installed."); }
    void unregisterService() override {}
    platform::SMAppServiceStatus status() const override { return platform::SMAppServiceStatus::notFound; }
};

} // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> arguments(argv, argv + argc);
    QApplication qapp(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    QApplication::setApplicationName("Hushcaster");
    QApplication::setFont(Fonts::font(13));

    const auto& env = platform::ProcessEnvironment::shared();
    std::unique_ptr<platform::ScenarioWorld> scenario;
    std::unique_ptr<platform::AudioWorld> emptyWorld;
    if (auto file = option(arguments, "--scenario")) {
        try {
            scenario = platform::loadScenario(*file, platform::AudioWorldMode::RealTime);
        } catch (const std::exception& e) {
            std::cerr << "hushcaster: scenario " << *file << ": " << e.what() << "\n";
            return 2;
        }
    } else {
        emptyWorld = std::make_unique<platform::AudioWorld>(platform::AudioWorldMode::RealTime);
    }
    platform::ScopedCurrentAudioWorld currentWorld(scenario ? *scenario->world : *emptyWorld);

    platform::Bundle::setMain(platform::Bundle("zip.Vellik.Hushcaster",
        {{"CFBundleName", std::string("Hushcaster")}, {"CFBundleShortVersionString", std::string(HUSHCASTER_VERSION)},
            {"CFBundleVersion", std::string(HUSHCASTER_BUILD_NUMBER)}}));

    QtMainExecutor main;
    platform::SystemScheduler scheduler;
    platform::SystemClocks clocks;
    platform::ConcurrentQueue background(2);
    // Engine starts and stops and model loads block: threads of their own,
    // so the pool's timers always fire.
    platform::DedicatedThreads blocking;
    platform::SystemProcessInfo processInfo;
    auto& logger = DiagLogger::shared();
    auto osLog = std::make_shared<platform::StderrLogSink>();
    platform::FileUserDefaults defaults(platform::FileUserDefaults::standardFile(env, "zip.Vellik.Hushcaster"));
    platform::FreedesktopNotificationCenter notifications("Hushcaster");
    auto loginItem = platform::AutostartLoginItem::mainApp(env, "zip.Vellik.Hushcaster", "Hushcaster");
    platform::PlainApplication application;
    platform::SharedApplication sharedApplication;
    sharedApplication.set(&application);
    platform::SystemCaptureAuthorization captureAuthorization;
    platform::CurlURLSession urlSession;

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
                        background.at(platform::Priority::utility), blocking, blocking,
                        [] { return platform::Bundle::main().path("core", "hcx"); },
                        [&blocking](std::string path, int channels)
                            -> platform::Task<std::shared_ptr<NoiseSuppressor>> {
                            co_return co_await NeuralSuppressor::load(std::move(path), channels, blocking);
                        }});
            },
        .makeUpdater =
            [&](bool passive) {
                return passive ? UpdaterCoordinator::makePassive(main)
                               : UpdaterCoordinator::make(
                                   {main, background, scheduler, defaults, &urlSession, platform::Bundle::main()});
            },
        .loginItem = loginItem,
        .daemon = [](std::string_view) { return std::make_unique<AbsentDaemon>(); },
        .exit =
            [&](int status) {
                logger.flush();
                std::fflush(stdout);
                std::fflush(stderr);
                ::_exit(status);
            },
        .writeStandardError = [](std::string_view bytes) { std::cerr.write(bytes.data(), std::streamsize(bytes.size())); },
        .driverUpdateCheck = {}, // the driver update flow joins here
    });

    const ColorScheme systemScheme = Theme::systemScheme();
    const auto scheme = [&] { return Theme::schemeFor(app.appState()->appearance(), systemScheme); };

    // The windows by identifier and the in-process notifications that reach
    // them (the settings sections).
    WidgetWindowRouter router;
    router.onWindowCreated = [&](std::string_view, QWidget* window) { Theme::apply(window, scheme()); };
    NotificationCenter notificationCenter;

    // The status item and its panel with the status popover.
    auto statusItem = makeStatusItem(QSystemTrayIcon::isSystemTrayAvailable());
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

    QObject::connect(&qapp, &QCoreApplication::aboutToQuit, [&] { app.appState()->levelMonitor()->stop(); });
    if (auto seconds = option(arguments, "--quit-after"))
        QTimer::singleShot(int(std::stod(*seconds) * 1000), &qapp, &QCoreApplication::quit);

    qapp.exec();
    logger.flush();
    return 0;
}
