// The operation sheets of the main window, each made on first use and kept
// for the controller's life, and the Clone command, which exists only with
// the user default "enableCloning".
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
#include "gui/app/QVMainController.h"
#include "gui/app/QVUserDefaults.h"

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

void QVMainController::buildSheetCommands() {
    QVCloneVolumeController* clone = cloneVolumeController();
    if (!defaults_->boolForKey("enableCloning")) return;
    QMenuBar* bar = mainWindow_->menuBar();
    QMenu* menu = nullptr;
    for (QAction* a : bar->actions())
        if (a->menu() && a->menu()->objectName() == "partitionMenu") menu = a->menu();
    if (!menu) {
        menu = new QMenu(L("&Partition"), bar);
        menu->setObjectName("partitionMenu");
        QAction* before = nullptr;
        for (QAction* a : bar->actions())
            if (a->menu() && a->menu()->objectName() == "viewMenu") before = a;
        bar->insertMenu(before, menu);
    }
    QAction* item = addAction(menu, "cloneVolume:", L("Clone\u2026"), [clone] { clone->cloneVolume(); });
    item->setObjectName("cloneMenuItem");
    clone->setCloneMenuItem(item);
    auto validate = [this, item] {
        if (cloneVolumeController_) item->setEnabled(cloneVolumeController_->validateMenuItem() && diskChangeAllowed_);
    };
    connect(this, &QVMainController::selectedPartitionChanged, item, validate);
    connect(this, &QVMainController::selectedDiskChanged, item, validate);
    connect(menu, &QMenu::aboutToShow, item, validate);
    validate();
}
