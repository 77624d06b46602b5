// The main window, its panels and menus, built in code. Every widget the
// controller talks to has its outlet's name as objectName, and every view,
// table and field an accessible name, so screen readers and the tests from
// outside find them.
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QStackedLayout>
#include <QStringListModel>
#include <QTabWidget>
#include <QVBoxLayout>

#include "base/Localize.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVMainSplitView.h"
#include "gui/app/QVMainWindow.h"
#include "gui/app/QVOperationsModel.h"
#include "gui/app/QVPanel.h"
#include "gui/app/QVPartSplitView.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/app/QVFrameSaver.h"
#include "gui/app/QVWindowFrames.h"
#include "gui/kit/AttributedText.h"
#include "gui/kit/HVBezelView.h"
#include "gui/kit/HVFancyPieView.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVStatusBarButton.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/HVTableView.h"

namespace {

// The English text doubles as the lookup key, so changing a literal at a call site also changes
// what is looked up. fromStdString reads the result as UTF-8, which carries non-ASCII text such as
// the ellipsis in the Preferences title.
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// Default sizes of the windows' contents.
constexpr QSize kMainWindowSize(780, 560);
constexpr QSize kInspectorSize(300, 520);
constexpr QSize kOperationsSize(560, 180);
constexpr QSize kWarningsSize(420, 180);
constexpr QSize kPartitionMapSize(440, 300);

// Returns the pointer it was given with its type unchanged, so a widget can be created, named and
// stored in one expression. An empty accessibleName leaves the widget's accessible name unset.
template <class View>
View* named(View* view, const char* outlet, const QString& accessibleName = {}) {
    view->setObjectName(outlet);
    if (!accessibleName.isEmpty()) view->setAccessibleName(accessibleName);
    return view;
}

// Shared look of the tables: whole rows are selected and cells can't be edited in place. The
// selection mode is left alone, so a table that needs another one sets it itself, as the
// operations table does.
template <class Table>
void plainTable(Table* table) {
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table->verticalHeader()->hide();
    table->horizontalHeader()->setStretchLastSection(true);
    table->setShowGrid(false);
}

}  // namespace

// The main window has to come first, because the panel builders pass mainWindow_ to their panels
// and buildMenus fills its menu bar. The loop and the connections below need all four panels to
// exist.
void QVMainController::buildInterface() {
    buildMainWindow();
    buildStatusBarProgress();
    inspector_ = buildInspector();
    pendingOperationsPanel_ = buildOperationsPanel();
    partitionMapPanel_ = buildPartitionMapPanel();
    warningsPanel_ = buildWarningsPanel();
    buildMenus();
    for (QVPanel* panel : {inspector_.data(), pendingOperationsPanel_.data(), partitionMapPanel_.data(),
                           warningsPanel_.data()}) {
        // The gate asks for the sheet each time it is called, so it follows sheets that open and
        // close later instead of freezing the answer at build time.
        panel->setInputGate([this] { return mainWindowHasSheet(); });
    }
    // The zero timer puts the update off until control is back in the event loop, after the code
    // that emitted willClose has returned. A direct call would run in the middle of closing, when
    // the panel may still count as visible. The other three panels follow the same pattern.
    connect(inspector_, &QVPanel::willClose, this, [this] { QTimer::singleShot(0, this, &QVMainController::updateInspectorState); });
    connect(pendingOperationsPanel_, &QVPanel::willClose, this,
            [this] { QTimer::singleShot(0, this, &QVMainController::updateOperationsPanelState); });
    connect(partitionMapPanel_, &QVPanel::willClose, this,
            [this] { QTimer::singleShot(0, this, &QVMainController::updatePartitionMapPanelState); });
    connect(warningsPanel_, &QVPanel::willClose, this,
            [this] { QTimer::singleShot(0, this, &QVMainController::updateWarningsPanelState); });
}

