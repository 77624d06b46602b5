/*
 * Keeps one window-modal dialog up per window and lines up the rest. The shared state is slots_,
 * one slot per window with the sheet that is up and those waiting. beginSheet shows a dialog at
 * once or queues it; its finished signal leads to ended, which runs the caller's handler and then
 * shows the next in line. Alerts take the same path, with a handler wrapped round the caller's.
 */
#include "gui/app/QVSheetHost.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

#include "base/Localize.h"

QVSheetHost& QVSheetHost::shared() {
    static QVSheetHost* host = new QVSheetHost;
    return *host;
}

void QVSheetHost::beginSheet(QWidget* window, QDialog* sheet, EndHandler onEnd) {
    Slot& slot = slots_[window];
    slot.window = window;
    // The slot holds a guarded pointer, so a sheet destroyed without finishing reads as null here
    // and does not block the window.
    if (slot.current) {
        slot.waiting.push_back({sheet, std::move(onEnd)});
        return;
    }
    show(window, sheet, std::move(onEnd));
}

void QVSheetHost::show(QWidget* window, QDialog* sheet, EndHandler onEnd) {
    Slot& slot = slots_[window];
    slot.current = sheet;
    // The Qt::Dialog flag keeps the sheet a window of its own; reparenting without it would embed
    // the dialog in the window as a plain child.
    if (sheet->parentWidget() != window) sheet->setParent(window, Qt::Dialog);
    sheet->setWindowModality(Qt::WindowModal);
    QPointer<QWidget> w(window);
    connect(sheet, &QDialog::finished, this, [this, w, sheet, onEnd = std::move(onEnd)](int code) {
        ended(w.data(), sheet, onEnd, code);
    });
    sheet->open();
    emit sheetBegan(window);
}

// The handler is taken by value, so this copy outlives the connection dropped below.
void QVSheetHost::ended(QWidget* window, QDialog* sheet, EndHandler onEnd, int code) {
    disconnect(sheet, &QDialog::finished, this, nullptr);
    auto it = slots_.find(window);
    // Cleared before the handler runs, so a sheet the handler begins on this window shows at once.
    // With A up and B waiting, a C begun by A's handler goes ahead of B.
    if (it != slots_.end()) it->second.current = nullptr;
    if (onEnd) onEnd(code);
    // The dialog is still emitting finished here, so its deletion has to wait for the event loop.
    sheet->deleteLater();
    if (window) emit sheetEnded(window);
    // Looked up again because the handler and the receivers of sheetEnded may have changed the
    // map, which can leave the earlier iterator invalid.
    it = slots_.find(window);
    if (it == slots_.end()) return;
    // The next sheet waiting for this window, if it still exists.
    while (!it->second.current && !it->second.waiting.empty()) {
        Pending next = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        // A sheet destroyed while it waited is skipped and the loop tries the next; a successful
        // show sets current, which ends the loop.
        if (next.sheet && window) show(window, next.sheet, std::move(next.onEnd));
    }
    if (!it->second.current && it->second.waiting.empty()) slots_.erase(it);
}

QMessageBox* QVSheetHost::beginAlertSheet(QWidget* window, const QString& title, const QString& text,
                                          const QString& defaultButton, const QString& alternateButton,
                                          const QString& otherButton, EndHandler onEnd) {
    auto* box = new QMessageBox(window);
    box->setTextFormat(Qt::PlainText);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(text);
    QPushButton* def = box->addButton(defaultButton.isEmpty() ? QString::fromStdString(HVLocalized("OK")) : defaultButton,
                                      QMessageBox::AcceptRole);
    QPushButton* alt = alternateButton.isEmpty() ? nullptr : box->addButton(alternateButton, QMessageBox::RejectRole);
    QPushButton* other = otherButton.isEmpty() ? nullptr : box->addButton(otherButton, QMessageBox::ActionRole);
    box->setDefaultButton(def);
    // Escape means the default answer, the one that changes nothing.
    box->setEscapeButton(def);
    beginSheet(window, box, [box, def, alt, other, onEnd = std::move(onEnd)](int) {
        QAbstractButton* b = box->clickedButton();
        int code = kDefaultReturn;
        // The test for null matters: without a click b is null, and so is alt when its title was
        // empty. Comparing them alone would answer 0 instead of the default 1.
        if (b && b == alt) code = kAlternateReturn;
        if (b && b == other) code = kOtherReturn;
        (void)def;
        if (onEnd) onEnd(code);
    });
    return box;
}

bool QVSheetHost::hasSheet(const QWidget* window) const { return attachedSheet(window) != nullptr; }

QDialog* QVSheetHost::attachedSheet(const QWidget* window) const {
    auto it = slots_.find(window);
    return it == slots_.end() ? nullptr : it->second.current.data();
}

size_t QVSheetHost::queuedSheets(const QWidget* window) const {
    auto it = slots_.find(window);
    return it == slots_.end() ? 0 : it->second.waiting.size();
}
