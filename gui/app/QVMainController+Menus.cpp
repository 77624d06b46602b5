// The operation menus, and validation: the facts of the window gathered for
// QVActionRules, and every menu, toolbar and status-bar item enabled as the
// rules say. Validation runs again after every change the window announces
// and once per turn of the event loop (as a window update would), so an item
// is right also while its menu is closed: screen readers read it there.
#include <QAbstractEventDispatcher>
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QMenu>
#include <QMenuBar>
#include <QTableView>
#include <QToolBar>

#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "gui/app/QVFormatUIRegistry.h"
#include "gui/app/QVGatedSelectionModel.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/HVGradientTableView.h"
#include "libhfs/hfs_volume.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/model/PartitionSupportClass.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// Searches by object name, not title, so the result is the same in every language. Only direct
// children of the bar count, which leaves submenus out; without a match the result is null and the
// caller skips its additions.
QMenu* menuNamed(QMenuBar* bar, const char* name) {
    for (QMenu* m : bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
        if (m->objectName() == name) return m;
    return nullptr;
}

// The platform's own commands, which the window does not validate.
bool platformsOwn(const std::string& action) { return action == "terminate:" || action == "performClose:"; }

int64_t numberOr(const Value& v, int64_t fallback) { return v.isNumber() ? v.int64Value() : fallback; }

}  // namespace

// ---- the facts ----

QVValidationState::Key QVMainController::keyWindow() const {
    // Null while another program is in front, hence the null test here and the one in the loop:
    // without the latter, a panel that does not exist would equal the null window and wipe out the
    // record of the last key window.
    QWidget* active = QApplication::activeWindow();
    // A sheet speaks for the window it is attached to.
    if (active && active != mainWindow_ && active->parentWidget() && active->isModal())
        active = active->parentWidget()->window();
    // Only these five windows are recorded; while some other window of the program is active, the
    // record stays as it was. This const method therefore changes state, and its answer can depend
    // on earlier calls as well as on the present focus.
    for (QWidget* w : {static_cast<QWidget*>(mainWindow_), static_cast<QWidget*>(partitionMapPanel_),
                       static_cast<QWidget*>(pendingOperationsPanel_), static_cast<QWidget*>(inspector_),
                       static_cast<QWidget*>(warningsPanel_)})
        if (w && w == active) lastKeyWindow_ = w;
    // No window of the program has the keyboard (another program's has):
    // the last one that had it counts.
    QWidget* key = lastKeyWindow_ ? lastKeyWindow_.data() : static_cast<QWidget*>(mainWindow_);
    if (key == mainWindow_) return QVValidationState::Key::Main;
    if (key == partitionMapPanel_) return QVValidationState::Key::PartitionMap;
    if (key == pendingOperationsPanel_) return QVValidationState::Key::Operations;
    return QVValidationState::Key::Other;
}

