// The inspector's fields handed to the operation actions: the typed name,
// start block, size and type of the selected partition, each field showing
// afterwards what the action answers. An alert a refused action shows
// refreshes the inspector when it ends.
#include <QComboBox>
#include <QLineEdit>

#include "gui/app/QVBlockNumberFormatter.h"
#include "gui/app/QVMainController.h"
#include "gui/kit/UnitTextField.h"

void QVMainController::renamePartition(QLineEdit* sender) {
    if (!sender) return;
    sender->setModified(false);
    renamePartitionFromInspector(sender->text().toStdString());
}

void QVMainController::movePartition(QLineEdit* sender) {
    if (!sender) return;
    sender->setModified(false);
    if (!selectedPartition_) return beep();
    const auto value = startBlockFormatter_->getObjectValue(sender->text());
    std::optional<uint64_t> typed;
    if (value && value->isNumber()) typed = value->uint64Value();
    if (const auto shown = movePartitionFromInspector(typed))
        sender->setText(startBlockFormatter_->stringForObjectValue(Value(*shown)));
}

void QVMainController::resizePartition(UnitTextField* sender) {
    if (!sender) return;
    std::optional<uint64_t> typed;
    if (const std::optional<quint64> value = sender->value()) typed = *value;
    if (const auto shown = resizePartitionFromInspector(typed)) sender->setValue(*shown);
}

void QVMainController::changePartitionType() {
    if (!inspectorPartitionType_) return;
    const int index = inspectorPartitionType_->currentIndex();
    if (index < 0) return;
    changePartitionType(inspectorPartitionType_->itemData(index).toInt(),
                        inspectorPartitionTypeCode_->text().toStdString());
}
