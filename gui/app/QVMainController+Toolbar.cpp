// The main window's toolbar, the status bar's command items (New Partition
// and Go), and the warnings: the list of the selected disk's warnings and the
// status bar's text about them, a link to the warnings panel while there are
// any. The toolbar has no customisation palette; its items, whether it is
// shown and how its items are drawn are kept under "MainToolbar".
#include <QAction>
#include <QActionGroup>
#include <QMenu>
#include <QStringListModel>
#include <QToolBar>
#include <QToolButton>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVMainWindow.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/AttributedText.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/HVThinSplitView.h"
#include "gui/kit/ImageGrabbing.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// These identifiers have no entry in kItems, so toolbarItem() answers null for them;
// attachToolbar() builds the three spacing items itself. The customize identifier is allowed in a
// saved list but adds nothing to the bar.
constexpr const char* kSpace = "NSToolbarSpaceItem";
constexpr const char* kFlexibleSpace = "NSToolbarFlexibleSpaceItem";
constexpr const char* kSeparator = "NSToolbarSeparatorItem";
constexpr const char* kCustomize = "NSToolbarCustomizeToolbarItem";

// Where the toolbar's state is kept, and its keys.
constexpr const char* kToolbarKey = "MainToolbar";
constexpr const char* kItemsKey = "TB Item Identifiers";
constexpr const char* kShownKey = "TB Is Shown";
constexpr const char* kDisplayModeKey = "TB Display Mode";
// Display modes: icon and label, icon only, label only.
constexpr int kIconAndLabel = 1, kIconOnly = 2, kLabelOnly = 3;

// The strings have more than one use: identifier is also the name of the item's image, label and
// toolTip are the English keys given to L(), and action is the name that validateAction() judges.
struct ItemKind {
    const char* identifier;
    const char* label;
    const char* toolTip;
    const char* action;
};

// Each action here needs a branch of the same name in toolbarItem(). An entry without one would
// pass through validation and then do nothing when clicked.
constexpr ItemKind kItems[] = {
    {"CreatePartition", "New Partition", "Create a new partition", "createPartition:"},
    {"Delete", "Delete", "Delete the selected partition or operation", "destroyPartition:"},
    {"ToggleOperations", "Operations", "Toggle the Operations panel", "toggleOperationsPanel:"},
    {"ToggleInspector", "Info", "Toggle the Inspector", "toggleInspector:"},
    {"TogglePartitionMap", "Partition Map", "Toggle the Partition Map panel", "togglePartitionMapPanel:"},
    {"ToggleWarnings", "Warnings", "Toggle the Warnings panel", "toggleWarningsPanel:"},
    {"ToggleMount", "Mount/Unmount", "Mount or unmount the selected disk", "toggleMountedForSelectedDisk:"},
    {"Eject", "Eject", "Eject the selected disk", "ejectSelectedDisk:"},
};

// A mode that is none of the three, such as 0 from a saved value that is not a number, draws as
// icon and label.
Qt::ToolButtonStyle styleForMode(int mode) {
    switch (mode) {
    case kIconOnly: return Qt::ToolButtonIconOnly;
    case kLabelOnly: return Qt::ToolButtonTextOnly;
    default: return Qt::ToolButtonTextUnderIcon;
    }
}

QTextCharFormat smallSystemFormat(const QWidget* w) {
    QTextCharFormat f;
    QFont font = w->font();
    font.setPointSizeF(11);
    f.setFont(font, QTextCharFormat::FontPropertiesAll);
    return f;
}

}  // namespace

// ---- items ----

QStringList QVMainController::toolbarAllowedItemIdentifiers() {
    // attachToolbar() checks a saved list against these names. Taking a name out makes it drop a
    // saved list that holds it in favour of the default items.
    return {"CreatePartition", "Delete",     "TogglePartitionMap", "ToggleOperations", "ToggleWarnings",
            "ToggleInspector", "ToggleMount", "Eject",             kCustomize,         kFlexibleSpace,
            kSpace,            kSeparator};
}

