// The operation sheets the window's forwarding actions open (new partition,
// new partition map, change of scheme) and the format sheets of the
// filesystem support classes, made once at start-up:
//   setSheetRunners({...}) names what createPartition(), createPartitionMap()
//   and changePartitionScheme() open for the selected disk;
//   QVFormatUIRegistry::shared().add(className, run) gives a support class
//   its format sheet (the Format command is offered only for those): the
//   HFS sheet for HFS and HFSX (which derives from HFS), the generic sheet
//   for FAT and NTFS, and the generic sheet with the filesystem left to the
//   user for Windows data partitions, whose type names none.
// The Clone command exists only with the user default "enableCloning".
#include <QAction>
#include <QMenu>
#include <QMenuBar>

#include "base/Localize.h"
#include "gui/app/GenericFormatController.h"
#include "gui/app/HFSFormatController.h"
#include "gui/app/QVChangePartitionSchemeController.h"
#include "gui/app/QVCloneVolumeController.h"
#include "gui/app/QVCreatePartitionMapController.h"
#include "gui/app/QVCreatePartitionSheetController.h"
#include "gui/app/QVFormatUIRegistry.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVUserDefaults.h"
#include "shared/model/PartitionSupportClass.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

template <class Sheet>
Sheet* made(Sheet*& sheet, QVMainController& main) {
    if (!sheet) sheet = new Sheet(main);
    return sheet;
}

}  // namespace

QVCreatePartitionSheetController* QVMainController::createPartitionController() {
    return made(createPartitionController_, *this);
}
QVCreatePartitionMapController* QVMainController::createPartitionMapController() {
    return made(createPartitionMapController_, *this);
}
QVChangePartitionSchemeController* QVMainController::changePartitionSchemeController() {
    return made(changePartitionSchemeController_, *this);
}
QVCloneVolumeController* QVMainController::cloneVolumeController() { return made(cloneVolumeController_, *this); }
HFSFormatController* QVMainController::hfsFormatController() { return made(hfsFormatController_, *this); }
GenericFormatController* QVMainController::genericFormatController() {
    return made(genericFormatController_, *this);
}

void QVMainController::makeSheetControllers() {
    QVCreatePartitionSheetController* create = createPartitionController();
    QVCreatePartitionMapController* createMap = createPartitionMapController();
    QVChangePartitionSchemeController* changeScheme = changePartitionSchemeController();
    cloneVolumeController();
    setSheetRunners({
        [create](const std::shared_ptr<HVDisk>& disk) { create->createPartitionOnDisk(disk); },
        [createMap](const std::shared_ptr<HVDisk>& disk) { createMap->runSheetForDisk(disk); },
        [changeScheme](const std::shared_ptr<HVDisk>& disk) { changeScheme->runSheetForDisk(disk); },
    });

    // The sheets are the window's that opens them: each entry finds its
    // controller's own sheet.
    QVFormatUIRegistry& registry = QVFormatUIRegistry::shared();
    registry.add("HFSPartitionSupportClass", [](QVMainController& c, const PartitionObjRef& p) {
        if (p) c.hfsFormatController()->runUIForPartition(p);
    });
    for (const char* name : {"FATPartitionSupportClass", "NTFSPartitionSupportClass"})
        registry.add(name, [](QVMainController& c, const PartitionObjRef& p) {
            if (p) c.genericFormatController()->runUIForPartition(p, PartitionSupportClass::supportClassForPartition(*p));
        });
    registry.add("MSDataPartitionSupportClass", [](QVMainController& c, const PartitionObjRef& p) {
        if (p) c.genericFormatController()->runUIForPartition(p, nullptr);
    });
}

void QVMainController::buildCloneCommand() {
    if (!mainWindow_ || !defaults_->boolForKey("enableCloning")) return;
    QMenu* menu = nullptr;
    for (QMenu* m : mainWindow_->menuBar()->findChildren<QMenu*>())
        if (m->objectName() == "partitionMenu") menu = m;
    if (!menu) return;
    // After the map commands, before Go.
    QAction* go = action("commitChanges:");
    QAction* before = go && menu->actions().contains(go) ? go : nullptr;
    const qsizetype at = before ? menu->actions().indexOf(before) : -1;
    if (at > 0 && menu->actions().at(at - 1)->isSeparator()) before = menu->actions().at(at - 1);
    QVCloneVolumeController* clone = cloneVolumeController();
    QAction* item = addAction(menu, "cloneVolume:", L("Clone\u2026"), [clone] { clone->cloneVolume(); });
    menu->removeAction(item);
    menu->insertAction(before, item);
    menu->insertSeparator(item);
    item->setObjectName("cloneMenuItem");
    clone->setCloneMenuItem(item);
}
