#include "gui/app/QVDocumentPanel.h"

#include <QFileInfo>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

QVDocumentPanel::QVDocumentPanel(const QString& name, const QString& title, const QString& textViewName,
                                 const QString& textViewAccessibleName)
    : QWidget(nullptr, Qt::Window) {
    setObjectName(name);
    setWindowTitle(title);
    textView_ = new QTextBrowser(this);
    textView_->setObjectName(textViewName);
    textView_->setAccessibleName(textViewAccessibleName);
    textView_->setReadOnly(true);
    textView_->setOpenExternalLinks(true);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(textView_);
    resize(560, 620);
}

bool QVDocumentPanel::loadDocument(const std::string& path) {
    const QFileInfo file(QString::fromStdString(path));
    if (path.empty() || !file.isFile() || !file.isReadable()) return false;
    textView_->setSource(QUrl::fromLocalFile(file.absoluteFilePath()), QTextDocument::HtmlResource);
    // The document's own title, in its language.
    if (const QString title = textView_->documentTitle(); !title.isEmpty()) setWindowTitle(title);
    return true;
}

void QVDocumentPanel::orderFront() {
    show();
    raise();
    activateWindow();
}
