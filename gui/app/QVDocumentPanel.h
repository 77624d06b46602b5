// A window that shows one HTML document read-only in a QTextBrowser: the
// licence and the mini help. Links within the document are followed in
// place; links to the web open in the user's browser.
#pragma once

#include "gui/app/QVWindow.h"

#include <string>

class QTextBrowser;

class QVDocumentPanel : public QVWindow {
    Q_OBJECT
public:
    // The panel's objectName and title; the text view's objectName and
    // accessible name.
    QVDocumentPanel(const QString& name, const QString& title, const QString& textViewName,
                    const QString& textViewAccessibleName);

    QTextBrowser* textView() const { return textView_; }
    // Shows the document at `path`, titled as the document is; false (the
    // text view unchanged) when there is no such file.
    bool loadDocument(const std::string& path);
    // Brings the panel to the front as the key window (centred on the
    // screen the first time).
    void orderFront();

private:
    QTextBrowser* textView_;
    bool placed_ = false;
};