// Gathers the facts into one value, so that the rules can be run without access to the window.
// Facts that do not apply keep the defaults of QVValidationState: with a map but no selected
// partition, mapIsFull is filled in and partitionType is not. The item tells the rules which kind
// of control is asking.
QVValidationState QVMainController::validationState(QVValidationState::Item item) const {
    QVValidationState s;
    s.item = item;
    s.key = keyWindow();
    s.diskChangeAllowed = diskChangeAllowed_ && !mainWindowHasSheet();
    s.startupDiscMode = options_.startupDiscMode;
    s.updaterIdle = updater_ && updater_->state() == HVUpdater::Idle;
    s.committing = committing() || weAreBusy_;

    if (selectedDisk_) {
        s.diskSelected = true;
        s.diskIsRootDevice = selectedDisk_->isRootDevice();
        const Value mounts = selectedDisk_->currentMounts();
        s.diskHasMounts = mounts.isArray() && !mounts.array().empty();
        s.diskEjectable = selectedDisk_->mediaIsEjectable();
        s.diskWritable = diskIsWritable();
    }
    s.mapIsNull = currentMap_.isNull();
    // The pop-up must exist, not be hidden itself, be enabled as a widget and be allowed by
    // diskSchemeEnabled(). isHidden() is asked instead of isVisible(), because a widget in a
    // window that is not showing is invisible without being hidden.
    s.schemePopUpEnabled = diskScheme_ && !diskScheme_->isHidden() && diskScheme_->isEnabled() && diskSchemeEnabled();
    if (currentMap_.isMap()) {
        const PartitionMap& m = *currentMap_.map;
        s.mapIsMap = true;
        s.mapRepairState = m.repairState();
        s.mapHasFreeSpace = m.freeSpace() > 0;
        s.mapIsFull = m.isFull();
        s.mapSortable = dynamic_cast<const ApplePartitionMap*>(&m) != nullptr;
        s.mapCouldExpand = m.couldExpand();
        // Two separate facts: a map can be of a kind that holds boot code and still have none, and
        // then mapHoldsMBRBootCode is true and mapHasMBRBootCode false.
        if (auto* boot = dynamic_cast<const PartitionMapHasMBRBootCode*>(&m)) {
            s.mapHoldsMBRBootCode = true;
            s.mapHasMBRBootCode = boot->hasMBRBootCode();
        }
        if (const PartitionObjRef& p = selectedPartition_) {
            s.partitionSelected = true;
            s.partitionDestroyable = m.couldDestroyPartitionWithID(p->partitionID());
            s.partitionHasFormatUI =
                QVFormatUIRegistry::shared().hasFormatUI(PartitionSupportClass::supportClassForPartition(*p));
            s.partitionType = p->type();
            const QVPropertyArray& fs = p->filesystemProperties();
            const Value version = findPropertyValueForKeyText(fs, "FS Version");
            if (version.isNumber()) s.fsVersion = version.int64Value();
            const Value wrapped = findPropertyValueForKeyText(fs, "Wrapped");
            // An optional, set only from a number: empty means that the filesystem reported
            // nothing, which differs from a reported 0. caseSensitive below makes no such
            // distinction, since both become 0 there.
            if (wrapped.isNumber()) s.wrapped = wrapped.int64Value();
            s.caseSensitive = numberOr(findPropertyValueForKeyText(fs, "Case Sensitive"), 0);
            s.partitionBytes = p->sizeInBytes();
        }
    }
    s.hfsOptionFlags = hfs_option_flags.load();
    s.operationsQueued = !pendingOperations_.empty();
    s.operationRowSelected = pendingOperationsTableView_ && pendingOperationsTableView_->selectionModel() &&
                             pendingOperationsTableView_->selectionModel()->hasSelection();
    if (HVUndoManager* u = partMapController_->undoManager()) {
        s.canUndo = u->canUndo();
        s.canRedo = u->canRedo();
    }
    return s;
}

// Gathers the facts afresh for a single action, so the answer is current even between two passes.
// validateActions() instead shares one set of facts among the menu and toolbar actions.
bool QVMainController::validateAction(const std::string& action, QVValidationState::Item item) const {
    return QVActionRules::isEnabled(action, validationState(item));
}

// ---- running the rules ----

void QVMainController::validateActions() {
    // The event dispatcher can go on calling this while the program quits, so nothing is gathered
    // or changed once terminating_ is set.
    if (!mainWindow_ || terminating_) return;
    const QVValidationState menu = validationState(QVValidationState::Item::Menu);
    for (auto& [name, a] : actions_) {
        if (!a || platformsOwn(name)) continue;
        const bool on = QVActionRules::isEnabled(name, menu);
        // This runs on every turn of the event loop, so an action is touched only when its state
        // differs; a turn in which nothing changed then leaves the actions alone.
        if (a->isEnabled() != on) a->setEnabled(on);
    }
    QVValidationState toolbar = menu;
    toolbar.item = QVValidationState::Item::Toolbar;
    for (auto& [identifier, a] : toolbarItems_) {
        const bool on = QVActionRules::isEnabled(a->property("action").toString().toStdString(), toolbar);
        if (a->isEnabled() != on) a->setEnabled(on);
    }
    for (HVStatusBarButton* b : {statusBarAddButton_, goButton_})
        if (b) b->validate();
    // Titles that follow the state.
    if (undoMenuItem_) {
        // Both items are made together in buildOperationMenus(), so testing one covers the other.
        // Without an undo manager both names are empty and the plain titles are used; a name such
        // as Resize gives "Undo Resize" in English.
        HVUndoManager* u = partMapController_->undoManager();
        const std::string undoName = u ? u->undoActionName() : std::string();
        const std::string redoName = u ? u->redoActionName() : std::string();
        undoMenuItem_->setText(undoName.empty() ? L("Undo") : L("Undo %1").arg(QString::fromStdString(undoName)));
        redoMenuItem_->setText(redoName.empty() ? L("Redo") : L("Redo %1").arg(QString::fromStdString(redoName)));
    }
    // The title names what the command would do now: a wrapped value of 1 gives Unwrap, while 0 or
    // no value gives Wrap.
    if (QAction* wrap = action("wrapOrUnwrapPartition:"))
        wrap->setText(menu.wrapped.value_or(0) != 0 ? L("Unwrap HFS+ Volume") : L("Wrap HFS+ Volume"));
    if (QAction* cs = action("toggleCaseSensitivity:"))
        cs->setText(menu.caseSensitive != 0 ? L("Make Case-Insensitive") : L("Make Case-Sensitive"));
    emit actionsValidated();
}

