/*
 * Starts the opener program on the folder that holds the file, without waiting, and reports
 * through the callback whether it exited normally with code 0.
 */
#include "hushcaster/ui/FileViewer.h"

#include <QCoreApplication>
#include <QProcess>

#include <memory>

namespace hushcaster {

void revealInFileViewer(const std::filesystem::path& file, std::function<void(bool answered)> answered,
    const QString& opener)
{
    auto* process = new QProcess(QCoreApplication::instance());
    process->setProgram(opener);
    process->setArguments({QString::fromStdString(file.parent_path().string())});
    process->setStandardInputFile(QProcess::nullDevice());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    // One answer, whichever of the two signals comes first.
    auto once = std::make_shared<std::function<void(bool)>>(std::move(answered));
    auto answer = [process, once](bool shown) {
        if (*once) {
            // Taken out and cleared before the call, so a later signal finds nothing to call.
            auto fn = std::move(*once);
            *once = nullptr;
            fn(shown);
        }
        // Deferred, because this runs inside a signal of the process itself.
        process->deleteLater();
    };
    QObject::connect(process, &QProcess::finished, process, [answer](int code, QProcess::ExitStatus status) {
        answer(status == QProcess::NormalExit && code == 0);
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [answer](QProcess::ProcessError error) {
        // A crash is also followed by finished, which answers for it; a failed start is not.
        if (error == QProcess::FailedToStart)
            answer(false);
    });
    process->start();
}

} // namespace hushcaster
