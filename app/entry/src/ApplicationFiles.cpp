/*
 * Works out, from the program's folder, the command line's options and the environment, which
 * paths the application uses, and what it tells the audio server at its start. The functions keep
 * no state and create nothing on disk; they only look. Most answer a failed look-up with a
 * fallback or false, while the temporary folder throws. The audio server's arguments and the
 * driver check both build on the same plug-in folder, so the application looks where the server is
 * told to.
 */
#include "hushcaster/entry/ApplicationFiles.h"

#include "hushcaster/shared/DriverInstaller.h"

#include "platform/audio/pipewire/AudioServerProcess.h"

#include <stdexcept>
#include <system_error>

namespace hushcaster {

namespace fs = std::filesystem;

fs::path applicationResources(const fs::path& programFolder)
{
    std::error_code ec;
    if (fs::is_directory(programFolder / "resources", ec))
        return programFolder / "resources";
    // Returned unchecked: a program in /usr/bin gets /usr/share/hushcaster even if that folder is
    // absent.
    return programFolder.parent_path() / "share" / "hushcaster";
}

std::string audioServerProgram(const fs::path& programFolder)
{
    std::error_code ec;
    for (const auto& candidate : {programFolder / platform::kAudioServerProcessName,
             programFolder.parent_path() / "audioserver" / platform::kAudioServerProcessName})
        if (fs::exists(candidate, ec))
            return candidate.string();
    // Else where this build installs it.
    return (fs::path(HUSHCASTER_INSTALL_BINDIR) / platform::kAudioServerProcessName).string();
}

fs::path audioServerFolder(const std::optional<std::string>& bundle, const fs::path& systemRoot)
{
    // A bare bundle name has no parent until it is made absolute. The driver folder must lose its
    // leading slash, or joining it would discard systemRoot.
    return bundle ? fs::absolute(*bundle).parent_path()
                  : systemRoot / fs::path(std::string(DriverInstaller::halPluginsDir)).relative_path();
}

std::vector<std::string> audioServerArguments(const std::optional<std::string>& bundle, const fs::path& systemRoot)
{
    // A given bundle wins over a systemRoot other than "/".
    if (bundle)
        return {"--plug-ins", audioServerFolder(bundle, systemRoot).string()};
    if (systemRoot != "/")
        return {"--root", systemRoot.string()};
    return {};
}

bool holdsADriver(const fs::path& folder)
{
    std::error_code ec;
    // A missing or unreadable folder yields no entries, hence false; hidden names are skipped.
    for (const auto& entry : fs::directory_iterator(folder, ec))
        if (entry.path().extension() == ".driver" && entry.path().filename().string().front() != '.')
            return true;
    return false;
}

bool runsFromBuildFolder(const fs::path& program, const fs::path& build)
{
    std::error_code ec;
    // Resolves links, so /proc/self/exe becomes the executable's real path.
    const auto exe = fs::weakly_canonical(program, ec);
    if (ec)
        return false;
    const auto folder = fs::weakly_canonical(build, ec);
    if (ec)
        return false;
    const auto relative = exe.lexically_relative(folder);
    // Compared by whole components: for build folder /b, /b/app/x gives app/x and counts, while
    // /b2/x gives ../b2/x and does not.
    return !relative.empty() && *relative.begin() != "..";
}

fs::path temporaryFolder(const platform::Environment& environment)
{
    const std::optional<std::string> named = environment.get("TMPDIR");
    // An empty TMPDIR counts as unset.
    const fs::path folder = named && !named->empty() ? fs::path(*named) : fs::path("/tmp");
    std::error_code ec;
    if (!fs::is_directory(folder, ec))
        throw std::runtime_error("The temporary folder " + folder.string()
            + (named && !named->empty() ? " (TMPDIR)" : "") + " is not a folder.");
    return folder;
}

std::optional<std::string> modelFile(const platform::Bundle& bundle, const std::function<void(std::string)>& report)
{
    if (auto file = bundle.path("core", "hcx"))
        return file;
    if (report) {
        const std::string looked = bundle.resourcePath() ? (*bundle.resourcePath() / "core.hcx").string()
                                                         : std::string("core.hcx among the application's resources");
        report("no model file " + looked + ": give the folder that holds core.hcx with --resources DIR");
    }
    return std::nullopt;
}

} // namespace hushcaster
