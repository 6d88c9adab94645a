/*
 * Keeps a login item as one desktop entry file in the user's autostart folder. Registering writes
 * that file, unregistering deletes it and status() reads it back, so the file is the only record
 * and a change made to it by the desktop is seen at the next call. Failed writes and removals
 * surface as SMAppServiceError, while an unreadable entry simply counts as not registered.
 */
#include "platform/servicemanagement/SMAppService.h"

#include "platform/foundation/Files.h"
#include "platform/foundation/UserPaths.h"

#include <sstream>

namespace platform {

AutostartLoginItem::AutostartLoginItem(std::filesystem::path entryFile, std::string displayName,
    std::filesystem::path executable)
    : entryFile_(std::move(entryFile)), displayName_(std::move(displayName)), executable_(std::move(executable))
{
}

AutostartLoginItem AutostartLoginItem::mainApp(const Environment& env, std::string_view bundleID, std::string displayName)
{
    std::error_code ec;
    // The kernel's link gives the running binary's full path, however the program was started.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
    return AutostartLoginItem(userPreferencesDirectory(env) / "autostart" / (std::string(bundleID) + ".desktop"),
        std::move(displayName), executable);
}

std::string AutostartLoginItem::quotedExec(const std::filesystem::path& executable)
{
    std::string quoted = "\"";
    // First pass, the quoting: these four characters stay special inside double quotes. A dollar
    // sign becomes \$ here and \\$ after the second pass; one backslash ends up as four.
    for (char c : executable.string()) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    // A reader undoes the string escapes first, then the quoting.
    std::string out;
    for (char c : quoted) {
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        // A percent sign starts a field code in Exec, so a literal one is doubled.
        case '%': out += "%%"; break;
        default: out += c;
        }
    }
    return out;
}

std::string AutostartLoginItem::entryText() const
{
    // A line break in the name would end the Name line and let the rest be read as a key of its
    // own.
    std::string name;
    for (char c : displayName_)
        if (c != '\n' && c != '\r')
            name += c;
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + quotedExec(executable_)
        + "\nX-GNOME-Autostart-enabled=true\n";
}

void AutostartLoginItem::registerService()
{
    if (auto ec = createDirectories(entryFile_.parent_path()))
        throw SMAppServiceError("The login item could not be registered: " + ec.message());
    if (auto ec = writeFileAtomically(entryFile_, entryText(), 0644))
        throw SMAppServiceError("The login item could not be registered: " + ec.message());
}

void AutostartLoginItem::unregisterService()
{
    std::error_code ec;
    // Removing a file that does not exist sets no error, so unregistering twice succeeds.
    std::filesystem::remove(entryFile_, ec);
    if (ec)
        throw SMAppServiceError("The login item could not be removed: " + ec.message());
}

SMAppServiceStatus AutostartLoginItem::status() const
{
    std::error_code ec;
    std::string text = readFile(entryFile_, ec);
    if (ec)
        return SMAppServiceStatus::notRegistered;
    std::istringstream lines(text);
    // The entry may still exist yet be switched off: Hidden=true tells the desktop to treat it as
    // deleted.
    for (std::string line; std::getline(lines, line);)
        if (line == "Hidden=true")
            return SMAppServiceStatus::notRegistered;
    return SMAppServiceStatus::enabled;
}

} // namespace platform
