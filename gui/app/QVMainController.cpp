#include "gui/app/QVMainController.h"

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <cerrno>
#include <cstdio>

#include "base/HVException.h"
#include "base/Localize.h"
#include "base/QVSizeFormatter.h"
#include "disk/DiskCache.h"
#include "disk/DriverWorkaround.h"
#include "disk/QVAuthorisationController.h"
#include "gui/app/HVExceptionHandling.h"
#include "gui/app/QVCommitDelegate.h"
#include "gui/app/QVCommitProgressSheet.h"
#include "gui/app/QVMainWindow.h"
#include "gui/app/QVPartSplitView.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/WindowNoMiniaturize.h"
#include "libhfs/hfs_error.h"
#include "libhfs/hfs_volume.h"
#include "libntfs/volume.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/support/SupportContext.h"

namespace {

QVMainController* gMainController = nullptr;
ValueDict gVendorInfo;
bool gRunningFromCD = false;

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

}  // namespace

// ---- class set-up ----

void QVMainController::initialize(const QVAppInfo& info, bool startupDiscMode) {
    Q_INIT_RESOURCE(app_icons);
    gVendorInfo = info.loadVendorInfo();
    // The report of unexpected exceptions is installed by main()
    // (HVExceptionHandling::install); without it they are logged.
    gRunningFromCD = startupDiscMode;
    if (startupDiscMode && qApp) hvkit::NoMiniaturizePolicy::install();
}

QVMainController* QVMainController::mainController() { return gMainController; }

const ValueDict& QVMainController::vendorInfo() { return gVendorInfo; }

bool QVMainController::runningFromCD() { return gRunningFromCD; }

QVariantMap QVMainController::registeredPreferences() {
    return {
        {"showInspector", true},
        {"showOperationsPanel", true},
        {"verifyWrites", false},
        {"useFastPartitionMovement", true},
        {"soundToPlayWhenDone", QStringLiteral("/usr/share/sounds/freedesktop/stereo/complete.oga")},
        {"playSoundWhenDone", true},
        {"sendMailWhenDone", false},
        {"sizesUseBase10Units", false},
        {"sizesUseIECUnits", false},
        {"addressToSendEmailTo", QString()},
        {"hfsDebugFlags", 0u},
        {"hfsOptionFlags", 0u},
        {"displaySystemPartitions", false},
        {"authoriseOnceAtStartUp", true},
        // The hand-over from a start-up disc: the defragmenter, then this program.
        {"dunmoorPath", QStringLiteral("/Dunmoor Lite.app/Contents/Linux/Dunmoor Lite")},
        {"relaunchPath", QStringLiteral("/Quorvane.app/Contents/Linux/Quorvane")},
    };
}

// ---- life cycle ----

QVMainController::QVMainController(QVMainControllerOptions options)
    : options_(std::move(options)), defaults_(options_.defaults) {
    if (!defaults_) throw HVException("NSInvalidArgumentException", "QVMainController needs the user defaults");
    partMapController_ = options_.partMapController ? options_.partMapController
                                                    : PartMapController::sharedController().shared_from_this();
    // The volumes' readers borrow their descriptors from the window's
    // controller, whose delegate opens the disks.
    hv_set_support_controller(partMapController_);
    retryReload_.setSingleShot(true);
    retryReload_.setInterval(100);
    connect(&retryReload_, &QTimer::timeout, this, [this] {
        reloadScheduled_ = true;
        performScheduledReload();
    });
}

QVMainController::~QVMainController() {
    HVExceptionHandling::setWork({});
    shutDownPartMapController();
    if (gMainController == this) gMainController = nullptr;
    delete preferencePanel_.data();
    delete aboutPanel_.data();
    delete mainWindow_.data();
}

bool QVMainController::setUp() {
    // 1. Once, however often the interface is loaded.
    if (setUpDone_) return diskArbitration_ != nullptr;
    // 2.
    gMainController = this;
    // 3.
    defaults_->registerDefaults(registeredPreferences());
    // 4. The engines' option words.
    hfs_set_debug_flags(defaults_->uint32ForKey("hfsDebugFlags"));
    hfs_set_option_flags(defaults_->uint32ForKey("hfsOptionFlags"));
    ntfs_set_debug_flags(defaults_->uint32ForKey("ntfsOptionFlags"));
    // 5.
    rememberedBase10_ = defaults_->boolForKey("sizesUseBase10Units");
    rememberedIEC_ = defaults_->boolForKey("sizesUseIECUnits");
    QVSizeFormatter::gSizesUseBase10Units = rememberedBase10_;
    QVSizeFormatter::gSizesUseIECUnits = rememberedIEC_;
    // 6. The windows, at their saved frames or their default places.
    buildInterface();
    placeWindows();
    // 20. The size fields, the table columns and their cells.
    setUpDiskAndPartitionViews();
    // 14, 16. The sheet controllers, the toolbar and the operation menus.
    makeSheetControllers();
    attachToolbar();
    buildOperationMenus();
    buildCloneCommand();
    installRowRemovers();
    // 9.
    setUpDone_ = true;
    // 12. The disk session.
    try {
        diskArbitration_ = options_.makeDiskArbitration ? options_.makeDiskArbitration() : HVDiskArbitration::create();
    } catch (const HVException& e) {
        if (e.name() != "diskArbitrationNotAvailable") throw;
        diskArbitrationUnavailable();
        return false;
    }
    diskArbitration_->setDelegate(this);
    diskArbitration_->scheduleInRunLoop(HVDiskArbitration::mainRunLoop(), "default");
    // 13.
    diskChangeAllowed_ = true;
    // 15. The diskgrant client and the device opener.
    if (options_.useDiskgrant) authController_ = QVAuthorisationController::create();
    opener_ = std::make_unique<QVDiskOpener>(authController_.get(), options_.openDevice);
    // 17.
    partMapController_->setDelegate(this);
    guardCommitAgainstExceptions();
    if (options_.claimDisksAtCommit) partMapController_->setDiskArbitration(diskArbitration_);
    // 23. The process-wide flags of the disk cache and the move planner.
    gVerifyWrites = defaults_->boolForKey("verifyWrites");
    gUseFastPartitionMovement = defaults_->boolForKey("useFastPartitionMovement");
    // 24.
    displaysSystemPartitions_ = defaults_->boolForKey("displaySystemPartitions");
    // 26.
    if (secondarySplitView_) {
        secondarySplitView_->setSettings(defaults_->settings());
        secondarySplitView_->setSaveName("partitionSplitView");
        secondarySplitView_->restoreSizesFromDefaults();
    }
    // 28.
    connect(defaults_, &QVUserDefaults::changed, this, &QVMainController::userDefaultsChanged);
    // The mail program the reports and the completion mail go to.
    installMailClientChoice();
    // 30. The device layer's driver workarounds from the Info.plist.
    HVApplyDriverWorkaroundVersions(Value(options_.appInfo.info()));
    // Menus, toolbar and status bar follow the window from now on.
    watchForValidation();
    validateActions();
    return true;
}

