/*
 * Shows one help panel at a time, built on demand from a localised document. The panel pointer is
 * a QPointer, so it turns null once the closed panel is deleted. That null is what makes the next
 * showing build and load again.
 */
#include "gui/app/QVMiniHelp.h"

#include <QTextBrowser>

#include "base/Localize.h"
#include "base/QVResources.h"
#include "gui/app/QVDocumentPanel.h"

QVMiniHelp& QVMiniHelp::sharedMiniHelp() {
    static QVMiniHelp* help = new QVMiniHelp;  // for the life of the process
    return *help;
}

std::string QVMiniHelp::documentPath() {
    const std::vector<std::string> localizations =
        qv_preferred_localizations(qv_resource_localizations(), qv_environment_languages());
    return qv_localized_resource_path({"Minihelp/index.html", "Minihelp.html"}, localizations);
}

void QVMiniHelp::showMiniHelp() {
    if (!panel_) {
        const QString title = QString::fromStdString(HVLocalized("Quorvane Help"));
        panel_ = new QVDocumentPanel("miniHelpPanel", title, "miniHelpTextView", title);
        // Closed, the panel goes; the next showing reads the document again.
        panel_->setAttribute(Qt::WA_DeleteOnClose);
        // A failed load still leaves a panel to show, with a message in place of the document.
        if (!panel_->loadDocument(documentPath()))
            panel_->textView()->setPlainText(QString::fromStdString(HVLocalized("The help document is missing.")));
    }
    panel_->orderFront();
}

QWidget* QVMiniHelp::miniHelpPanel() const { return panel_; }

// Null while there is no panel, so callers must check it.
QTextBrowser* QVMiniHelp::miniHelpTextView() const { return panel_ ? panel_->textView() : nullptr; }
