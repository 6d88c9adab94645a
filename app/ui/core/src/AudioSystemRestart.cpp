/*
 * Restarts Core Audio once the user has confirmed it. A modal alert asks first, a script run
 * through the shell service does the work, and the outcome goes to the logs, with a second alert
 * when the script fails.
 */
#include "hushcaster/ui/AudioSystemRestart.h"

namespace hushcaster {

void confirmAndRestartCoreAudio(AudioSystemRestartServices& services)
{
    const int response = services.alerts.runModal({Alert::Style::warning, "Restart audio system?",
        "This stops the virtual mic's audio for 1-2 seconds while the audio server reloads its audio plug-ins. Use "
        "this if the Hushcaster virtual mic isn't showing up in Zoom, Discord, or other apps.",
        {"Restart", "Cancel"}});
    // Every response but the first button, "Restart", ends here, before anything is logged or run.
    if (response != kAlertFirstButtonReturn)
        return;

    // Logged ahead of the script, so the request is on record even when the restart then fails.
    services.log(DiagLogger::Level::critical, "Pipeline",
        "Restart virtual mic: user-initiated killall coreaudiod (resets the system audio daemon + virtual-device "
        "routing)",
        true);

    platform::NSAppleScript script(std::string(kRestartCoreAudioScript), services.shell);
    if (auto error = script.executeAndReturnError()) {
        services.restartLogger.error("coreaudiod restart failed: " + platform::describe(*error));
        auto number = error->find(platform::NSAppleScriptErrorNumber);
        if (number != error->end()) {
            // A cancelled script is the user's choice, so it gets no failure alert. An error
            // number that is missing or not held as a long is treated as a real failure.
            if (const auto* n = std::get_if<long>(&number->second); n && *n == platform::kUserCanceledErrorNumber)
                return;
        }
        // Stays empty when the error carries no text; the log then says "unknown" and the alert
        // "Unknown error."
        std::optional<std::string> message;
        if (auto m = error->find(platform::NSAppleScriptErrorMessage); m != error->end())
            if (const auto* text = std::get_if<std::string>(&m->second))
                message = *text;
        services.log(DiagLogger::Level::error, "Pipeline", "coreaudiod restart failed: " + message.value_or("unknown"),
            true);
        services.alerts.runModal({Alert::Style::critical, "Couldn't restart audio", message.value_or("Unknown error."), {}});
        return;
    }
    services.restartLogger.info("coreaudiod restart issued");
    services.log(DiagLogger::Level::critical, "Pipeline",
        "coreaudiod restart issued OK — pipeline will rebuild as devices re-enumerate", true);
}

} // namespace hushcaster