void QVMainController::diskArbitrationUnavailable() {
    auto* box = new QMessageBox(QMessageBox::Critical, L("Quorvane"),
                                L("A critical component of Linux required by Quorvane is not functioning correctly."),
                                QMessageBox::Ok);
    box->setTextFormat(Qt::PlainText);
    box->setInformativeText(L("Quorvane cannot continue until you have rectified the problem. You could try "
                               "rebooting your machine or reinstalling Linux."));
    box->setWindowModality(Qt::ApplicationModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QMessageBox::finished, this, [this] { terminate(); });
    box->open();
}

void QVMainController::applicationDidFinishLaunching() {
    // An exception raised here reaches the report of unexpected exceptions
    // through the application object's dispatch.
    if (finishedLaunching_ || !diskArbitration_) return;
    {
        // 1. Linux has no system menu to take away in start-up-disc mode.
        // 2. The vendor dictionary, read again.
        gVendorInfo = options_.appInfo.loadVendorInfo();
        // 4. The main window in front.
        mainWindow_->show();
        mainWindow_->raise();
        mainWindow_->activateWindow();
        // 5. The panels left open, in front of it; the keyboard stays with
        // the main window.
        reopenPanels();
        mainWindow_->activateWindow();
        // 6. The updater.
        if (!options_.startupDiscMode) {
            std::string url;
            for (const char* key : {"updateURL", "macPADURL"}) {
                auto it = gVendorInfo.find(key);
                if (it != gVendorInfo.end() && it->second.isString() && !it->second.string().empty()) {
                    url = it->second.string();
                    break;
                }
            }
            if (url.empty()) {
                std::fprintf(stderr, "No update URL found in VendorInfo plist.\n");
            } else if (options_.makeUpdater) {
                updater_ = options_.makeUpdater(defaults_->settings(), url);
            } else {
                HVUpdaterEnvironment env;
                env.terminate = [this] {
                    requestQuit();
                    return terminating_;
                };
                updater_ = HVUpdater::create(HVUpdateBundle::open(options_.appInfo.bundlePath()), defaults_->settings(),
                                             url, std::move(env));
            }
            if (updater_) {
                updater_->setDelegate(this);
                // Checking for updates is offered while the updater is idle.
                connect(updater_.get(), &HVUpdater::stateChanged, this, &QVMainController::validateApplicationCommands);
            }
            validateApplicationCommands();
        }
        // 7. Access to every disk, asked once.
        if (!options_.startupDiscMode && defaults_->boolForKey("authoriseOnceAtStartUp") && authController_)
            authController_->authoriseAccessForEverythingAllowingInteraction(true);
        // 8.
        finishedLaunching_ = true;
        refreshDiskDeviceList();
    }
}

void QVMainController::userDefaultsChanged() {
    gVerifyWrites = defaults_->boolForKey("verifyWrites");
    gUseFastPartitionMovement = defaults_->boolForKey("useFastPartitionMovement");
    const bool base10 = defaults_->boolForKey("sizesUseBase10Units");
    const bool iec = defaults_->boolForKey("sizesUseIECUnits");
    if (base10 != rememberedBase10_ || iec != rememberedIEC_) {
        rememberedBase10_ = base10;
        rememberedIEC_ = iec;
        QVSizeFormatter::gSizesUseBase10Units = base10;
        QVSizeFormatter::gSizesUseIECUnits = iec;
        emit unitInformationChanged();
    }
}

std::optional<int> QVMainController::authOpenDisk(const PartitionMapDevice& disk, bool writable, bool interactive) {
    if (!opener_) return std::nullopt;
    errno = 0;
    const int fd = opener_->authOpenDisk(disk.rawDiskDeviceName(), disk.identity(), writable, interactive);
    if (fd >= 0) return fd;
    return errno > 0 ? -errno : -EIO;
}

bool QVMainController::mainWindowHasSheet() const {
    return mainWindow_ && QVSheetHost::shared().hasSheet(mainWindow_);
}
