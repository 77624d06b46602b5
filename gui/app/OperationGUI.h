// What a running operation may show while the queue is committed: a control
// view of its own.
#pragma once

class QWidget;

class OperationGUI {
public:
    virtual ~OperationGUI() = default;
    virtual QWidget* view() = 0;
};
