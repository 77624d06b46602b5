// The short help document "Minihelp" in the best localisation the resources
// hold, shown read-only in a panel. Closing the panel lets it go, so the
// next showing reads the document afresh.
#pragma once

#include <QPointer>

#include <string>

class QTextBrowser;
class QVDocumentPanel;
class QWidget;

class QVMiniHelp {
public:
    static QVMiniHelp& sharedMiniHelp();

    // Makes the panel and reads the document when the panel is not there,
    // then brings it to the front.
    void showMiniHelp();

    QWidget* miniHelpPanel() const;
    QTextBrowser* miniHelpTextView() const;

    // The document shown: for each of the user's localisations in order,
    // "Minihelp/index.html" (a document with its pictures), then
    // "Minihelp.html"; "" when there is none.
    static std::string documentPath();

private:
    QPointer<QVDocumentPanel> panel_;
};
