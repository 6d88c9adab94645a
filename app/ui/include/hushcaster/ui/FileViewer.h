#pragma once

#include <QString>

#include <filesystem>
#include <functional>

namespace hushcaster {

// Shows the folder that holds file in the desktop's file manager, through
// the desktop's opener (xdg-open). Never blocks: answered(true) once the
// opener reports that it showed the folder, answered(false) when the opener
// is missing, fails or ends with a failure status (xdg-open: 3 when no
// program can show a folder, 4 when the one it found failed). A file manager
// that keeps the opener running until it closes answers nothing until then.
// Threads: GUI thread; answered runs on it, at most once. opener: the
// program to run (tests give their own).
void revealInFileViewer(const std::filesystem::path& file, std::function<void(bool answered)> answered,
    const QString& opener = QStringLiteral("xdg-open"));

} // namespace hushcaster
