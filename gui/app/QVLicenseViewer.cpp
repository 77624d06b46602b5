/*
 * Builds one document panel on demand, loads the bundled HTML into it once and afterwards only
 * raises it; both accessors return null until that first showing.
 */
#include "gui/app/QVLicenseViewer.h"

#include <QTextBrowser>

#include "base/Localize.h"
#include "base/QVResources.h"
#include "gui/app/QVDocumentPanel.h"

QVLicenseViewer& QVLicenseViewer::sharedLicenseViewer() {
    static QVLicenseViewer* viewer = new QVLicenseViewer;  // for the life of the process
    return *viewer;
}

void QVLicenseViewer::showLicense() {
    // QPointer turns null if the panel is destroyed, so a later call builds a fresh one.
    if (!panel_) {
        panel_ = new QVDocumentPanel("licensePanel", QString::fromStdString(HVLocalized("Licence")),
                                     "licenseTextView", QString::fromStdString(HVLocalized("Licence")));
        panel_->loadDocument(qv_resource_path("License", "html"));
    }
    panel_->orderFront();
}

QWidget* QVLicenseViewer::licensePanel() const { return panel_; }

QTextBrowser* QVLicenseViewer::licenseTextView() const { return panel_ ? panel_->textView() : nullptr; }
