// What the operation sheets queue: a new partition, a format after the size
// it needs is checked, a new map and a scheme change, each for the selected
// disk only, a refusal shown as an alert sheet "Unable to ...".
#include "base/Format.h"
#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "gui/app/QVFormatSheets.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVOperationSheet.h"
#include "gui/app/QVSheetHost.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/operations/PartCreateOperation.h"
#include "shared/operations/PartFormatOperation.h"
#include "shared/operations/PartMakeMapOperation.h"
#include "shared/operations/PartMapConvertOperation.h"

namespace {
// Turns a choice made in a sheet into one operation handed to partMapController_, or into an alert
// saying why not. Each request is first held against the current selection (selectedDevice_,
// selectedDisk_ or currentMap_), and one that no longer fits it is dropped without an alert.
// Formatting takes two steps: the formatPartitionWith... methods open the format sheet, and
// formatPartition() takes the parameters and queues the operation. The outcome of addOperation()
// ends in sheetRefused(), except that a scheme change works out its message first.
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

// The result is the reverse of ok: true means the request was refused. Without a main window no
// alert appears, but the refusal is still returned. The title is localized here, so callers pass
// it in English, while the message must arrive already localized and formatted.
bool QVMainController::sheetRefused(bool ok, const char* title, const std::string& message) {
    if (ok) return false;
    // The message is shown as it stands, never used as a format.
    if (mainWindow_)
        QVSheetHost::shared().beginAlertSheet(mainWindow_, L(title), QString::fromStdString(message), L("OK"), {}, {},
                                              {});
    return true;
}

// False covers both a disk that is no longer the selected one, which shows no alert, and a refusal
// by the controller, which does.
bool QVMainController::createPartitionOnDisk(const std::shared_ptr<HVDisk>& disk, const std::string& name,
                                             const std::string& type, uint64_t base, uint64_t size,
                                             int32_t partitionID) {
    if (!selectedDevice_ || !QVOperationSheet::sameDisk(disk.get(), selectedDisk_.get())) return false;
    const bool ok = partMapController_->addOperation(
        PartCreateOperation::createOperationForDevice(selectedDevice_, name, type, base, size, partitionID));
    return !sheetRefused(ok, "Unable to create partition.",
                         HVLocalized("Quorvane was unable to create the partition. This error should never occur... "
                                     "please file a bug report."));
}

// An ID that the current map does not hold is ignored without a beep; only a null partition passed
// directly to formatPartitionWithPartition() beeps.
void QVMainController::formatPartitionWithID(int32_t partitionID) {
    if (!currentMap_.isMap()) return;
    if (PartitionObjRef p = currentMap_.map->partitionByID(partitionID)) formatPartitionWithPartition(p);
}

void QVMainController::formatPartitionWithPartition(const PartitionObjRef& partition) {
    if (!partition) return beep();
    QVFormatSheets::runFormatUI(*this, PartitionSupportClass::supportClassForPartition(*partition), partition);
}

void QVMainController::formatPartition(const PartitionObjRef& partition, const ValueDict& parameters) {
    // 1.
    if (!partition || !selectedDevice_ || !currentMap_.isMap()) return;
    const PartitionMap* map = partition->partitionMap();
    // The partition may come from a map read for another disk, where the same ID would name a
    // different partition, so its device is compared before the ID is used.
    if (!map || !map->device() || !hv_same_disk(map->device().get(), selectedDevice_.get())) return;
    // From here on the current map's own entry counts, so the size check sees the present size and
    // not the one the caller's object carries.
    const PartitionObjRef current = currentMap_.map->partitionByID(partition->partitionID());
    if (!current) return;
    // 2.-3.
    if (auto object = PartitionSupportClass::supportObjectWithPartition(*current)) {
        // A support object that gives no minimum counts as 0, which lets any size through.
        const uint64_t minimum = object->minimumSizeAfterFormat(parameters).value_or(0);
        // Exactly the minimum is enough: with a minimum of 2048 blocks, a partition of 2047 is
        // refused and one of 2048 goes on to the queue.
        if (minimum > current->size()) {
            sheetRefused(false, "Not enough space to format.",
                         hv::format(HVLocalized("Quorvane was unable to format the partition because it is too small.  "
                                                "Please enlarge the partition to at least %llu blocks in size."),
                                    minimum));
            return;
        }
    }
    // 4.
    sheetRefused(partMapController_->addOperation(
                     PartFormatOperation::formatOperationForDevice(selectedDevice_, current->partitionID(), parameters)),
                 "Unable to format partition.",
                 HVLocalized("Quorvane was unable to format the partition. This error should never occur; please file a "
                             "bug report."));
}

void QVMainController::createPartitionMapOfType(const std::string& scheme, const std::shared_ptr<HVDisk>& disk) {
    if (!selectedDevice_ || !QVOperationSheet::sameDisk(disk.get(), selectedDisk_.get())) return;
    sheetRefused(
        partMapController_->addOperation(PartMakeMapOperation::createNewPartitionMapOfType(scheme, selectedDevice_)),
        "Unable to create partition map.",
        HVLocalized("Quorvane was unable to create a new partition map. This error should never occur; please file a "
                    "bug report."));
}

void QVMainController::changePartitionSchemeTo(const PartitionMapClass* scheme, const std::shared_ptr<HVDisk>& disk) {
    if (!scheme || !selectedDevice_ || !QVOperationSheet::sameDisk(disk.get(), selectedDisk_.get())) return;
    // The operation is kept in a variable because its own failureError() is read after a refusal.
    const auto op = PartMapConvertOperation::partMapConvertOperationForDevice(selectedDevice_, *scheme);
    if (partMapController_->addOperation(op)) return;
    std::string message;
    const auto& controllerError = partMapController_->failureError();
    // The most specific reason wins: the operation's own text, then the controller's lack of room,
    // then the general message. An operation error with an empty description falls through to the
    // controller's error, so the alert is not left blank.
    if (op->failureError() && !op->failureError()->localizedDescription.empty())
        message = op->failureError()->localizedDescription;
    else if (controllerError && controllerError->domain == kPartMapControllerErrorDomain && controllerError->code == 4)
        message = HVLocalized("Quorvane was unable to change the partition scheme for this disk because there is not "
                              "enough room to do so. Please shrink one or more of your partitions and then try again.");
    else
        message = HVLocalized("Quorvane was unable to change the partition scheme for this disk because of an "
                              "incompatible operation or a partition that cannot be represented in the new scheme.");
    sheetRefused(false, "Unable to change scheme.", message);
}
