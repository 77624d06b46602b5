// The change-scheme sheet: converts a disk's map to another scheme, chosen
// among the schemes the disk details' scheme pop-up offers (the disk's own
// last), with the pop-up's choice selected.
#pragma once

#include <QDialog>
#include <QPointer>

#include <utility>
#include <vector>

#include "gui/app/QVOperationSheet.h"

class PartitionMapClass;
class QComboBox;

class QVChangePartitionSchemeController : public QVOperationSheet {
    Q_OBJECT
public:
    explicit QVChangePartitionSchemeController(QVMainController& main);

    void runSheetForDisk(const std::shared_ptr<HVDisk>& disk);
    // OK: queues the conversion to the chosen scheme through the main window.
    void changePartitionScheme();

    QComboBox* partitionMapType() const { return popup_; }

private:
    QPointer<QDialog> dialog_;
    QComboBox* popup_ = nullptr;
    // The schemes as the disk details offered them when the sheet opened.
    std::vector<const PartitionMapClass*> schemes_;
    const PartitionMapClass* chosen_ = nullptr;
};