// Any number of changes in one turn share one pass. If three signals arrive in a row, the first
// starts the timer, the other two find it active, and validateActions() runs once after control
// returns to the event loop, when all three changes are complete.
void QVMainController::setNeedsValidation() {
    if (!validationTimer_.isActive()) validationTimer_.start();
}

// Call once, after the menus and tables exist: menus are connected as found at this moment,
// missing selection models are passed over, and a second call would double the connections. A
// later setModel() on the operations table would give that view a new selection model, which is
// not watched here.
void QVMainController::watchForValidation() {
    validationTimer_.setSingleShot(true);
    validationTimer_.setInterval(0);
    // The timer gathers up announced changes. The dispatcher below is connected straight to
    // validateActions() instead, because starting a zero-interval timer each time the loop is
    // about to sleep would give it new work and keep it from ever sleeping.
    connect(&validationTimer_, &QTimer::timeout, this, &QVMainController::validateActions);
    // As a window update would: once per turn of the event loop.
    if (auto* d = QAbstractEventDispatcher::instance())
        connect(d, &QAbstractEventDispatcher::aboutToBlock, this, &QVMainController::validateActions);
    for (auto signal : {&QVMainController::selectedDiskChanged, &QVMainController::partitionListChanged,
                        &QVMainController::pendingOperationsChanged, &QVMainController::diskListRebuilt,
                        &QVMainController::diskLockStateChanged, &QVMainController::diskSchemeEnabledChanged,
                        &QVMainController::panelStatesChanged, &QVMainController::commitStarted})
        connect(this, signal, this, &QVMainController::setNeedsValidation);
    connect(this, &QVMainController::selectedPartitionChanged, this, &QVMainController::setNeedsValidation);
    connect(this, &QVMainController::commitFinished, this, &QVMainController::setNeedsValidation);
    connect(&QVSheetHost::shared(), &QVSheetHost::sheetBegan, this, &QVMainController::setNeedsValidation);
    connect(&QVSheetHost::shared(), &QVSheetHost::sheetEnded, this, &QVMainController::setNeedsValidation);
    // keyWindow() depends on which window has the keyboard, so a move of the focus can change an
    // item's state although disk, map and queue are the same.
    connect(qApp, &QApplication::focusChanged, this, &QVMainController::setNeedsValidation);
    connect(defaults_, &QVUserDefaults::changed, this, &QVMainController::setNeedsValidation);
    if (pendingOperationsTableView_ && pendingOperationsTableView_->selectionModel())
        connect(pendingOperationsTableView_->selectionModel(), &QItemSelectionModel::selectionChanged, this,
                &QVMainController::setNeedsValidation);
    if (partitionMapSelection_)
        connect(partitionMapSelection_, &QItemSelectionModel::selectionChanged, this,
                &QVMainController::setNeedsValidation);
    // Menus are right when they open, whatever happened since.
    for (QMenu* m : mainWindow_->menuBar()->findChildren<QMenu*>())
        connect(m, &QMenu::aboutToShow, this, &QVMainController::validateActions);
}

// ---- the menus ----

