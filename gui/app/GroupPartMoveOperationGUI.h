// The control view of a running group move: one button that turns off the
// move's crash-safe record. The user confirms first (the record is what lets
// a move interrupted by a crash or power cut be finished); the button is
// disabled after it was used.
#pragma once

#include <QObject>
#include <QPointer>

#include <memory>

#include "gui/app/OperationGUI.h"

class GroupPartMoveOperation;
class QLabel;
class QPushButton;
class QWidget;

class GroupPartMoveOperationGUI : public QObject, public OperationGUI {
    Q_OBJECT
public:
    // The view of the operation's move (the caller owns the object).
    static std::unique_ptr<GroupPartMoveOperationGUI> gui(std::shared_ptr<GroupPartMoveOperation> operation);
    explicit GroupPartMoveOperationGUI(std::shared_ptr<GroupPartMoveOperation> operation);
    ~GroupPartMoveOperationGUI() override;

    QWidget* view() override { return view_; }
    QPushButton* disableSafetyButton() const { return disableSafetyButton_; }
    const std::shared_ptr<GroupPartMoveOperation>& operation() const { return operation_; }

    // The button's action: asks for confirmation on the view's window, then
    // turns the record off.
    void disableSafety();
    // The confirmed switch itself.
    void confirmDisableSafety();

private:
    std::shared_ptr<GroupPartMoveOperation> operation_;
    QPointer<QWidget> view_;
    QPushButton* disableSafetyButton_ = nullptr;
    QLabel* status_ = nullptr;
    bool asking_ = false;
};