// Stacks the split view above the status bar in one column without margins. The split view holds
// the disk list on the left and the tabs on the right, and the first tab is itself split into
// chart and partition table.
void QVMainController::buildMainWindow() {
    mainWindow_ = new QVMainWindow;
    mainWindow_->setWindowTitle(L("Quorvane"));
    mainWindow_->setShouldClose([this](QWidget* w) { return windowShouldClose(w); });
    auto* central = new QWidget(mainWindow_);
    central->setObjectName("mainContent");
    auto* column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    mainSplitView_ = named(new QVMainSplitView(central), "mainSplitView");
    // Left: the disk list (filled by the disk list).
    drawerDiskTable_ = named(new HVGradientTableView(mainSplitView_), "drawerDiskTable", L("Disks"));
    plainTable(drawerDiskTable_);
    drawerDiskTable_->setCanClickToFocus(true);
    mainSplitView_->addWidget(drawerDiskTable_);

    // Right: the partition views and the disk's details.
    tabView_ = named(new QTabWidget(mainSplitView_), "tabView");
    tabView_->setDocumentMode(true);
    secondarySplitView_ = named(new QVPartSplitView(tabView_), "secondarySplitView");
    auto* pieHost = named(new QWidget(secondarySplitView_), "pieChartHost");
    auto* pieLayout = new QVBoxLayout(pieHost);
    pieLayout->setContentsMargins(8, 8, 8, 8);
    pieChart_ = named(new HVFancyPieView(pieHost), "pieChart", L("Partition chart"));
    QTextCharFormat emptyFormat;
    emptyFormat.setForeground(Qt::white);
    // Starts from the chart's own font so that only the point size differs and the family stays
    // the same.
    QFont emptyFont = pieChart_->font();
    emptyFont.setPointSizeF(13);
    emptyFormat.setFont(emptyFont);
    pieChart_->setEmptyLabel(AttributedText(L("No disk selected"), emptyFormat));
    pieLayout->addWidget(pieChart_);
    // A child of pieHost that is not added to pieLayout, so it takes no room from the chart and
    // the layout neither places nor sizes it. It stays hidden until other code shows it.
    bezelView_ = named(new HVBezelView(pieHost), "bezelView");
    bezelView_->hide();
    secondarySplitView_->addWidget(pieHost);
    partitionTable_ = named(new HVGradientTableView(secondarySplitView_), "partitionTable", L("Partitions"));
    plainTable(partitionTable_);
    partitionTable_->setCanClickToFocus(true);
    secondarySplitView_->addWidget(partitionTable_);
    secondarySplitView_->applyLimits();
    // QSplitter hands out sizes in the order the panes were added: 280 for the chart, 200 for the
    // table. They act as proportions when the real height differs from 480, so both panes must be
    // added before this call.
    secondarySplitView_->setSizes({280, 200});
    tabView_->addTab(secondarySplitView_, L("Partitions"));

    tabView_->addTab(buildDiskDetails(tabView_), L("Disk"));
    mainSplitView_->addWidget(tabView_);
    mainSplitView_->applyLimits();
    // The disk list gets 200 and the tabs the rest, 780 - 200 = 580, so the two add up to the
    // window's default width.
    mainSplitView_->setSizes({200, kMainWindowSize.width() - 200});
    // Stretch 1 gives the split view all the spare height, while the status bar below is added
    // without stretch.
    column->addWidget(mainSplitView_, 1);

    // The status bar along the window's bottom (its items are filled by the
    // partition views, the warnings and the commit).
    statusBar_ = named(new HVStatusBar(central), "statusBar", L("Status"));
    statusBarAddButton_ = named(new HVStatusBarButton("createPartition:", statusBar_), "statusBarAddButton",
                                L("New Partition"));
    statusBarAddButton_->setText("+");
    statusBarAddButton_->setToolTip(L("Create a new partition"));
    statusBarAddButton_->resize(24, HVStatusBar::kHeight - 1);
    freeSpaceText_ = named(new HVStatusBarTextField(statusBar_), "freeSpaceText");
    // The status items are placed by hand, so their ranges must be kept apart: button 0 to 24,
    // free space 30 to 230, resize text 240 to 500, warnings 510 to 660. Widening one means moving
    // those to its right.
    freeSpaceText_->move(30, 0);
    freeSpaceText_->resize(200, HVStatusBar::kHeight - 1);
    freeSpaceText_->hide();  // until a disk is shown
    pieResizeStatusText_ = named(new HVStatusBarTextField(statusBar_), "pieResizeStatusText");
    pieResizeStatusText_->move(240, 0);
    pieResizeStatusText_->resize(260, HVStatusBar::kHeight - 1);
    pieResizeStatusText_->hide();
    warningsStatusText_ = named(new HVStatusBarTextField(statusBar_), "warningsStatusText");
    warningsStatusText_->move(510, 0);
    warningsStatusText_->resize(150, HVStatusBar::kHeight - 1);
    warningsStatusText_->setPlainText(L("No warnings"));
    column->addWidget(statusBar_);

    mainWindow_->setCentralWidget(central);
    // placeWindows reads this size later to work out the default frames, as it does with the sizes
    // the panel builders set.
    mainWindow_->resize(kMainWindowSize);
}

QVPanel* QVMainController::buildInspector() {
    auto* panel = named(new QVPanel(L("Inspector"), mainWindow_), "inspector");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(12, 12, 12, 12);
    // The inspector's property views go here.
    auto* empty = named(new QLabel(L("No partition selected"), panel), "inspectorEmptyLabel");
    empty->setAlignment(Qt::AlignCenter);
    empty->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(empty, 1);
    panel->resize(kInspectorSize);
    return panel;
}

