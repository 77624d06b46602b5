/*
 * Runs a sheet with one pop-up of map schemes and passes the chosen name on. The sheet's button
 * calls createPartitionMap, which stores the name in chosen_ and closes the sheet with code 1; the
 * callback given to begin then asks the main controller for the new map.
 */
#include "gui/app/QVCreatePartitionMapController.h"

#include <QComboBox>
#include <QDialog>
#include <QVBoxLayout>

#include <algorithm>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "shared/model/PartitionMapDetector.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

QVCreatePartitionMapController::QVCreatePartitionMapController(QVMainController& main) : QVOperationSheet(main) {}

void QVCreatePartitionMapController::runSheetForDisk(const std::shared_ptr<HVDisk>& disk) {
    if (isOpen() || !disk || !main().mainWindow()) return;
    const Frame f = makeSheet("createPartitionMapSheet", L("Create Partition Map"), L("Create a new partition map"),
                              L("The disk gets a new, empty partition map of the scheme you choose. Everything the "
                                "disk holds now is lost once the operation is carried out."),
                              L("Create"), [this] { createPartitionMap(); });
    dialog_ = f.dialog;
    popup_ = addPopUp(f.body, L("Scheme:"), "partitionMapType");
    std::vector<std::string> names = PartitionMapDetector::sharedPartitionMapDetector().partitionMapNames();
    std::sort(names.begin(), names.end());
    // The names are shown untranslated because the text shown is also the value handed on.
    for (const std::string& name : names) popup_->addItem(QString::fromStdString(name));
    popup_->setCurrentIndex(0);
    // The callback holds its own reference to the disk. A code other than 1 leaves the disk's map
    // alone.
    begin(dialog_, disk, [this, disk](int code) {
        if (code == 1) main().createPartitionMapOfType(chosen_, disk);
    });
    popup_->setFocus();
}

void QVCreatePartitionMapController::createPartitionMap() {
    if (!isOpen() || !popup_) return;
    // Stored before finish, because the callback reads chosen_ and not the pop-up.
    chosen_ = popup_->currentText().toStdString();
    finish(1);
}
