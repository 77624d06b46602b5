/*
 * Lets the user pick a new partition scheme for a disk and hands the choice to the main
 * controller. The sheet copies the scheme pop-up of the disk details, items and pointers alike,
 * when it opens. OK stores the chosen scheme and finishes with code 1; the closing block then
 * requests the conversion.
 */
#include "gui/app/QVChangePartitionSchemeController.h"

#include <QComboBox>
#include <QDialog>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

QVChangePartitionSchemeController::QVChangePartitionSchemeController(QVMainController& main)
    : QVOperationSheet(main) {}

void QVChangePartitionSchemeController::runSheetForDisk(const std::shared_ptr<HVDisk>& disk) {
    QComboBox* scheme = main().diskSchemePopUp();
    if (isOpen() || !disk || !scheme || !main().mainWindow()) return;
    const Frame f = makeSheet("changePartitionSchemeSheet", L("Change Partition Scheme"),
                              L("Convert the partition map to another scheme"),
                              L("The partitions keep their places and their contents; only the map that lists "
                                "them is written anew."),
                              L("Convert"), [this] { changePartitionScheme(); });
    dialog_ = f.dialog;
    popup_ = addPopUp(f.body, L("Scheme:"), "partitionMapType");
    schemes_.clear();
    for (int i = 0; i < scheme->count(); i++) {
        popup_->addItem(scheme->itemText(i));
        // The item data carries the pointer as an integer. One entry is pushed for each item
        // added, so a pop-up index is also an index into schemes_.
        schemes_.push_back(reinterpret_cast<const PartitionMapClass*>(scheme->itemData(i).value<quintptr>()));
    }
    popup_->setCurrentIndex(scheme->currentIndex());
    // Clears the choice of an earlier run, so only this sheet's OK can supply one.
    chosen_ = nullptr;
    begin(dialog_, disk, [this, disk](int code) {
        // The disk details show the disk's own scheme again until the
        // conversion is queued and the map read anew.
        if (QComboBox* s = main().diskSchemePopUp(); s && s->count() > 0) s->setCurrentIndex(s->count() - 1);
        // The block holds its own reference to the disk, so the disk outlives the sheet even if
        // the list drops it.
        if (code == 1 && chosen_) main().changePartitionSchemeTo(chosen_, disk);
    });
    popup_->setFocus();
}

void QVChangePartitionSchemeController::changePartitionScheme() {
    if (!isOpen() || !popup_) return;
    const int index = popup_->currentIndex();
    // Set before finish(1), because the closing block reads chosen_. An index outside the list
    // gives null, and then nothing is converted.
    chosen_ = index >= 0 && static_cast<size_t>(index) < schemes_.size() ? schemes_[static_cast<size_t>(index)] : nullptr;
    finish(1);
}
