/*
 * Runs a file dialog as a sheet through QVSheetHost and stores an accepted path in the user
 * defaults. The result field is only read, for the folder and file the dialog starts with.
 */
#include "gui/app/QVSoundFileChooser.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>

#include "base/Localize.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"

const QString QVSoundFileChooser::kNameFilter =
    QStringLiteral("Sounds (*.oga *.ogg *.wav *.flac *.aiff *.aif *.mp3)");

QVSoundFileChooser::QVSoundFileChooser(QVUserDefaults* defaults, QObject* parent)
    : QObject(parent), defaults_(defaults) {}

QFileDialog* QVSoundFileChooser::chooseSoundFile() {
    const QString shown = resultField_ ? QDir::cleanPath(resultField_->text()) : QString();
    auto* dialog = new QFileDialog(prefPanel_, QString::fromStdString(HVLocalized("Choose a Sound")));
    dialog->setOption(QFileDialog::DontUseNativeDialog, true);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(kNameFilter);
    // A missing field and an empty one both end up here as an empty path, and the dialog then
    // keeps its own starting folder.
    if (!shown.isEmpty()) {
        const QFileInfo info(shown);
        dialog->setDirectory(info.absolutePath());
        dialog->selectFile(info.fileName());
    }
    // The chooser may be destroyed while the sheet is up; the answer is then dropped. The dialog
    // itself is still alive in the handler, since the host deletes it afterwards.
    QPointer<QVSoundFileChooser> self(this);
    QVSheetHost::shared().beginSheet(prefPanel_, dialog, [self, dialog](int code) {
        if (!self) return;
        const QStringList files = dialog->selectedFiles();
        self->openSheetDidEnd(code == QDialog::Accepted ? 1 : 0, files.isEmpty() ? QString() : files.first());
    });
    return dialog;
}

void QVSoundFileChooser::openSheetDidEnd(int returnCode, const QString& path) {
    // Cancelling leaves both defaults as they were.
    if (returnCode != 1 || path.isEmpty()) return;
    defaults_->setObject(QStringLiteral("soundToPlayWhenDone"), path);
    defaults_->setBool(QStringLiteral("playSoundWhenDone"), true);
}
