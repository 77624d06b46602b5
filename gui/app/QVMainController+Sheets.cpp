// The operation sheets of the main window, each made on first use and kept
// for the controller's life; the commands that open them and Go, where the
// window has no commands of those names of its own; and the Clone command,
// which exists only with the user default "enableCloning".
#include <QAction>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>

#include <functional>
#include <utility>
#include <vector>

#include "base/Localize.h"
#include "gui/app/GenericFormatController.h"
#include "gui/app/HFSFormatController.h"
#include "gui/app/QVChangePartitionSchemeController.h"
#include "gui/app/QVCloneVolumeController.h"
#include "gui/app/QVCreatePartitionMapController.h"
#include "gui/app/QVCreatePartitionSheetController.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVFormatSheets.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "shared/controller/PartMapController.h"
#include "shared/model/PartitionMap.h"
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

QMenu* QVMainController::sheetCommandsMenu() {
    QMenuBar* bar = mainWindow_->menuBar();
    for (QAction* a : bar->actions())
        if (a->menu() && a->menu()->objectName() == "partitionMenu") return a->menu();
    auto* menu = new QMenu(L("&Partition"), bar);
    menu->setObjectName("partitionMenu");
    QAction* before = nullptr;
    for (QAction* a : bar->actions())
        if (a->menu() && a->menu()->objectName() == "viewMenu") before = a;
    bar->insertMenu(before, menu);
    return menu;
}

void QVMainController::buildSheetCommands() {
    QMenu* menu = sheetCommandsMenu();
    // The commands that open the sheets, where the window has none of its
    // own by these names; each enabled while its sheet could do something.
    struct Command {
        const char* name;
        const char* title;
        std::function<void()> run;
        std::function<bool()> enabled;
    };
    auto editable = [this] { return diskChangeAllowed_ && !weAreBusy_ && selectedDevice_ && diskIsWritable(); };
    const Command commands[] = {
        {"createPartition:", "New Partition\u2026",
         [this] { createPartitionController()->createPartitionOnDisk(selectedDisk_); },
         [this, editable] { return editable() && currentMap_.isMap() && currentMap_.map->repairState() == 0; }},
        {"formatPartition:", "Format\u2026", [this] { formatPartitionWithPartition(selectedPartition()); },
         [this, editable] {
             const PartitionObjRef p = selectedPartition();
             return editable() && p && !p->isFree() &&
                    QVFormatSheets::hasFormatUI(PartitionSupportClass::supportClassForPartition(*p));
         }},
        {"createPartitionMap:", "New Partition Map\u2026",
         [this] { createPartitionMapController()->runSheetForDisk(selectedDisk_); }, editable},
        {"changePartitionScheme:", "Change Scheme\u2026",
         [this] { changePartitionSchemeController()->runSheetForDisk(selectedDisk_); },
         [this, editable] { return editable() && diskSchemeEnabled(); }},
        {"commitChanges:", "Go", [this] { commitQueuedOperations(); },
         [this] { return diskChangeAllowed_ && !weAreBusy_ && !pendingOperations_.empty(); }},
    };
    std::vector<std::pair<QAction*, std::function<bool()>>> made;
    for (const Command& command : commands) {
        if (action(command.name)) continue;
        made.emplace_back(addAction(menu, command.name, L(command.title), command.run), command.enabled);
    }
    auto validateCommands = [made] {
        for (const auto& [a, enabled] : made) a->setEnabled(enabled());
    };

    QVCloneVolumeController* clone = cloneVolumeController();
    QAction* item = nullptr;
    if (defaults_->boolForKey("enableCloning")) {
        menu->addSeparator();
        item = addAction(menu, "cloneVolume:", L("Clone\u2026"), [clone] { clone->cloneVolume(); });
        item->setObjectName("cloneMenuItem");
        clone->setCloneMenuItem(item);
    }
    auto validate = [this, item, validateCommands] {
        validateCommands();
        if (item && cloneVolumeController_)
            item->setEnabled(cloneVolumeController_->validateMenuItem() && diskChangeAllowed_);
    };
    connect(this, &QVMainController::selectedPartitionChanged, menu, validate);
    connect(this, &QVMainController::selectedDiskChanged, menu, validate);
    connect(this, &QVMainController::partitionListChanged, menu, validate);
    connect(this, &QVMainController::diskSchemeEnabledChanged, menu, validate);
    connect(this, &QVMainController::diskListRebuilt, menu, validate);
    connect(this, &QVMainController::pendingOperationsChanged, menu, validate);
    connect(&QVSheetHost::shared(), &QVSheetHost::sheetEnded, menu, validate);
    connect(&QVSheetHost::shared(), &QVSheetHost::sheetBegan, menu, validate);
    connect(menu, &QMenu::aboutToShow, menu, validate);
    validate();
}

void QVMainController::commitQueuedOperations() {
    if (weAreBusy_ || pendingOperations_.empty() || !mainWindow_) return beep();
    QPointer<QVMainController> self(this);
    QVSheetHost::shared().beginAlertSheet(
        mainWindow_, L("Apply the queued operations?"),
        L("Quorvane carries out the operations in the order listed. Do not remove the disks while it works."), L("Go"),
        L("Cancel"), {}, [self](int code) {
            if (!self || code != QVSheetHost::kDefaultReturn) return;
            self->commitInBackground(nullptr, [self](bool ok) {
                if (!self) return;
                emit self->pendingOperationsChanged();
                if (!ok && self->mainWindow_)
                    QVSheetHost::shared().beginAlertSheet(
                        self->mainWindow_, L("The operations could not all be carried out."),
                        QString::fromStdString(self->partMapController_->failureReason()), L("OK"), {}, {}, {});
                self->reloadOperationsAndWarnings();
                if (self->scanDisksWhenDone_) {
                    self->scanDisksWhenDone_ = false;
                    self->refreshDiskDeviceList();
                }
            });
        });
}