QVPanel* QVMainController::buildOperationsPanel() {
    auto* panel = named(new QVPanel(L("Operations"), mainWindow_), "pendingOperationsPanel");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    pendingOperationsTableView_ = named(new HVTableView(panel), "pendingOperationsTableView", L("Operations"));
    operationsModel_ = new QVOperationsModel(pendingOperationsTableView_);
    // The model is given the address of the controller's own list, so it has to be the member and
    // not a temporary copy.
    operationsModel_->setRows(&pendingOperations_);
    pendingOperationsTableView_->setModel(operationsModel_);
    plainTable(pendingOperationsTableView_);
    pendingOperationsTableView_->setSelectionMode(QAbstractItemView::ExtendedSelection);
    // Widths can only be set once the model is attached, since before that the header has no
    // columns to resize. The last column stretches to fill whatever width is left.
    pendingOperationsTableView_->setColumnWidth(QVOperationsModel::OperationColumn, 240);
    pendingOperationsTableView_->setColumnWidth(QVOperationsModel::PartitionsColumn, 180);
    layout->addWidget(pendingOperationsTableView_);
    panel->resize(kOperationsSize);
    return panel;
}

QVPanel* QVMainController::buildPartitionMapPanel() {
    auto* panel = named(new QVPanel(L("Partition Map"), mainWindow_), "partitionMapPanel");
    auto* layout = new QVBoxLayout(panel);
    layout->setContentsMargins(0, 0, 0, 0);
    // The partition-map bar and its joiner go above the table.
    partitionMapTableView_ =
        named(new HVGradientTableView(panel), "partitionMapTableView", L("Partition map"));
    plainTable(partitionMapTableView_);
    partitionMapTableView_->setCanClickToFocus(true);
    layout->addWidget(partitionMapTableView_);
    panel->resize(kPartitionMapSize);
    return panel;
}

// Builds two stacked pages, a note and a table, and lets the model's row count decide which one
// shows. Code that changes the warnings only has to update warningsModel_.
QVPanel* QVMainController::buildWarningsPanel() {
    auto* panel = named(new QVPanel(L("Warnings"), mainWindow_), "warningsPanel");
    auto* pages = new QStackedLayout(panel);
    pages->setContentsMargins(0, 0, 0, 0);
    auto* none = named(new QLabel(L("No warnings"), panel), "noWarningsLabel");
    none->setAlignment(Qt::AlignCenter);
    none->setForegroundRole(QPalette::PlaceholderText);
    pages->addWidget(none);
    warningsTableView_ = named(new HVDynamicRowTableView(panel), "warningsTableView", L("Warnings"));
    warningsModel_ = new QStringListModel(warningsTableView_);
    warningsTableView_->setModel(warningsModel_);
    plainTable(warningsTableView_);
    // The model has a single column, and its default header would show nothing but the column's
    // number.
    warningsTableView_->horizontalHeader()->hide();
    pages->addWidget(warningsTableView_);
    // The table while there are warnings, else the note that there are none.
    auto follow = [pages, none, this] {
        // The cast gives both branches a common type, as a table pointer and a label pointer don't
        // convert to each other.
        pages->setCurrentWidget(warningsModel_->rowCount() > 0 ? static_cast<QWidget*>(warningsTableView_) : none);
    };
    // Replacing the whole string list arrives as a reset, while single changes arrive as inserted
    // or removed rows, so all three signals are needed. Going from no warnings to three brings up
    // the table, and clearing them brings back the note.
    connect(warningsModel_, &QAbstractItemModel::modelReset, panel, follow);
    connect(warningsModel_, &QAbstractItemModel::rowsInserted, panel, follow);
    connect(warningsModel_, &QAbstractItemModel::rowsRemoved, panel, follow);
    // Sets the starting page: the model is still empty, so the row count is 0 and the note shows.
    follow();
    panel->resize(kWarningsSize);
    return panel;
}

// Registers the action under name in actions_, where action() finds it, and also uses name as the
// objectName. Using a name twice leaves both items in the menu, but only the later one can be
// looked up.
QAction* QVMainController::addAction(QMenu* menu, const std::string& name, const QString& title,
                                     std::function<void()> run, const QKeySequence& key) {
    QAction* a = menu->addAction(title);
    a->setObjectName(QString::fromStdString(name));
    if (!key.isEmpty()) {
        a->setShortcut(key);
        // With application scope the shortcut also works while one of the panels is active, not
        // just the main window.
        a->setShortcutContext(Qt::ApplicationShortcut);
    }
    // The lambda drops the checked flag that triggered carries, so run needs no parameter.
    connect(a, &QAction::triggered, this, [run = std::move(run)] { run(); });
    actions_[name] = a;
    return a;
}