// The flexible space takes up the spare width, which pushes the three panel items after it to the
// far end. "ToggleWarnings" is allowed but is not among the defaults.
QStringList QVMainController::toolbarDefaultItemIdentifiers() {
    return {"Delete", kSpace,         "CreatePartition",    kSpace,           "ToggleMount",
            "Eject",  kSpace,         kFlexibleSpace,       "TogglePartitionMap", "ToggleOperations",
            "ToggleInspector"};
}

// Looks in the cache first, so repeated requests share one QAction and its click is connected
// once. The main window owns the action; toolbarItems_ holds a plain pointer to it.
QAction* QVMainController::toolbarItem(const QString& identifier) {
    auto it = toolbarItems_.find(identifier);
    if (it != toolbarItems_.end()) return it->second;
    for (const ItemKind& k : kItems) {
        if (identifier != k.identifier) continue;
        auto* a = new QAction(L(k.label), mainWindow_);
        // The action's name as objectName: the mount text reaches the item.
        a->setObjectName(k.action);
        a->setProperty("identifier", identifier);
        a->setProperty("action", QString(k.action));
        a->setToolTip(L(k.toolTip));
        a->setIcon(hvkit::imageNamed(k.identifier));
        // A std::string, so that the comparisons in the click handler compare text; with the const
        // char* they would compare addresses.
        const std::string action = k.action;
        connect(a, &QAction::triggered, this, [this, action] {
            // The toolbar's own rule, asked again at the moment of the click.
            if (!validateAction(action, QVValidationState::Item::Toolbar)) return beep();
            if (action == "createPartition:") createPartition();
            else if (action == "destroyPartition:") destroyPartition();
            else if (action == "toggleOperationsPanel:") toggleOperationsPanel();
            else if (action == "toggleInspector:") toggleInspector();
            else if (action == "togglePartitionMapPanel:") togglePartitionMapPanel();
            else if (action == "toggleWarningsPanel:") toggleWarningsPanel();
            else if (action == "toggleMountedForSelectedDisk:") toggleMountedForSelectedDisk();
            else if (action == "ejectSelectedDisk:") ejectSelectedDisk();
        });
        toolbarItems_[identifier] = a;
        return a;
    }
    // Spaces, the separator and unknown names end here; attachToolbar() relies on the null to skip
    // what it cannot add.
    return nullptr;
}

// ---- the toolbar ----

