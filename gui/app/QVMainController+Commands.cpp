// The application's commands: the about panel, the website, checking for
// updates, the MountedDevices window, cancelling the whole queue, showing
// the system partitions, and, from a start-up disc, the hand-over to the
// maker's defragmenter Dunmoor. And the status bar's progress group, shown
// while the operations controller analyses the disks.
#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMenu>
#include <QMenuBar>
#include <QProgressBar>
#include <QScreen>
#include <QVBoxLayout>

#include <cstdio>

#include "base/Localize.h"
#include "gui/app/MountedDevices.h"
#include "gui/app/QVDunmoorHandOver.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/app/QVWindow.h"
#include "gui/kit/HVStatusBar.h"
#include "gui/kit/HVStatusBarTextField.h"
#include "gui/kit/HVThinSplitView.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// A missing key and a value that is not a string both give an empty text, which callers treat as
// "not supplied": the website item then keeps its built-in title or is disabled.
QString vendorText(const char* key) {
    const ValueDict& vendor = QVMainController::vendorInfo();
    auto it = vendor.find(key);
    if (it == vendor.end() || !it->second.isString()) return {};
    return QString::fromStdString(it->second.string());
}

// Menus are found by object name because their titles are translated. The search covers the bar's
// direct children only, so a submenu is not found, and null means there is no such menu.
QMenu* menuNamed(QMenuBar* bar, const char* name) {
    for (QMenu* m : bar->findChildren<QMenu*>(QString(), Qt::FindDirectChildrenOnly))
        if (m->objectName() == name) return m;
    return nullptr;
}

}  // namespace

// ---- the menus ----

void QVMainController::buildApplicationCommands() {
    // The main window's menus must exist before this runs, since the commands are added to them; a
    // menu that is not found is left out with its commands.
    QMenuBar* bar = mainWindow_->menuBar();
    if (QMenu* file = menuNamed(bar, "fileMenu")) {
        // Each item is inserted before this action, so the order becomes Revert, the Dunmoor item,
        // a separator, then Close. If the action is null, Qt appends the items at the end of the
        // menu instead.
        QAction* close = action("performClose:");
        // Before "Close Window": the queue as a whole, and the hand-over.
        auto* revertItem = new QAction(L("Revert"), file);
        revertItem->setObjectName("revert:");
        revertItem->setToolTip(L("Cancel every queued operation"));
        connect(revertItem, &QAction::triggered, this, [this] { revert(); });
        file->insertAction(close, revertItem);
        // Entered under the name by which validateApplicationCommands later asks for it.
        actions_["revert:"] = revertItem;
        if (options_.startupDiscMode) {
            auto* dunmoor = new QAction(L("Defragment with Dunmoor\u2026"), file);
            dunmoor->setObjectName("runDunmoor:");
            connect(dunmoor, &QAction::triggered, this, [this] { runDunmoor(); });
            file->insertAction(close, dunmoor);
            actions_["runDunmoor:"] = dunmoor;
        }
        file->insertSeparator(close);
    }
    if (QMenu* view = menuNamed(bar, "viewMenu")) {
        view->addSeparator();
        displaySystemPartitionsMenuItem_ = addAction(view, "toggleDisplaySystemPartitions:",
                                                     L("Show System Partitions"),
                                                     [this] { toggleDisplaySystemPartitions(); });
        displaySystemPartitionsMenuItem_->setObjectName("displaySystemPartitionsMenuItem");
        displaySystemPartitionsMenuItem_->setCheckable(true);
        displaySystemPartitionsMenuItem_->setChecked(defaults_->boolForKey("displaySystemPartitions"));
        // The MountedDevices window is offered only when the user asked for it.
        if (defaults_->boolForKey("enableMountedDevicesMenuItem")) {
            mountedDevicesMenuItem_ = addAction(view, "fixMountedDevices:", L("MountedDevices\u2026"),
                                                [this] { fixMountedDevices(); });
            mountedDevicesMenuItem_->setObjectName("mountedDevicesMenuItem");
        }
    }
    if (QMenu* help = menuNamed(bar, "helpMenu")) {
        help->addSeparator();
        const QString websiteTitle = vendorText("websiteMenuTitle");
        websiteMenuItem_ = addAction(help, "gotoWebsite:",
                                     websiteTitle.isEmpty() ? L("Quorvane Website") : websiteTitle,
                                     [this] { gotoWebsite(); });
        websiteMenuItem_->setObjectName("websiteMenuItem");
        addAction(help, "checkForUpdates:", L("Check for Updates\u2026"), [this] { checkForUpdates(false); });
        QAction* about = addAction(help, "showAboutPanel:", L("About Quorvane"), [this] { showAboutPanel(); });
        // On macOS this role moves the item from the help menu to the application menu.
        about->setMenuRole(QAction::AboutRole);
        for (QMenu* m : {help, menuNamed(bar, "fileMenu"), menuNamed(bar, "viewMenu")})
            if (m) connect(m, &QMenu::aboutToShow, this, &QVMainController::validateApplicationCommands);
    }
    // Revert depends on the queue, so it is updated with each change of the queue and not only
    // when a menu opens.
    connect(this, &QVMainController::pendingOperationsChanged, this, &QVMainController::validateApplicationCommands);
    validateApplicationCommands();
}

