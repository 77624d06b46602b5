/*
 * Builds the dialog that follows a commit and holds it open until the commit reports its end. The
 * constructor lays out the widgets once; showProgress then copies each report into them and swaps
 * the control view when the running operation changes. The stop button just emits stopRequested
 * and leaves the stopping to whoever listens. Closing depends on finished_, which finish sets and
 * which reject and closeEvent test.
 */
#include "gui/app/QVCommitProgressSheet.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/GroupPartMoveOperationGUI.h"
#include "shared/mover/GroupPartMoveOperation.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// Plain text keeps a "<" or "&" in an operation or step text from being read as markup.
QLabel* plainLabel(QWidget* parent, const char* outlet) {
    auto* l = new QLabel(parent);
    l->setObjectName(outlet);
    l->setTextFormat(Qt::PlainText);
    l->setWordWrap(true);
    return l;
}
}  // namespace

QVCommitProgressSheet::QVCommitProgressSheet(QWidget* parent) : QDialog(parent) {
    setObjectName("commitProgressSheet");
    setWindowTitle(L("Applying Operations"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 18, 20, 16);
    column->setSpacing(8);
    auto* title = new QLabel(L("Quorvane is changing your disks."), this);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    column->addWidget(title);
    operation_ = plainLabel(this, "commitOperationText");
    operation_->setAccessibleName(L("Operation"));
    column->addWidget(operation_);
    progress_ = new QProgressBar(this);
    progress_->setObjectName("commitProgressIndicator");
    progress_->setAccessibleName(L("Progress"));
    // A range of 0 to 0 makes QProgressBar show its busy state, which fits the time before the
    // first report.
    progress_->setRange(0, 0);
    progress_->setTextVisible(false);
    progress_->setMinimumWidth(420);
    column->addWidget(progress_);
    step_ = plainLabel(this, "commitStepText");
    step_->setAccessibleName(L("Step"));
    step_->setForegroundRole(QPalette::PlaceholderText);
    column->addWidget(step_);
    controlHost_ = new QVBoxLayout;
    controlHost_->setContentsMargins(0, 0, 0, 0);
    column->addLayout(controlHost_);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    stop_ = new QPushButton(L("Stop After This Operation"), this);
    stop_->setObjectName("commitStopButton");
    // A QDialog makes its push buttons auto-default, so without this Enter could press the button
    // and stop the commit.
    stop_->setAutoDefault(false);
    stop_->setToolTip(L("The operation under way finishes; the operations after it are not carried out"));
    connect(stop_, &QPushButton::clicked, this, [this] {
        // Disabled before the signal goes out, so a second click cannot send the request again.
        stop_->setEnabled(false);
        stop_->setText(L("Stopping After This Operation"));
        emit stopRequested();
    });
    buttons->addWidget(stop_);
    column->addLayout(buttons);
}

QVCommitProgressSheet::~QVCommitProgressSheet() {
    // This body runs before gui_ is destroyed and before the dialog deletes its children, so the
    // view goes while its owner still exists.
    if (gui_ && gui_->view()) delete gui_->view();
}

void QVCommitProgressSheet::showProgress(const QVCommitDelegate::Display& d) {
    updates_++;
    QString op = QString::fromStdString(d.operation);
    // A lone operation shows its bare text. The operation text is filled in last, so a "%1" inside
    // it is not taken for a place marker.
    if (d.count > 1 && d.number > 0)
        op = L("Operation %1 of %2: %3").arg(d.number).arg(d.count).arg(op);
    if (operation_->text() != op) operation_->setText(op);
    const QString step = QString::fromStdString(d.step);
    if (step_->text() != step) step_->setText(step);
    if (d.indeterminate) {
        if (progress_->maximum() != 0) progress_->setRange(0, 0);
    } else {
        if (progress_->maximum() != 1000) progress_->setRange(0, 1000);
        // Adding 0.5 rounds to the nearest step: 0.3336 gives 334.1 and so 334, not 333.
        progress_->setValue(static_cast<int>(d.progress * 1000 + 0.5f));
    }
    // The control view of a running group move.
    if (d.running.get() != guiFor_) {
        // Same order as in the destructor: first the view, then gui_. If the new operation is no
        // group move, or none runs, gui_ stays null and the slot empty.
        if (gui_ && gui_->view()) delete gui_->view();
        gui_.reset();
        guiFor_ = d.running.get();
        if (auto move = std::dynamic_pointer_cast<GroupPartMoveOperation>(d.running)) {
            gui_ = GroupPartMoveOperationGUI::gui(move);
            controlHost_->addWidget(gui_->view());
        }
    }
}

void QVCommitProgressSheet::finish() {
    // Set before accept, so the sheet already allows closing while it goes away.
    finished_ = true;
    accept();
}

void QVCommitProgressSheet::reject() {
    // Escape does not stop a commit.
    if (finished_) QDialog::reject();
}

// QDialog::closeEvent itself calls reject on a visible dialog, so both handlers test the same
// flag.
void QVCommitProgressSheet::closeEvent(QCloseEvent* e) {
    if (finished_)
        QDialog::closeEvent(e);
    else
        e->ignore();
}
