/*
 * Judges a program's arguments against three tables of options and answers with a
 * CommandLineCheck: a refusal text for the first argument that does not fit, or an empty refusal.
 * Each argument is looked up among the application's own options, then the caller's extra ones,
 * then Qt's. Values are only checked for being there; none is interpreted or handed back. The
 * tables are constants, so the functions share no changing state.
 */
#include "hushcaster/entry/CommandLine.h"

#include <algorithm>
#include <array>

namespace hushcaster {

namespace {

// These names carry their dashes because they are compared with the whole argument, so
// "--uitest=1" matches nothing here. The names in kToolkitOptions are bare, since the dashes and
// any "=value" are cut off before that lookup.
constexpr std::array kApplicationOptions{
    OptionSpec{"--scenario", true},
    OptionSpec{"--plug-in", true},
    OptionSpec{"--resources", true},
    OptionSpec{"--uitest", false},
    OptionSpec{"--uitest-open-settings", false},
    OptionSpec{"--uitest-open-onboarding", false},
    OptionSpec{"--unregister-services", false},
    OptionSpec{"--help", false},
};

// What QGuiApplication and QApplication document as their own command-line
// options: Qt reads and removes them when the application object is made.
// Qt takes each with one dash or two, and a value after "=" as well as in
// the next argument.
constexpr std::array kToolkitOptions{
    OptionSpec{"platform", true},
    OptionSpec{"platformpluginpath", true},
    OptionSpec{"platformtheme", true},
    OptionSpec{"plugin", true},
    OptionSpec{"qwindowgeometry", true},
    OptionSpec{"qwindowicon", true},
    OptionSpec{"qwindowtitle", true},
    OptionSpec{"session", true},
    OptionSpec{"display", true},
    OptionSpec{"geometry", true},
    OptionSpec{"style", true},
    OptionSpec{"stylesheet", true},
    OptionSpec{"reverse", false},
    OptionSpec{"widgetcount", false},
};

// CommandLineTests searches this text for two spaces, the name and one space for every entry of
// kApplicationOptions, so a new option needs its line here in that form.
constexpr std::string_view kUsage = R"(usage: hushcaster [OPTION]...
Hushcaster, the menu-bar application: removes background noise from the
microphone and plays the clean voice into the virtual microphone "Hushcaster".
Without --scenario it runs on the desktop's PipeWire.

  --scenario FILE     run on the simulated audio world FILE describes; when it
                      gives its "seconds", quit by itself then and write the
                      world's recordings
  --plug-in BUNDLE    load this plug-in bundle (HushcasterMicrophone.driver)
                      into the simulated audio world
  --resources DIR     the application's resources (the model core.hcx); by
                      default those beside the program or installed with it
  --uitest            start passive: no settings, devices, audio server or
                      update feed
  --uitest-open-settings      open the settings window at launch
  --uitest-open-onboarding    open the welcome window at launch
  --unregister-services       remove the login item and the helper daemon, then end
  --help              print this and end

Settings and logs go to the user's folders (~/.config, ~/.local/state). A
program run from its build folder never adds itself to the login items.
)";

// Matches the exact name, letter case included. The result points into the caller's table and is
// null when no entry has that name.
const OptionSpec* find(std::span<const OptionSpec> options, std::string_view name)
{
    const auto it = std::find_if(options.begin(), options.end(), [&](const OptionSpec& o) { return o.name == name; });
    return it == options.end() ? nullptr : &*it;
}

} // namespace

std::span<const OptionSpec> applicationOptions() { return kApplicationOptions; }

std::string_view usage() { return kUsage; }

CommandLineCheck checkCommandLine(const std::vector<std::string>& arguments, std::span<const OptionSpec> extra)
{
    CommandLineCheck check;
    // Index 0 is the program's path and is skipped; an empty list is accepted too.
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& argument = arguments[i];
        const OptionSpec* known = find(kApplicationOptions, argument);
        if (!known)
            known = find(extra, argument);
        if (known) {
            // Help does not end the check: "--help --bogus" comes back with helpAsked set and a
            // refusal as well.
            if (known->name == "--help")
                check.helpAsked = true;
            // The increment steps over the value, whatever it looks like: in "--resources
            // --uitest" the second word is the folder. A flag never reaches the increment, because
            // takesValue is tested first.
            if (known->takesValue && ++i == arguments.size()) {
                check.refusal = "missing value after '" + argument + "'";
                return check;
            }
            continue;
        }
        // A lone "-" is too short for this branch and is refused below as an unexpected argument.
        if (argument.size() > 1 && argument[0] == '-') {
            // For "-style=Fusion", bare is "style=Fusion", equals is 5 and the name looked up is
            // "style". Without "=", equals is npos and substr takes the whole of bare.
            const std::string_view bare = std::string_view(argument).substr(argument[1] == '-' ? 2 : 1);
            const std::size_t equals = bare.find('=');
            if (const OptionSpec* toolkit = find(kToolkitOptions, bare.substr(0, equals))) {
                if (equals != std::string_view::npos && !toolkit->takesValue) {
                    check.refusal = "unexpected value in '" + argument + "'";
                    return check;
                }
                // The next argument is consumed only when there is no "=", so "-style=Fusion
                // --uitest" still sees --uitest as an option.
                if (toolkit->takesValue && equals == std::string_view::npos && ++i == arguments.size()) {
                    check.refusal = "missing value after '" + argument + "'";
                    return check;
                }
                continue;
            }
            check.refusal = "unknown option '" + argument + "'";
            return check;
        }
        check.refusal = "unexpected argument '" + argument + "'";
        return check;
    }
    return check;
}

} // namespace hushcaster
