// What the inspector's fields and outlines and the pie's delete key queue:
// a new name, start block, size or type for the selected partition, a new
// value of one of its map entry's properties, and its deletion. A refusal
// shows the alert sheet "Unable to ..." whose end refreshes the inspector; a
// precondition that does not hold only beeps.
#include <QComboBox>
#include <QLineEdit>

#include "base/Localize.h"
#include "gui/app/QVBlockNumberFormatter.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/kit/UnitTextField.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionTypeMap.h"
#include "shared/operations/PartChangeTypeOperation.h"
#include "shared/operations/PartDestroyOperation.h"
#include "shared/operations/PartSetPropertyOperation.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

}  // namespace

void QVMainController::alertThenRefreshInspector(const QString& title, const QString& message) {
    if (!mainWindow_) return;
    QVSheetHost::shared().beginAlertSheet(mainWindow_, title, message, L("OK"), {}, {},
                                          [this](int) { updateInspector(); });
}

void QVMainController::renamePartition(QLineEdit* sender) {
    if (!sender) return;
    sender->setModified(false);
    if (mainWindowHasSheet() || !selectedPartition_ || !currentMap_.isMap()) return;
    const uint32_t index = currentMap_.map->indexFromID(selectedPartition_->partitionID());
    if (index >= currentMap_.map->partitions().size()) return;
    renamePartition(int(index), sender->text().toStdString());
}

void QVMainController::movePartition(QLineEdit* sender) {
    if (!sender) return;
    sender->setModified(false);
    if (!selectedPartition_ || !currentMap_.isMap()) {
        beep();
        return;
    }
    const auto value = startBlockFormatter_->getObjectValue(sender->text());
    if (!value || !value->isNumber()) {
        alertThenRefreshInspector(L("Internal error: no destination"),
                                  L("Quorvane was unable to obtain the destination of a move operation.  This error "
                                    "should never occur; please file a bug report."));
        return;
    }
    const uint64_t typed = value->uint64Value();
    const uint64_t now = movePartitionWithID(selectedPartition_->partitionID(), typed);
    if (now != typed) sender->setText(startBlockFormatter_->stringForObjectValue(Value(now)));
}

void QVMainController::resizePartition(UnitTextField* sender) {
    if (!sender) return;
    if (!selectedPartition_ || !currentMap_.isMap()) {
        beep();
        return;
    }
    const std::optional<quint64> value = sender->value();
    if (!value) {
        alertThenRefreshInspector(L("Internal error: no size"),
                                  L("Quorvane was unable to obtain the length of a resize operation.  This error should "
                                    "never occur; please file a bug report."));
        return;
    }
    const PartitionObjRef p = selectedPartition_;
    uint64_t blocks = *value;
    if (blocks < p->minimumSize()) {
        beep();
        blocks = p->minimumSize();
        sender->setValue(blocks);
    } else if (blocks > p->maximumSize()) {
        beep();
        blocks = p->maximumSize();
        sender->setValue(blocks);
    }
    sender->setValue(resizePartitionWithID(p->partitionID(), blocks));
}

void QVMainController::changePartitionType() {
    if (!selectedPartition_ || !selectedDevice_ || !inspectorPartitionType_) return;
    const int index = inspectorPartitionType_->currentIndex();
    if (index < 0) return;
    const int tag = inspectorPartitionType_->itemData(index).toInt();
    std::string type;
    if (tag != -1) {
        const auto known = PartitionTypeMap::sharedPartitionTypeMap().partitionTypeForTag(uint32_t(tag));
        if (!known) return;
        type = *known;
    } else {
        type = inspectorPartitionTypeCode_->text().toStdString();
    }
    if (type.empty() || type == selectedPartition_->type()) return;
    if (!partMapController_->addOperation(PartChangeTypeOperation::changeTypeOperationForDevice(
            selectedDevice_, selectedPartition_->partitionID(), type)))
        alertThenRefreshInspector(L("Unable to change partition type."),
                                  L("Quorvane was unable to change the partition type because it conflicts with other "
                                    "operations you have. Commit the changes you have made so far or remove other "
                                    "operations and then try again."));
}

void QVMainController::setPartitionProperty(const QVPropertyRef& property, const Value& value) {
    if (!property || !selectedPartition_ || !selectedDevice_) return;
    // 1.
    if (property->value() == value) return;
    // 2.
    if (!selectedPartition_->couldSetProperty(property->key(), value)) {
        beep();
        return;
    }
    // 3.
    auto op = PartSetPropertyOperation::setPropertyOperationForDevice(selectedDevice_, selectedPartition_->partitionID(),
                                                                      property, value);
    if (partMapController_->addOperation(op)) return;
    // The operation's own reason stands as it is; only the fixed text takes
    // the property's name.
    QString message;
    if (op->failureError() && !op->failureError()->localizedDescription.empty()) {
        message = QString::fromStdString(op->failureError()->localizedDescription);
    } else {
        message = L("Quorvane was unable to set the \"%@\" property. This error should never occur; please file a bug "
                    "report.");
        const qsizetype at = message.indexOf(QLatin1String("%@"));
        if (at >= 0) message.replace(at, 2, QString::fromStdString(property->name()));
    }
    alertThenRefreshInspector(L("Unable to set property."), message);
}

void QVMainController::setPartitionFSProperty(const QVPropertyRef& property, const Value& value) {
    if (!property || property->value() == value) return;
    beep();
}

bool QVMainController::destroyPartitionWithID(int32_t partitionID) {
    if (!selectedDevice_) return false;
    if (partMapController_->addOperation(PartDestroyOperation::destroyOperationForDevice(selectedDevice_, partitionID)))
        return true;
    alertThenRefreshInspector(L("Unable to delete partition."),
                              L("Quorvane was unable to delete the partition. This error should never occur; please "
                                "file a bug report."));
    return false;
}
