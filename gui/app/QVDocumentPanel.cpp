/*
 * Builds a window filled by one text browser and loads a local HTML file into it. loadDocument can
 * be called again to show another file, and orderFront shows and activates the window, placing it
 * only on its first call.
 */
#include "gui/app/QVDocumentPanel.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

QVDocumentPanel::QVDocumentPanel(const QString& name, const QString& title, const QString& textViewName,
                                 const QString& textViewAccessibleName)
    : QVWindow(nullptr) {
    setObjectName(name);
    setWindowTitle(title);
    textView_ = new QTextBrowser(this);
    textView_->setObjectName(textViewName);
    textView_->setAccessibleName(textViewAccessibleName);
    textView_->setReadOnly(true);
    textView_->setOpenExternalLinks(true);
    textView_->document()->setDocumentMargin(14);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textView_);
    resize(560, 620);
}

bool QVDocumentPanel::loadDocument(const std::string& path) {
    const QFileInfo file(QString::fromStdString(path));
    // Checked before the browser is touched, so a failed load leaves the old text and title in
    // place.
    if (path.empty() || !file.isFile() || !file.isReadable()) return false;
    // The type is given outright, so the file is read as HTML whatever its suffix. Relative links
    // resolve against this address.
    textView_->setSource(QUrl::fromLocalFile(file.absoluteFilePath()), QTextDocument::HtmlResource);
    // The document's own title, in its language.
    if (const QString title = textView_->documentTitle(); !title.isEmpty()) setWindowTitle(title);
    return true;
}

void QVDocumentPanel::orderFront() {
    // Centred on the screen the first time.
    if (!placed_) {
        // Set before the screen is looked up; later calls keep the place the user moved the window
        // to.
        placed_ = true;
        if (QScreen* screen = QGuiApplication::primaryScreen()) {
            QRect frame(QPoint(), size());
            frame.moveCenter(screen->availableGeometry().center());
            move(frame.topLeft());
        }
    }
    show();
    raise();
    activateWindow();
}
