/*
 * Maps a support class to one of a few format sheets by its class name and opens that sheet
 * through the main controller. Both public functions go through sheetFor, so what is offered and
 * what is opened cannot drift apart. A new sheet needs a name there and a case in runFormatUI.
 */
#include "gui/app/QVFormatSheets.h"

#include <string>

#include "gui/app/GenericFormatController.h"
#include "gui/app/HFSFormatController.h"
#include "gui/app/QVMainController.h"
#include "shared/model/PartitionSupportClass.h"

namespace QVFormatSheets {

namespace {

enum class Sheet { None, HFS, Generic, GenericChoosing };

Sheet sheetFor(const PartitionSupportClass* supportClass) {
    if (!supportClass) return Sheet::None;
    // Only the class's own name is compared; superclasses are not consulted.
    const std::string name = supportClass->className();
    if (name == "HFSPartitionSupportClass" || name == "HFSXPartitionSupportClass") return Sheet::HFS;
    if (name == "FATPartitionSupportClass" || name == "NTFSPartitionSupportClass") return Sheet::Generic;
    if (name == "MSDataPartitionSupportClass") return Sheet::GenericChoosing;
    return Sheet::None;
}

}  // namespace

bool hasFormatUI(const PartitionSupportClass* supportClass) { return sheetFor(supportClass) != Sheet::None; }

bool runFormatUI(QVMainController& main, const PartitionSupportClass* supportClass, const PartitionObjRef& partition) {
    if (!partition) return false;
    switch (sheetFor(supportClass)) {
    case Sheet::HFS: main.hfsFormatController()->runUIForPartition(partition); return true;
    case Sheet::Generic: main.genericFormatController()->runUIForPartition(partition, supportClass); return true;
    // The null class tells this case apart from the one above, where the class fixes the
    // filesystem.
    case Sheet::GenericChoosing: main.genericFormatController()->runUIForPartition(partition, nullptr); return true;
    case Sheet::None: return false;
    }
    return false;
}

}  // namespace QVFormatSheets