void QVMainController::buildOperationMenus() {
    QMenuBar* bar = mainWindow_->menuBar();

    // Edit: the queue's history and Delete, before the preferences.
    if (QMenu* edit = menuNamed(bar, "editMenu")) {
        // The first item there before anything is added. All additions go in before this one item,
        // so they stand in the order of the calls: Undo, Redo, a separator, Delete, a separator,
        // then the old items. In an empty menu it is null, and Qt then appends.
        QAction* first = edit->actions().isEmpty() ? nullptr : edit->actions().first();
        auto insert = [&](const std::string& name, const QString& title, std::function<void()> run,
                          const QKeySequence& key = {}) {
            // Taking the action off the menu does not delete it, so the same action can go in
            // again at the place wanted.
            QAction* a = addAction(edit, name, title, std::move(run), key);
            edit->removeAction(a);
            edit->insertAction(first, a);
            return a;
        };
        undoMenuItem_ = insert("undo:", L("Undo"), [this] { undo(); }, QKeySequence(Qt::CTRL | Qt::Key_Z));
        undoMenuItem_->setObjectName("undoMenuItem");
        redoMenuItem_ = insert("redo:", L("Redo"), [this] { redo(); }, QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z));
        redoMenuItem_->setObjectName("redoMenuItem");
        edit->insertSeparator(first);
        insert("delete:", L("Delete"), [this] { deleteSelection(); });
        edit->insertSeparator(first);
    }

    // Partition: every operation the queue takes, and Go.
    auto* menu = new QMenu(L("&Partition"), bar);
    menu->setObjectName("partitionMenu");
    // Becomes whichever of the disk and view menus comes first on the bar. If neither is there it
    // stays null, and insertMenu() appends the new menu at the end.
    QAction* before = nullptr;
    for (QAction* a : bar->actions())
        if (a->menu() && (a->menu()->objectName() == "diskMenu" || a->menu()->objectName() == "viewMenu")) {
            before = a;
            break;
        }
    bar->insertMenu(before, menu);
    addAction(menu, "createPartition:", L("New Partition\u2026"), [this] { createPartition(); },
              QKeySequence(Qt::CTRL | Qt::Key_N));
    addAction(menu, "formatPartition:", L("Format\u2026"), [this] { formatSelectedPartition(); });
    addAction(menu, "wipePartition:", L("Wipe"), [this] { wipePartition(); });
    menu->addSeparator();
    addAction(menu, "wrapOrUnwrapPartition:", L("Wrap HFS+ Volume"), [this] { wrapOrUnwrapPartition(); });
    addAction(menu, "toggleCaseSensitivity:", L("Make Case-Sensitive"), [this] { toggleCaseSensitivity(); });
    menu->addSeparator();
    addAction(menu, "createPartitionMap:", L("New Partition Map\u2026"), [this] { createPartitionMap(); });
    addAction(menu, "changePartitionScheme:", L("Change Partition Scheme\u2026"), [this] { changePartitionScheme(); });
    addAction(menu, "sortPartitionMap:", L("Sort Partition Map"), [this] { sortPartitionMap(); });
    addAction(menu, "expandPartitionMap:", L("Expand Partition Map"), [this] { expandPartitionMap(); });
    addAction(menu, "writeMBRBootCode:", L("Write MBR Boot Code"), [this] { writeMBRBootCode(); });
    menu->addSeparator();
    QAction* go = addAction(menu, "commitChanges:", L("Go"), [this] { commitChanges(); },
                            QKeySequence(Qt::CTRL | Qt::Key_Return));
    go->setToolTip(L("Apply the queued operations to the disks"));

    // Window: the disk list and the toolbar.
    if (QMenu* window = menuNamed(bar, "viewMenu")) {
        window->addSeparator();
        // The lambda looks its action up by name, since drawer has no value yet when the lambda is
        // made. It sets the title after the table has been switched, so the title offers the
        // opposite of what is now on screen.
        QAction* drawer = addAction(window, "toggleDrawer:", L("Hide Disk List"), [this] {
            drawerDiskTable_->setVisible(!drawerDiskTable_->isVisible());
            if (QAction* a = action("toggleDrawer:"))
                a->setText(drawerDiskTable_->isVisible() ? L("Hide Disk List") : L("Show Disk List"));
        });
        drawer->setObjectName("toggleDrawer:");
        addAction(window, "toggleToolbarShown:", L("Hide Toolbar"), [this] {
            if (!toolbar_) return;
            toolbar_->setVisible(!toolbar_->isVisible());
        });
    }
}
