/*
 * Puts the platform's save panel and alerts on screen with Qt dialogs. The two differ in control
 * flow: begin() returns at once and reports through its completion when the dialog finishes, while
 * runModal() blocks in a nested event loop and returns the index of the pressed button, counted
 * from kAlertFirstButtonReturn.
 */
#include "hushcaster/ui/QtDialogs.h"

#include <QApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

namespace hushcaster {

// "zip" has a readable name; other types are used as both name and extension, so "wav" becomes
// "wav (*.wav)".
QString QtSavePanel::nameFilter(const std::string& contentType)
{
    if (contentType == "zip")
        return "ZIP archive (*.zip)";
    return QString::fromStdString(contentType) + " (*." + QString::fromStdString(contentType) + ")";
}

void QtSavePanel::begin(const platform::SavePanelOptions& options, Completion completion)
{
    auto* dialog = new QFileDialog(parent_ ? parent_.data() : QApplication::activeWindow());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setWindowTitle(QString::fromStdString(options.message));
    dialog->setLabelText(QFileDialog::FileName, "Save As:");
    QStringList filters;
    for (const auto& type : options.allowedContentTypes)
        filters << nameFilter(type);
    dialog->setNameFilters(filters);
    // The first allowed type supplies the extension for a name typed without one.
    if (!options.allowedContentTypes.empty())
        dialog->setDefaultSuffix(QString::fromStdString(options.allowedContentTypes.front()));
    dialog->selectFile(QString::fromStdString(options.nameFieldStringValue));
    // The completion sits behind a shared pointer so that the handler can empty it: it is moved
    // out and cleared before it is called, which limits it to one call.
    auto done = std::make_shared<Completion>(std::move(completion));
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, done](int result) {
        if (!*done)
            return;
        auto completion = std::move(*done);
        *done = nullptr;
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty())
            completion(platform::ModalResponse::OK, std::filesystem::path(files.front().toStdString()));
        else
            completion(platform::ModalResponse::cancel, std::nullopt);
    });
    // The dialog deletes itself on close, so nothing here keeps or frees it.
    dialog->open();
}

int QtAlertPresenter::runModal(const Alert& alert)
{
    QMessageBox box(QApplication::activeWindow());
    box.setIcon(alert.style == Alert::Style::critical ? QMessageBox::Critical
            : alert.style == Alert::Style::warning    ? QMessageBox::Warning
                                                      : QMessageBox::Information);
    box.setText(QString::fromStdString(alert.messageText));
    box.setInformativeText(QString::fromStdString(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    // An alert without buttons gets an OK button, which also guarantees that buttons.front() below
    // exists.
    if (alert.buttons.empty())
        buttons.push_back(box.addButton(QMessageBox::Ok));
    for (std::size_t i = 0; i < alert.buttons.size(); ++i)
        buttons.push_back(box.addButton(QString::fromStdString(alert.buttons[i]),
            i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole));
    box.setDefaultButton(static_cast<QPushButton*>(buttons.front()));
    box.exec();
    // The position in buttons is the result: the second button returns kAlertFirstButtonReturn +
    // 1.
    for (std::size_t i = 0; i < buttons.size(); ++i)
        if (box.clickedButton() == buttons[i])
            return kAlertFirstButtonReturn + int(i);
    return kAlertFirstButtonReturn + int(buttons.size()) - 1; // closed: the last (cancel) button
}

} // namespace hushcaster
