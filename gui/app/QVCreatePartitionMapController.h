// The create-map sheet: gives a disk a new, empty partition map of the
// scheme chosen (the schemes by name, in plain text order).
#pragma once

#include <QDialog>
#include <QPointer>

#include <string>

#include "gui/app/QVOperationSheet.h"

class QComboBox;

class QVCreatePartitionMapController : public QVOperationSheet {
    Q_OBJECT
public:
    explicit QVCreatePartitionMapController(QVMainController& main);

    void runSheetForDisk(const std::shared_ptr<HVDisk>& disk);
    // OK: queues the new map through the main window.
    void createPartitionMap();

    QComboBox* partitionMapType() const { return popup_; }

private:
    QPointer<QDialog> dialog_;
    QComboBox* popup_ = nullptr;
    std::string chosen_;
};
