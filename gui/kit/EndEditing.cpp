#include "gui/kit/EndEditing.h"

#include <QAbstractItemView>
#include <QLineEdit>
#include <QPointer>

namespace hvkit {

namespace {

bool end(QWidget* window, bool force) {
    QWidget* focused = window ? window->focusWidget() : nullptr;
    if (!focused) return true;
    if (auto* edit = qobject_cast<QLineEdit*>(focused); edit && !force && !edit->hasAcceptableInput()) return false;
    // An item editor lives in a view's viewport; the view gets the focus back.
    QPointer<QWidget> control = focused;
    for (QWidget* p = focused->parentWidget(); p; p = p->parentWidget()) {
        if (auto* view = qobject_cast<QAbstractItemView*>(p)) {
            if (focused != view && view->viewport()->isAncestorOf(focused)) control = view;
            break;
        }
    }
    // Losing the keyboard commits: the unit field stores its value, a
    // delegate's editor writes to the model and is closed.
    focused->clearFocus();
    if (control) control->setFocus(Qt::OtherFocusReason);
    return true;
}

}  // namespace

bool endEditing(QWidget* window) { return end(window, false); }

void forceEndEditing(QWidget* window) { end(window, true); }

}  // namespace hvkit