void QVMainController::attachToolbar() {
    // A second call would add another toolbar and connect the handlers again. setUp() calls this
    // after buildInterface(), because the main window, the status bar and its add button are used
    // below without a null check.
    if (toolbar_) return;
    toolbar_ = new QToolBar(L("Toolbar"), mainWindow_);
    toolbar_->setObjectName(kToolbarKey);
    toolbar_->setAccessibleName(L("Toolbar"));
    toolbar_->setMovable(false);
    toolbar_->setFloatable(false);
    toolbar_->setIconSize(QSize(32, 32));

    // With nothing saved this is an empty map, and each value read from it falls back: the default
    // items, icon and label, shown.
    const QVariantMap saved = defaults_->objectForKey(kToolbarKey).toMap();
    QStringList items = saved.value(kItemsKey).toStringList();
    const QStringList allowed = toolbarAllowedItemIdentifiers();
    // A saved list naming what is not allowed (an older or edited file) is
    // not used.
    bool usable = !items.isEmpty();
    // One unknown name rejects the whole list: "Delete" followed by "Foo" gives the default items,
    // not a toolbar with Delete alone.
    for (const QString& id : items) usable = usable && allowed.contains(id);
    if (!usable) items = toolbarDefaultItemIdentifiers();
    for (const QString& id : items) {
        if (id == kSpace) {
            auto* gap = new QWidget(toolbar_);
            gap->setFixedWidth(12);
            toolbar_->addWidget(gap);
        } else if (id == kFlexibleSpace) {
            auto* gap = new QWidget(toolbar_);
            gap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
            toolbar_->addWidget(gap);
        } else if (id == kSeparator) {
            toolbar_->addSeparator();
        } else if (QAction* a = toolbarItem(id)) {
            // A widget holds an action once, and adding it again would move it to the end. With
            // this test a saved "Delete, Eject, Delete" shows Delete, then Eject.
            if (!toolbar_->actions().contains(a)) toolbar_->addAction(a);
        }
    }
    const int mode = saved.value(kDisplayModeKey, kIconAndLabel).toInt();
    toolbar_->setToolButtonStyle(styleForMode(mode));
    // The two properties are what saveToolbarState() reads back. The mode is kept as it was saved:
    // a 7 draws as icon and label, ticks no entry in the context menu and is saved as 7 again
    // until the user picks a mode.
    toolbar_->setProperty("displayMode", mode);
    toolbar_->setProperty("itemIdentifiers", items);
    mainWindow_->addToolBar(Qt::TopToolBarArea, toolbar_);
    // Done before visibilityChanged is connected below, so restoring the saved state does not
    // itself cause a save.
    toolbar_->setVisible(saved.value(kShownKey, true).toBool());

    // How the items are drawn, and hiding it: from its context menu.
    toolbar_->setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu lives on the stack: exec() returns once it is closed, and its group and actions go
    // with it. The current mode is read at each opening, so the tick is up to date.
    connect(toolbar_, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
        QMenu menu;
        auto* group = new QActionGroup(&menu);
        const int now = toolbar_->property("displayMode").toInt();
        for (auto [mode, title] : {std::pair{kIconAndLabel, "Icon and Text"}, std::pair{kIconOnly, "Icon Only"},
                                   std::pair{kLabelOnly, "Text Only"}}) {
            QAction* a = menu.addAction(L(title));
            a->setCheckable(true);
            a->setChecked(now == mode);
            group->addAction(a);
            // The init-capture copies the value, since C++17 does not let a lambda capture a
            // structured binding by name. The property must be set before saveToolbarState(),
            // which reads the mode from it.
            connect(a, &QAction::triggered, this, [this, mode = mode] {
                toolbar_->setProperty("displayMode", mode);
                toolbar_->setToolButtonStyle(styleForMode(mode));
                saveToolbarState();
            });
        }
        menu.addSeparator();
        // Hiding needs no save of its own; the visibilityChanged handler does it.
        connect(menu.addAction(L("Hide Toolbar")), &QAction::triggered, toolbar_, &QWidget::hide);
        menu.exec(toolbar_->mapToGlobal(at));
    });
    // Fires for a change made from the context menu or elsewhere, and also when the toolbar
    // appears or disappears together with its window.
    connect(toolbar_, &QToolBar::visibilityChanged, this, [this](bool) {
        if (terminating_) return;
        if (QAction* a = action("toggleToolbarShown:"))
            a->setText(toolbar_->isVisible() ? L("Hide Toolbar") : L("Show Toolbar"));
        // Hidden with the window at quit: not the user's choice.
        if (mainWindow_ && mainWindow_->isVisible()) saveToolbarState();
    });

    buildGoButton();
    statusBarAddButton_->setTarget(this);
    statusChanged();
}

void QVMainController::saveToolbarState() {
    if (!toolbar_) return;
    QVariantMap state;
    state[kItemsKey] = toolbar_->property("itemIdentifiers").toStringList();
    // isHidden() tells whether the toolbar itself was hidden. isVisible() would also be false
    // while just its window is hidden, and would record a shown toolbar as hidden.
    state[kShownKey] = !toolbar_->isHidden();
    state[kDisplayModeKey] = toolbar_->property("displayMode").toInt();
    // Written only when something differs, so repeated visibility signals do not touch the
    // defaults.
    if (defaults_->objectForKey(kToolbarKey).toMap() != state) defaults_->setObject(kToolbarKey, state);
}

// ---- the status bar's commands ----

void QVMainController::buildGoButton() {
    // The button carries just an action name; a click comes back through performAction() because
    // the controller is set as its target below.
    goButton_ = new HVStatusBarButton("commitChanges:", statusBar_);
    goButton_->setObjectName("goButton");
    goButton_->setAccessibleName(L("Go"));
    goButton_->setText(L("Go"));
    goButton_->setToolTip(L("Apply the queued operations to the disks"));
    goButton_->setToolButtonStyle(Qt::ToolButtonTextOnly);
    QFont bold = goButton_->font();
    bold.setBold(true);
    goButton_->setFont(bold);
    goButton_->setTarget(this);
    goButton_->move(680, 0);
    goButton_->resize(44, HVStatusBar::kHeight - 1);
    // Every item keeps its own width: the bar shows nothing after an item
    // that takes the rest of the room, and the analysis group comes after Go.
    statusBar_->setNeedsTile(true);
}

