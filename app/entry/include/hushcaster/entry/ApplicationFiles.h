#pragma once

// Where the application finds its files: its resources and model, the audio
// server program and the folder it serves, the temporary folder. Plain
// functions of the program's folder, so that a test can lay out a build
// folder or an installed tree and ask.

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Environment.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace hushcaster {

// The application's resources (the model, the acknowledgements, the
// uninstaller): "resources" beside the program in its build folder (or a
// copy of that folder); <prefix>/share/hushcaster for the program installed
// as <prefix>/bin/hushcaster.
std::filesystem::path applicationResources(const std::filesystem::path& programFolder);

// The audio server program: beside the application (installed, both are in
// <prefix>/bin), or in the build tree; the one in /usr/bin otherwise.
std::string audioServerProgram(const std::filesystem::path& programFolder);

// The plug-in folder the audio server serves: the folder of the bundle
// given, or the system's plug-in folder under systemRoot.
std::filesystem::path audioServerFolder(const std::optional<std::string>& bundle, const std::filesystem::path& systemRoot);
std::vector<std::string> audioServerArguments(const std::optional<std::string>& bundle,
    const std::filesystem::path& systemRoot);

// Whether the folder holds a driver bundle for the audio server to publish.
bool holdsADriver(const std::filesystem::path& folder);

// Whether the program at `program` lies inside the build folder `build` (a
// developer's run, which never adds itself to the login items).
bool runsFromBuildFolder(const std::filesystem::path& program, const std::filesystem::path& build);

// The temporary folder (TMPDIR, or /tmp when unset). Throws
// std::runtime_error naming the folder and the variable when it is not a
// folder, where std::filesystem::temp_directory_path would leave a bare
// filesystem error.
std::filesystem::path temporaryFolder(const platform::Environment& environment);

// The model ("core.hcx") among the bundle's resources. When it is not
// there, `report` receives a line naming the file looked for
// and how to give one (--resources DIR), and nothing is returned.
std::optional<std::string> modelFile(const platform::Bundle& bundle, const std::function<void(std::string)>& report);

} // namespace hushcaster
