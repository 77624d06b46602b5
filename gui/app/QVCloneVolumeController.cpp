/*
 * Runs the clone sheet and queues the operations it leads to. cloneVolume() records the source and
 * fills two linked pop-ups, where the disk decides which destinations are listed. okButton()
 * stores the destination and finishes with code 1, and the closing block turns it into a clone
 * operation, preceded by a create operation when a new partition was asked for. disks_ runs
 * parallel to the disk pop-up, so the two are rebuilt together.
 */
#include "gui/app/QVCloneVolumeController.h"

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QVBoxLayout>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskDevice.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
#include "shared/operations/PartCloneOperation.h"
#include "shared/operations/PartCreateOperation.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

}  // namespace

QVCloneVolumeController::QVCloneVolumeController(QVMainController& main) : QVOperationSheet(main) {}

bool QVCloneVolumeController::validateMenuItem() const { return main().selectedPartition() != nullptr; }

void QVCloneVolumeController::cloneVolume() {
    if (isOpen() || !main().mainWindow()) return;
    const std::shared_ptr<HVDisk> source = main().selectedDisk();
    const PartitionObjRef partition = main().selectedPartition();
    if (!source || !partition || !main().selectedDevice()) {
        main().sheetBeep();
        return;
    }
    // Drops the destination of an earlier run, which the closing block would otherwise find.
    destination_.reset();
    // The source, kept from here to OK.
    sourceDisk_ = source;
    sourceDevice_ = main().selectedDevice();
    sourceID_ = partition->partitionID();
    const Frame f = makeSheet("cloneVolumePanel", L("Clone Volume"),
                              QString::fromStdString(hv::format(HVLocalized("Clone \"%@\""), partition->name())),
                              L("Every block of the volume is copied to the destination, which is overwritten."),
                              L("Clone"), [this] { okButton(); });
    dialog_ = f.dialog;
    diskPopUp_ = addPopUp(f.body, L("Destination disk:"), "diskPopUp");
    partitionPopUp_ = addPopUp(f.body, L("Destination:"), "partitionPopUp");
    // Any change of the chosen disk lists its destinations again.
    connect(diskPopUp_, &QComboBox::currentIndexChanged, this, [this] { diskPopUpChanged(); });
    // rebuildDiskMenu() silences the pop-up's signals, so the destinations have to be listed by an
    // explicit call after it.
    rebuildDiskMenu();
    populatePartitions();
    begin(dialog_, source, [this](int code) {
        // Stops disk list changes from reaching the pop-ups of a sheet that has ended;
        // cloneVolume() connects again for the next one.
        disconnect(&main(), &QVMainController::diskListRebuilt, this, nullptr);
        // Only the disk reference is let go: sourceDevice_ and sourceID_ are still needed below.
        sourceDisk_.reset();
        if (code != 1 || !destination_) return;
        const PartitionMapDeviceRef src = sourceDevice_;
        const PartitionMapDeviceRef dest = HVDiskDevice::deviceForDisk(*destination_);
        PartMapController& controller = main().partMapController();
        int32_t destID = destinationID_;
        PartOperationRef created;
        // The alert may be called after the main controller is gone, so it holds a guarded pointer
        // and then shows nothing.
        QPointer<QVMainController> m(&main());
        auto alert = [m](const char* title, const char* text) {
            if (m && m->mainWindow())
                QVSheetHost::shared().beginAlertSheet(m->mainWindow(), L(title), L(text), L("OK"), {}, {}, {});
        };
        if (destID == kNewPartition) {
            // The map is read at this point, not when the sheet opened, so the new partition gets
            // the source's present name, type and size. If the source has left the map, p is null
            // and the alert below follows.
            const PartMapValue map = controller.partitionMapForDevice(src, true);
            const PartitionObjRef p = map.isMap() ? map.map->partitionByID(sourceID_) : nullptr;
            std::shared_ptr<PartCreateOperation> op =
                p ? PartCreateOperation::createOperationForDevice(dest, hv::format(HVLocalized("%@ Clone"), p->name()),
                                                                  p->type(), 0, p->size(), -1)
                  : nullptr;
            if (!op || !controller.addOperation(op)) {
                alert("Unable to create new partition for clone.",
                      "Quorvane was unable to create a new partition for the clone. This might be because there "
                      "isn't enough room on the destination device.");
                return;
            }
            created = op;
            // From here on the clone targets the partition of the create operation, which was
            // queued first. kWholeDisk or an existing partition's ID passes through unchanged.
            destID = op->partition();
        }
        if (!controller.addOperation(PartCloneOperation::cloneOperation(src, sourceID_, dest, destID))) {
            // The new partition was only ever wanted for the clone.
            if (created) controller.cancelOperation(created.get());
            alert("Unable to clone partition.",
                  "Quorvane was unable to clone the partition. This error should never occur; please file a bug "
                  "report.");
        }
    }, false);
    // The disks listed follow the disk list.
    connect(&main(), &QVMainController::diskListRebuilt, this, [this] {
        // Rebuilding keeps the chosen disk where it can, then lists its destinations anew, which
        // resets the choice in the second pop-up.
        if (!isOpen()) return;
        rebuildDiskMenu();
        populatePartitions();
    });
}

