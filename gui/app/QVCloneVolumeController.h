// The clone sheet: copies the selected partition onto another partition, a
// new partition, or a whole disk. The source (disk and partition) is taken
// when the sheet opens and kept; the sheet is cancelled when the source's
// disk leaves. The destinations follow the chosen disk and are rebuilt when
// the disk list changes; the source itself, and the source's own disk as a
// whole, are never offered.
#pragma once

#include <QDialog>
#include <QPointer>

#include <cstdint>
#include <memory>
#include <vector>

#include "gui/app/QVOperationSheet.h"
#include "shared/model/PartitionMapDevice.h"

class QAction;
class QComboBox;

class QVCloneVolumeController : public QVOperationSheet {
    Q_OBJECT
public:
    static constexpr int32_t kNewPartition = -1;
    static constexpr int32_t kWholeDisk = -2;

    explicit QVCloneVolumeController(QVMainController& main);

    // The Clone command: exists only with the user default "enableCloning".
    QAction* cloneMenuItem() const { return cloneMenuItem_; }
    void setCloneMenuItem(QAction* item) { cloneMenuItem_ = item; }
    // Enabled while the main window has a selected partition.
    bool validateMenuItem() const;

    // Opens the sheet for the main window's selected partition.
    void cloneVolume();
    void okButton();
    // The destination disk changed: its destinations are listed again.
    void diskPopUpChanged();
    void populatePartitions();

    int32_t selectedPartitionID() const { return sourceID_; }
    QComboBox* diskPopUp() const { return diskPopUp_; }
    QComboBox* partitionPopUp() const { return partitionPopUp_; }

private:
    void rebuildDiskMenu();
    std::shared_ptr<HVDisk> chosenDisk() const;

    QPointer<QAction> cloneMenuItem_;
    QPointer<QDialog> dialog_;
    QComboBox* diskPopUp_ = nullptr;
    QComboBox* partitionPopUp_ = nullptr;
    std::vector<std::shared_ptr<HVDisk>> disks_;
    std::shared_ptr<HVDisk> sourceDisk_;
    PartitionMapDeviceRef sourceDevice_;
    int32_t sourceID_ = -1;
    std::shared_ptr<HVDisk> destination_;
    int32_t destinationID_ = kWholeDisk;
};
