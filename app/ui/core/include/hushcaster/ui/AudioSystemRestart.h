#pragma once

#include "hushcaster/monitors/MonitorServices.h"

#include "platform/foundation/UnifiedLog.h"
#include "platform/system/AppleScript.h"

#include <functional>
#include <string>
#include <vector>

namespace hushcaster {

// A modal alert as the application shows it.
struct Alert {
    enum class Style { warning, informational, critical };
    Style style = Style::warning;
    std::string messageText;
    std::string informativeText;
    std::vector<std::string> buttons; // none: the single default "OK"
};
// The first button's response; the second is one more, and so on.
inline constexpr int kAlertFirstButtonReturn = 1000;

// Shows an alert and returns when it is dismissed. Threads: main actor.
class AlertPresenter {
public:
    virtual ~AlertPresenter() = default;
    virtual int runModal(const Alert& alert) = 0;
};

// What the restart needs: the alerts, the diagnostic log, the restart
// logger (subsystem "zip.Vellik.Hushcaster", category "AudioRestart") and
// the administrator shell the script runs its command with.
struct AudioSystemRestartServices {
    AlertPresenter& alerts;
    DiagLog log;
    platform::Logger restartLogger;
    platform::AdministratorShell& shell;
};

inline constexpr std::string_view kRestartCoreAudioScript =
    "do shell script \"/usr/bin/killall coreaudiod\" with administrator privileges";

// The user-initiated audio-system restart: asks for confirmation, then
// restarts the audio server through the privileged script; a cancelled
// authentication ends silently, any other failure is logged and shown.
// Synchronous. Threads: main actor.
void confirmAndRestartCoreAudio(AudioSystemRestartServices& services);

} // namespace hushcaster
