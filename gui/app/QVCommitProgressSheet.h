// The sheet the main window shows while the queue is committed: the running
// operation, its step, a progress bar (moving back and forth while the
// length is not known), the control view of a running group move, and a
// button that stops the commit after the operation under way. It cannot be
// dismissed by the user: the commit's end closes it.
#pragma once

#include <QDialog>

#include <memory>

#include "gui/app/QVCommitDelegate.h"

class GroupPartMoveOperationGUI;
class QLabel;
class QProgressBar;
class QPushButton;
class QVBoxLayout;

class QVCommitProgressSheet : public QDialog {
    Q_OBJECT
public:
    explicit QVCommitProgressSheet(QWidget* parent = nullptr);
    ~QVCommitProgressSheet() override;

    // Shows what the commit reports now.
    void showProgress(const QVCommitDelegate::Display& display);
    // How often showProgress ran.
    size_t updatesShown() const { return updates_; }
    // The commit ended: the sheet closes.
    void finish();

    QLabel* operationText() const { return operation_; }
    QLabel* stepText() const { return step_; }
    QProgressBar* progressIndicator() const { return progress_; }
    QPushButton* stopButton() const { return stop_; }
    // The running group move's control view, or null.
    GroupPartMoveOperationGUI* controlView() const { return gui_.get(); }

signals:
    // The user asked to stop after the operation under way.
    void stopRequested();

public slots:
    void reject() override;

protected:
    void closeEvent(QCloseEvent* e) override;

private:
    QLabel* operation_ = nullptr;
    QLabel* step_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* stop_ = nullptr;
    QVBoxLayout* controlHost_ = nullptr;
    std::unique_ptr<GroupPartMoveOperationGUI> gui_;
    const PartOperation* guiFor_ = nullptr;
    size_t updates_ = 0;
    bool finished_ = false;
};