void QVCloneVolumeController::rebuildDiskMenu() {
    // A fresh pop-up is empty, so the first filling starts from the main window's disk; later ones
    // keep the user's choice.
    const std::shared_ptr<HVDisk> keep = diskPopUp_->count() ? chosenDisk() : main().selectedDisk();
    // Without this, clearing and adding items would fire currentIndexChanged and list destinations
    // from a half-filled disks_.
    const QSignalBlocker quiet(diskPopUp_);
    diskPopUp_->clear();
    disks_.clear();
    // The first disk is the fallback when the kept one is no longer listed.
    int chosen = 0;
    for (const QVDiskRow& row : main().visibleDiskList()) {
        // Rows without a disk are left out, so positions in disks_ can differ from those in the
        // visible list.
        if (!row.disk) continue;
        QString title = row.detail.plainText().trimmed();
        // A detail of several lines becomes one menu line, its line breaks replaced by dashes.
        title.replace('\n', QStringLiteral(" \u2014 "));
        if (sameDisk(row.disk.get(), keep.get())) chosen = static_cast<int>(disks_.size());
        diskPopUp_->addItem(title, static_cast<int>(disks_.size()));
        disks_.push_back(row.disk);
    }
    // With no disks the index is -1, chosenDisk() returns null and populatePartitions() disables
    // the destinations.
    diskPopUp_->setCurrentIndex(disks_.empty() ? -1 : chosen);
}

std::shared_ptr<HVDisk> QVCloneVolumeController::chosenDisk() const {
    const int index = diskPopUp_ ? diskPopUp_->currentIndex() : -1;
    return index >= 0 && static_cast<size_t>(index) < disks_.size() ? disks_[static_cast<size_t>(index)] : nullptr;
}

void QVCloneVolumeController::diskPopUpChanged() { populatePartitions(); }

void QVCloneVolumeController::populatePartitions() {
    partitionPopUp_->clear();
    const std::shared_ptr<HVDisk> disk = chosenDisk();
    if (!disk) {
        partitionPopUp_->setEnabled(false);
        return;
    }
    const PartitionMapDeviceRef device = HVDiskDevice::deviceForDisk(*disk);
    const bool sourceDisk = sameDisk(disk.get(), sourceDisk_.get());
    const PartMapValue map = main().partMapController().partitionMapForDevice(device, true);
    // Without a readable map there are no partitions to list and none can be added, which leaves
    // at most the whole disk.
    if (map.isMap()) {
        for (const PartitionObjRef& p : map.map->partitions()) {
            if (p->isSystem() || p->isTemporary() || p->isFree() || p->partitionID() == sourceID_) continue;
            // The ID travels as item data, so okButton() needs no parallel list. The two special
            // entries use the negative constants in the same place.
            partitionPopUp_->addItem(QString::fromStdString(p->name()), p->partitionID());
        }
        partitionPopUp_->addItem(L("[New Partition]"), kNewPartition);
    }
    // Never over the disk that holds the source.
    if (!sourceDisk) partitionPopUp_->addItem(L("[Whole Disk]"), kWholeDisk);
    // The list stays empty when the source's own disk yields no map.
    partitionPopUp_->setEnabled(partitionPopUp_->count() > 0);
}

void QVCloneVolumeController::okButton() {
    if (!isOpen()) return;
    destination_ = chosenDisk();
    destinationID_ = partitionPopUp_->currentIndex() >= 0 ? partitionPopUp_->currentData().toInt() : kWholeDisk;
    // A missing choice only beeps and leaves the sheet open. destination_ may be set by then, but
    // a later cancel ends with another code, so the closing block ignores it.
    if (!destination_ || partitionPopUp_->currentIndex() < 0) {
        main().sheetBeep();
        return;
    }
    finish(1);
}