// Each name accepted here needs a branch in performAction().
bool QVMainController::handlesAction(const QString& action) const {
    return action == "createPartition:" || action == "commitChanges:";
}

void QVMainController::performAction(const QString& action, QObject*) {
    // Checked again as a status bar item at the time of the call, since the state may have changed
    // after the button was last validated. A refusal beeps.
    if (!validateAction(action.toStdString(), QVValidationState::Item::StatusBar)) return beep();
    if (action == "createPartition:")
        createPartition();
    else if (action == "commitChanges:")
        commitChanges();
}

std::optional<bool> QVMainController::validateStatusBarItem(HVStatusBarButton* item) {
    // Answers a definite false, not an empty optional, when there is no item or the main window is
    // gone; mainWindow_ is a QPointer and turns null by itself.
    if (!item || !mainWindow_) return false;
    return validateAction(item->action().toStdString(), QVValidationState::Item::StatusBar);
}

// ---- warnings ----

void QVMainController::didUpdateWarningsForDevice(const PartitionMapDeviceRef& disk) {
    // News about a disk other than the selected one is ignored. A null disk passes and refreshes
    // the selected disk's list, or empties the list when no disk is selected.
    if (disk && !(selectedDevice_ && hv_same_disk(disk.get(), selectedDevice_.get()))) return;
    std::optional<std::vector<std::string>> warnings;
    if (selectedDevice_) warnings = partMapController_->warningsForDevice(selectedDevice_);
    // No answer from the operations controller counts as an empty list, so the status bar then
    // reads "No warnings".
    setCurrentWarnings(warnings.value_or(std::vector<std::string>{}));
    statusChanged();
}

void QVMainController::setCurrentWarnings(const std::vector<std::string>& warnings) {
    // haveWarnings_ lets the first call through even when its list is empty and so equals the
    // initial one; the model is filled and the signal sent that once.
    if (warnings == currentWarnings_ && haveWarnings_) return;
    haveWarnings_ = true;
    currentWarnings_ = warnings;
    if (warningsModel_) {
        QStringList rows;
        for (const std::string& w : warnings) rows << QString::fromStdString(w);
        warningsModel_->setStringList(rows);
    }
    // Sent after the list and the model are updated, so a slot that reads currentWarnings() sees
    // the new list.
    emit currentWarningsChanged();
}

void QVMainController::statusChanged() {
    // The text field is null until the interface is built; until then there is nothing to update.
    if (!warningsStatusText_) return;
    const size_t n = currentWarnings_.size();
    QTextCharFormat f = smallSystemFormat(warningsStatusText_);
    if (n == 0) {
        warningsStatusText_->setIcon(hvkit::imageNamed("OK"));
        warningsStatusText_->setText(AttributedText(L("No warnings"), f));
    } else {
        // One and two have texts of their own for the translators; from three on the number
        // replaces %u, so 5 gives "5 warnings" in English.
        QString text = n == 1 ? L("1 warning") : n == 2 ? L("2 warnings") : L("%u warnings");
        if (n > 2) text.replace("%u", QString::number(n));
        // The whole text opens the warnings panel.
        f.setForeground(QColor(0, 0, 238));
        f.setFontUnderline(true);
        // The link is stored with the text and could be called after the controller is gone; the
        // QPointer is null by then and the click does nothing.
        QPointer<QVMainController> self(this);
        HVInvocationLink show = [self] {
            if (self) self->showWarningsPanel();
        };
        AttributedText linked;
        linked.append(text, f, QVariant::fromValue(show));
        warningsStatusText_->setIcon(hvkit::imageNamed("Warning"));
        warningsStatusText_->setText(linked);
    }
    // Taken from the field after either branch has set it, so a screen reader gets the same words
    // as the display, without the link's formatting.
    warningsStatusText_->setAccessibleName(warningsStatusText_->text().plainText());
    warningsStatusText_->update();
}