void QVMainController::validateApplicationCommands() {
    auto enable = [this](const char* name, bool on) {
        // Commands that were not built in this run are passed over.
        if (QAction* a = action(name)) a->setEnabled(on);
    };
    // Only an idle updater can start a check, so the item is off while one is under way or when
    // there is no updater.
    enable("checkForUpdates:", updater_ && updater_->state() == HVUpdater::Idle);
    enable("revert:", !pendingOperations_.empty());
    enable("gotoWebsite:", !options_.startupDiscMode && !vendorText("websiteURL").isEmpty());
    if (displaySystemPartitionsMenuItem_) displaySystemPartitionsMenuItem_->setChecked(displaysSystemPartitions_);
}

// ---- the commands ----

void QVMainController::showAboutPanel() {
    // The panel is built once and reused; the version text and the position are set again at each
    // showing.
    if (!aboutPanel_) {
        auto* panel = new QVWindow;
        panel->setObjectName("aboutPanel");
        panel->setWindowTitle(L("About Quorvane"));
        // Closing must only hide the panel, because aboutPanel_ is used again the next time.
        panel->setAttribute(Qt::WA_DeleteOnClose, false);
        auto* column = new QVBoxLayout(panel);
        column->setContentsMargins(28, 22, 28, 22);
        column->setSpacing(6);
        auto* icon = new QLabel(panel);
        icon->setPixmap(QIcon(":/icons/Quorvane.svg").pixmap(64, 64));
        icon->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        auto* name = new QLabel(L("Quorvane"), panel);
        QFont big = name->font();
        big.setPointSizeF(big.pointSizeF() * 1.4);
        big.setBold(true);
        name->setFont(big);
        name->setAlignment(Qt::AlignCenter);
        column->addWidget(name);
        auto* version = new QLabel(panel);
        version->setObjectName("aboutVersion");
        // Plain text keeps Qt from reading markup into a string that comes from the application's
        // information.
        version->setTextFormat(Qt::PlainText);
        version->setAlignment(Qt::AlignCenter);
        version->setTextInteractionFlags(Qt::TextSelectableByMouse);
        column->addWidget(version);
        auto* copyright = new QLabel(QString::fromStdString(options_.appInfo.string("NSHumanReadableCopyright")), panel);
        copyright->setTextFormat(Qt::PlainText);
        copyright->setAlignment(Qt::AlignCenter);
        copyright->setEnabled(false);
        column->addWidget(copyright);
        // The size is fixed to what the content needs, but at least 300 wide: a hint of 240 by 190
        // becomes 300 by 190.
        panel->setFixedSize(panel->sizeHint().expandedTo(QSize(300, 0)));
        aboutPanel_ = panel;
    }
    // "CFBundleShortVersionString (CFBundleVersion)".
    if (auto* version = aboutPanel_->findChild<QLabel*>("aboutVersion"))
        version->setText(QString::fromStdString(options_.appInfo.versionString()));
    // Centred on the screen each time.
    QRect area = options_.screenArea.value_or(QRect());
    // An area given in the options wins; an absent or empty one falls back to the primary screen
    // without its task bar or dock.
    if (area.isEmpty())
        if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
    QRect frame(QPoint(), aboutPanel_->size());
    frame.moveCenter(area.center());
    aboutPanel_->move(frame.topLeft());
    aboutPanel_->show();
    aboutPanel_->raise();
    aboutPanel_->activateWindow();
}

void QVMainController::gotoWebsite() {
    // Strict parsing makes a malformed address invalid instead of repairing it, so the test below
    // rejects it.
    const QUrl url(vendorText("websiteURL"), QUrl::StrictMode);
    // Only a web page goes to the browser.
    if (!url.isValid() || (url.scheme() != "https" && url.scheme() != "http")) return;
    // A handler from the options takes the place of the desktop's browser.
    if (options_.openURL)
        options_.openURL(url);
    else
        QDesktopServices::openUrl(url);
}

void QVMainController::fixMountedDevices() {
    MountedDevices& window = MountedDevices::mountedDevices();
    window.setController(this);
    window.showMountedDevices();
}

// Cancels the whole queue just as cancelAllOperations() does; the item is enabled only while
// operations are pending.
void QVMainController::revert() { partMapController_->cancelAllOperations(); }

void QVMainController::toggleDisplaySystemPartitions() {
    // For this run only: the preference stays as it is.
    displaysSystemPartitions_ = !displaysSystemPartitions_;
    // A click has already flipped the tick of a checkable item. Setting it from the flag keeps the
    // two in step when the method is called in another way.
    if (displaySystemPartitionsMenuItem_) displaySystemPartitionsMenuItem_->setChecked(displaysSystemPartitions_);
    updatePartitionList();
}

