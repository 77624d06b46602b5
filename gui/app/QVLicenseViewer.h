// The licence document that ships with the program ("License.html" of the
// resources), shown read-only in a panel of its own. The panel is made on
// first use and kept for the life of the process.
#pragma once

#include <QPointer>

class QTextBrowser;
class QVDocumentPanel;
class QWidget;

class QVLicenseViewer {
public:
    static QVLicenseViewer& sharedLicenseViewer();

    // Makes the panel the first time, then brings it to the front.
    void showLicense();

    QWidget* licensePanel() const;
    QTextBrowser* licenseTextView() const;

private:
    QPointer<QVDocumentPanel> panel_;
};