// Returns null for an unknown name, so callers must check the result. Using find keeps a lookup
// from adding an entry.
QAction* QVMainController::action(const std::string& name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : it->second;
}

void QVMainController::buildMenus() {
    QMenuBar* bar = mainWindow_->menuBar();
    QMenu* file = bar->addMenu(L("&File"));
    file->setObjectName("fileMenu");
    // Acts on whichever window is active, so the same shortcut closes a panel or the main window.
    // With no active window it does nothing.
    addAction(file, "performClose:", L("Close Window"), [] {
        if (QWidget* w = QApplication::activeWindow()) w->close();
    }, QKeySequence(Qt::CTRL | Qt::Key_W));
    file->addSeparator();
    QAction* quit = addAction(file, "terminate:", L("Quit Quorvane"), [this] { requestQuit(); },
                              QKeySequence(Qt::CTRL | Qt::Key_Q));
    // Where the platform has an application menu, as on macOS, Qt moves the item there by its
    // role. Setting the role explicitly keeps this from depending on the translated title.
    quit->setMenuRole(QAction::QuitRole);

    QMenu* edit = bar->addMenu(L("&Edit"));
    edit->setObjectName("editMenu");
    QAction* prefs = addAction(edit, "orderFrontPreferencePanel:", L("Preferences\u2026"),
                               [this] { orderFrontPreferencePanel(); }, QKeySequence(Qt::CTRL | Qt::Key_Comma));
    prefs->setMenuRole(QAction::PreferencesRole);

    QMenu* window = bar->addMenu(L("&Window"));
    window->setObjectName("viewMenu");
    inspectorMenuItem_ = addAction(window, "toggleInspector:", L("Show Inspector"), [this] { toggleInspector(); },
                                   QKeySequence(Qt::CTRL | Qt::Key_I));
    // Replaces only the objectName that addAction set. The key in actions_ remains
    // "toggleInspector:", so action() still needs that name. The three items below work the same
    // way.
    inspectorMenuItem_->setObjectName("inspectorMenuItem");
    operationsMenuItem_ = addAction(window, "toggleOperationsPanel:", L("Show Pending Operations"),
                                    [this] { toggleOperationsPanel(); });
    operationsMenuItem_->setObjectName("operationsMenuItem");
    partitionMapMenuItem_ = addAction(window, "togglePartitionMapPanel:", L("Show Partition Map"),
                                      [this] { togglePartitionMapPanel(); });
    partitionMapMenuItem_->setObjectName("partitionMapMenuItem");
    warningsMenuItem_ = addAction(window, "toggleWarningsPanel:", L("Show Warnings"), [this] { toggleWarningsPanel(); });
    warningsMenuItem_->setObjectName("warningsMenuItem");

    buildHelpMenu();
    buildApplicationCommands();
}

// Gives each window its saved frame or, failing that, a default one. It must run after
// buildInterface, because it reads the sizes of the finished windows.
void QVMainController::placeWindows() {
    QRect area = options_.screenArea.value_or(QRect());
    // A missing or empty area in the options falls back to the primary screen's available space.
    // Without any screen the area stays empty.
    if (area.isEmpty()) {
        if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
    }
    const QVDefaultFrames f = QVWindowFrames::defaultFrames(area, mainWindow_->size(), inspector_->size(),
                                                            pendingOperationsPanel_->size(), warningsPanel_->size());
    // The partition map is not covered by defaultFrames, so its place is derived from the
    // inspector's. QRect::right() is the last column inside, hence the + 1 before the gap of 16:
    // an inspector at left 800 and 300 wide has right 1099, which puts the map at 1116.
    const struct {
        QWidget* window;
        const char* name;
        QRect frame;
    } places[] = {
        {mainWindow_, "Main Window", f.mainWindow},
        {inspector_, "Inspector", f.inspector},
        {pendingOperationsPanel_, "Operations Panel", f.operationsPanel},
        {warningsPanel_, "Warnings Panel", f.warningsPanel},
        {partitionMapPanel_, "Partition Map Panel",
         QRect(f.inspector.right() + 1 + 16, f.inspector.top(), partitionMapPanel_->width(), partitionMapPanel_->height())},
    };
    for (const auto& p : places) {
        auto* saver = new QVFrameSaver(p.window, defaults_, p.name);
        frameSavers_[p.window] = saver;
        // Passes on the option itself, not the fallback worked out above, so the saver can tell
        // when no area was given.
        saver->setScreenArea(options_.screenArea);
        // The default frame is applied only when restore reports that it put no saved frame in
        // place.
        if (!saver->restore()) {
            p.window->resize(p.frame.size());
            p.window->move(p.frame.topLeft());
        }
        // Switched on last, so that the restoring and default placing above are over before
        // autosave begins.
        saver->setAutosave(true);
    }
}