// Writes the hand-over file and then asks the program to quit; Dunmoor is started from that file
// after the quit, not from here.
void QVMainController::runDunmoor() {
    // The user's language list: the preference, else the system's.
    QStringList languages = defaults_->stringListForKey("AppleLanguages");
    // The test is for a stored value, not for an empty list, so a preference that was stored empty
    // is kept and does not fall back to the system's languages.
    if (!defaults_->hasStoredValue("AppleLanguages")) languages = QLocale::system().uiLanguages();
    std::vector<std::string> list;
    for (const QString& l : languages) list.push_back(l.toStdString());
    std::vector<std::string> refused;
    const std::string text =
        QVDunmoorHandOver::contents(defaults_->stringForKey("dunmoorPath").toStdString(),
                                    defaults_->stringForKey("relaunchPath").toStdString(), list, &refused);
    // A language that contents() turns down is left out and reported here, but does not stop the
    // hand-over.
    for (const std::string& l : refused)
        std::fprintf(stderr, "Language \"%s\" left out of the hand-over to Dunmoor\n", l.c_str());
    std::string why;
    if (!QVDunmoorHandOver::write(options_.handOverPath, text, &why)) {
        // Without the file the launcher would only start this program again.
        QVSheetHost::shared().beginAlertSheet(
            mainWindow_, L("Unable to hand over to Dunmoor"),
            L("The file \"%1\" that starts Dunmoor after Quorvane quits could not be written: %2.")
                .arg(QString::fromStdString(options_.handOverPath), QString::fromStdString(why)),
            QString(), QString(), QString(), {});
        return;
    }
    // This comes last because the file has to be in place before the program ends.
    requestQuit();
}

// ---- the analyses in the status bar ----

void QVMainController::buildStatusBarProgress() {
    statusBarProgressView_ = new QWidget(statusBar_);
    statusBarProgressView_->setObjectName("statusBarProgressView");
    auto* row = new QHBoxLayout(statusBarProgressView_);
    row->setContentsMargins(6, 2, 4, 2);
    row->setSpacing(6);
    statusBarProgressIndicator_ = new QProgressBar(statusBarProgressView_);
    statusBarProgressIndicator_->setObjectName("statusBarProgressIndicator");
    statusBarProgressIndicator_->setAccessibleName(L("Analyzing"));
    statusBarProgressIndicator_->setTextVisible(false);
    // A range of 0 to 1 keeps the bar still; backgroundJobsRunning switches it to 0 to 0, which Qt
    // shows as a busy bar.
    statusBarProgressIndicator_->setRange(0, 1);
    statusBarProgressIndicator_->setFixedSize(48, 10);
    row->addWidget(statusBarProgressIndicator_);
    statusBarProgressText_ = new HVStatusBarTextField(statusBarProgressView_);
    statusBarProgressText_->setObjectName("statusBarProgressText");
    row->addWidget(statusBarProgressText_, 1);
    statusBarProgressView_->move(670, 0);
    statusBarProgressView_->resize(170, HVStatusBar::kHeight - 1);
    // Hidden until backgroundJobsRunning shows it; both job methods read this hidden state to tell
    // whether the status bar has to be laid out again.
    statusBarProgressView_->hide();
}

void QVMainController::backgroundJobsRunning() {
    if (!statusBarProgressView_) return;
    // isHidden() tells whether the group itself was hidden, whatever the window's state. Repeated
    // calls while it is shown skip the new layout and only refresh the text and the bar.
    if (statusBarProgressView_->isHidden()) {
        statusBarProgressView_->show();
        statusBar_->setNeedsTile(true);
        statusBar_->tile();
    }
    statusBarProgressText_->setPlainText(L("Analyzing\u2026"));
    // repaint() draws at once, without waiting for the event loop to come round.
    statusBar_->repaint();
    // An indeterminate bar moves by itself.
    statusBarProgressIndicator_->setRange(0, 0);
    // The disk is not writable while the analysis runs.
    emit diskSchemeEnabledChanged();
}

void QVMainController::backgroundJobsFinished() {
    if (statusBarProgressView_ && !statusBarProgressView_->isHidden()) {
        statusBarProgressView_->hide();
        // The fixed range ends the busy animation, which would otherwise go on in the hidden bar.
        statusBarProgressIndicator_->setRange(0, 1);
        statusBar_->setNeedsTile(true);
        statusBar_->tile();
    }
    // The analyses' results (minimum sizes) reach the list; the new maps
    // the controller made of the analysed disks arrive with the rebuild of
    // the operations list it asked for.
    if (pieChart_) updatePartitionList();
    // Sent even when no progress group was shown, so that whatever depends on the disk being
    // writable is checked again after the analysis.
    emit diskSchemeEnabledChanged();
}
