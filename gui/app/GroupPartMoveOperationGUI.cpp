/*
 * Builds a small strip for a group move, a status label and a button, and carries the user's wish
 * to drop the crash-safe record to the operation. A click runs disableSafety(), which asks on a
 * sheet; the answer may lead to confirmDisableSafety(), which passes the request on. The button's
 * enabled state doubles as the mark that the request was made, so the switch goes one way.
 */
#include "gui/app/GroupPartMoveOperationGUI.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

#include "base/Localize.h"
#include "gui/app/QVSheetHost.h"
#include "shared/mover/GroupPartMoveOperation.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

std::unique_ptr<GroupPartMoveOperationGUI> GroupPartMoveOperationGUI::gui(
    std::shared_ptr<GroupPartMoveOperation> operation) {
    return std::make_unique<GroupPartMoveOperationGUI>(std::move(operation));
}

GroupPartMoveOperationGUI::GroupPartMoveOperationGUI(std::shared_ptr<GroupPartMoveOperation> operation)
    : operation_(std::move(operation)) {
    view_ = new QWidget;
    view_->setObjectName("GroupPartMoveOperation");
    auto* layout = new QHBoxLayout(view_);
    layout->setContentsMargins(0, 0, 0, 0);
    status_ = new QLabel(L("Moving with a crash-safe record."), view_);
    status_->setTextFormat(Qt::PlainText);
    status_->setObjectName("safetyStatus");
    layout->addWidget(status_, 1);
    disableSafetyButton_ = new QPushButton(L("Disable Safety"), view_);
    disableSafetyButton_->setObjectName("disableSafetyButton");
    disableSafetyButton_->setToolTip(L("Move faster, without the record that lets an interrupted move be finished"));
    layout->addWidget(disableSafetyButton_);
    connect(disableSafetyButton_, &QPushButton::clicked, this, &GroupPartMoveOperationGUI::disableSafety);
    // The operation may have been asked to drop the record before this view was made, so the view
    // then starts as confirmDisableSafety() would leave it.
    if (operation_ && operation_->safetyDisabledRequested()) {
        disableSafetyButton_->setEnabled(false);
        status_->setText(L("Moving without a crash-safe record."));
    }
}

GroupPartMoveOperationGUI::~GroupPartMoveOperationGUI() {
    // A view placed in a window is deleted by its Qt parent, after which the QPointer reads null.
    // This covers a view without a parent.
    if (view_ && !view_->parent()) delete view_;
}

void GroupPartMoveOperationGUI::disableSafety() {
    if (!disableSafetyButton_->isEnabled() || asking_) return;
    QWidget* window = view_->window();
    // Keeps a second click from opening another sheet. The answer can come after this object is
    // gone, hence the QPointer.
    asking_ = true;
    QPointer<GroupPartMoveOperationGUI> self(this);
    QVSheetHost::shared().beginAlertSheet(
        window, L("Turn off the crash-safe record?"),
        L("Without the record, a crash or power cut while partitions move can leave the moving partitions "
           "damaged beyond repair. The move goes faster."),
        L("Keep Safety"), L("Disable Safety"), QString(), [self](int code) {
            if (!self) return;
            // Cleared for both answers, so a user who kept the record can ask again.
            self->asking_ = false;
            if (code == QVSheetHost::kAlternateReturn) self->confirmDisableSafety();
        });
}

void GroupPartMoveOperationGUI::confirmDisableSafety() {
    if (!disableSafetyButton_->isEnabled()) return;
    if (operation_) operation_->requestSafetyDisabled();
    disableSafetyButton_->setEnabled(false);
    status_->setText(L("Moving without a crash-safe record."));
}
