/*
 * Finds a socket unit and the service unit beside it under a given root, and tells from the socket
 * file on disk whether an administrator has enabled the daemon. readSystemdSocketService() turns
 * the two texts into a socket path and program words, or an error text. SystemdDaemonService calls
 * it afresh for every status(), so nothing is cached. Registering and unregistering change nothing
 * on the system: they return or throw according to that status.
 */
#include "platform/servicemanagement/SystemdUnits.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

namespace fs = std::filesystem;

// The value of the last "key=value" line of section in a unit file's text.
std::optional<std::string> unitValue(const std::string& text, const std::string& section, const std::string& key)
{
    // Stays empty when the key is absent, but holds an empty string for a bare "key=". Callers
    // have to tell the two apart or treat both as missing.
    std::optional<std::string> value;
    std::string current;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        const auto start = line.find_first_not_of(" \t");
        if (start == std::string::npos || line[start] == '#' || line[start] == ';')
            continue;
        line = line.substr(start);
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
            line.pop_back();
        if (line.front() == '[') {
            current = line;
            continue;
        }
        const auto equals = line.find('=');
        // Lines ahead of the first header are skipped too, since current is still empty then and
        // matches no bracketed name.
        if (current != "[" + section + "]" || equals == std::string::npos)
            continue;
        std::string name = line.substr(0, equals);
        while (!name.empty() && (name.back() == ' ' || name.back() == '\t'))
            name.pop_back();
        if (name == key) {
            // Blanks around the equals sign are dropped: "Key = /run/x" gives the name "Key" and
            // the value "/run/x".
            const auto begin = line.find_first_not_of(" \t", equals + 1);
            value = begin == std::string::npos ? std::string() : line.substr(begin);
        }
    }
    return value;
}

std::optional<std::string> readText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

// Appending an absolute path with / would discard root, so the leading slash goes first: /srv and
// /etc/x give /srv/etc/x.
fs::path under(const fs::path& root, const fs::path& absolute)
{
    return root / absolute.relative_path();
}

// Owned by root and writable by nobody else.
bool rootSealed(const struct stat& st)
{
    // Mode 0755 passes; 0775 and 01777 fail on the group or other write bit.
    return st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

} // namespace

std::optional<SystemdSocketService> readSystemdSocketService(const fs::path& root, const std::string& name,
    std::string& error)
{
    // The name becomes part of a file name, so a slash or a leading dot is refused before any path
    // is built from it.
    if (name.empty() || name.find('/') != std::string::npos || name[0] == '.') {
        error = "Invalid service name";
        return std::nullopt;
    }
    // The order is the precedence. The first folder holding the socket unit decides: if its
    // service unit is missing or either text is unusable, the search ends with an error instead of
    // trying the next folder.
    for (const char* folder : {"/etc/systemd/system", "/usr/local/lib/systemd/system", "/lib/systemd/system",
             "/usr/lib/systemd/system"}) {
        const fs::path units = under(root, folder);
        const auto socket = readText(units / (name + ".socket"));
        if (!socket)
            continue;
        const auto service = readText(units / (name + ".service"));
        if (!service) {
            error = name + ".service is missing beside its socket unit in " + std::string(folder);
            return std::nullopt;
        }
        SystemdSocketService result{name, {}, {}};
        const auto listen = unitValue(*socket, "Socket", "ListenSequentialPacket");
        if (!listen || listen->empty() || (*listen)[0] != '/') {
            error = name + ".socket has no ListenSequentialPacket= path";
            return std::nullopt;
        }
        result.socketPath = *listen;
        // Splits at white space only; quotes and specifiers are not interpreted. A value with a
        // prefix, such as "-/usr/bin/x", is refused below because its first character is not a
        // slash.
        std::istringstream words(unitValue(*service, "Service", "ExecStart").value_or(""));
        for (std::string word; words >> word;)
            result.execStart.push_back(word);
        if (result.execStart.empty() || result.execStart.front()[0] != '/') {
            error = name + ".service has no ExecStart= program";
            return std::nullopt;
        }
        return result;
    }
    error = "Service definition not found";
    return std::nullopt;
}

SystemdDaemonService::SystemdDaemonService(fs::path root, std::string name)
    : root_(std::move(root)), name_(std::move(name))
{
}

SMAppServiceStatus SystemdDaemonService::status() const
{
    std::string error;
    const auto service = readSystemdSocketService(root_, name_, error);
    // The error text is dropped here: absent and unusable units both count as notFound.
    if (!service)
        return SMAppServiceStatus::notFound;
    const fs::path socket = under(root_, service->socketPath);
    struct stat folder {}, st {};
    // lstat does not follow a final symbolic link, so a link in place of the folder or the socket
    // fails the type test. The folder matters as much as the socket, because whoever can write it
    // can replace what lies inside. The socket's own write bits are not tested, as clients need
    // write permission to connect.
    if (::lstat(socket.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) && rootSealed(folder)
        && ::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == 0)
        return SMAppServiceStatus::enabled;
    return SMAppServiceStatus::requiresApproval;
}

void SystemdDaemonService::registerService()
{
    // Enabling is left to the administrator, so this only succeeds when that has already happened;
    // the message otherwise carries the command to run.
    switch (status()) {
    case SMAppServiceStatus::enabled:
        return;
    case SMAppServiceStatus::notFound:
        throw SMAppServiceError("The helper daemon is not installed (no " + name_ + ".socket unit).");
    default:
        throw SMAppServiceError("The administrator has not enabled the helper daemon: systemctl enable --now "
            + name_ + ".socket");
    }
}

void SystemdDaemonService::unregisterService()
{
    // With no usable units there is nothing to stop, so this counts as done.
    if (status() == SMAppServiceStatus::notFound)
        return;
    throw SMAppServiceError("The helper daemon is a service of the system: only the administrator stops it "
                            "(systemctl disable --now " + name_ + ".socket).");
}

} // namespace platform
