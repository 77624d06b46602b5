// The disk list: every whole disk the disk session reports, rebuilt 0.1 s
// after the last of a burst of events, the selected disk kept across
// rebuilds (the first row when it left), its lock state, and mounting,
// unmounting and ejecting it with the failure sheets.
#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>

#include "base/HVMainThread.h"
#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskDevice.h"
#include "gui/app/QVDiskRules.h"
#include "gui/app/QVGatedSelectionModel.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/kit/HVGradientTableView.h"
#include "platform/diskarbitration/DeviceNames.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// A localised title with a disk's name in place of its "%@", inserted as
// plain text.
QString titleWithName(const char* english, const std::string& name) {
    // fromStdString reads the bytes as UTF-8. A translation without "%@" gives -1 and the title
    // stays without a name. The name is put in with replace, not arg, so a disk called "Data %1"
    // comes out as it is: "Unable to eject disk %@" becomes "Unable to eject disk Data %1".
    QString t = L(english);
    const qsizetype at = t.indexOf("%@");
    if (at >= 0) t.replace(at, 2, QString::fromStdString(name));
    return t;
}

// The disk's name, else its device path.
std::string nameOfDisk(HVDisk& disk) {
    const std::string name = HVDiskDevice::displayNameForDisk(disk);
    // The failure sheets fall back to the device path. The list's rows fall back to the size
    // instead, see rowForDisk.
    return name.empty() ? disk.rawDiskDeviceName() : name;
}

// Folds the disk's icon name to one of three. The rfind at position 0 is a prefix test, so
// "drive-removable-media-usb" becomes "drive-removable-media"; "media-optical" is kept; anything
// else, an empty name included, becomes "drive-harddisk".
QIcon iconForDisk(HVDisk& disk) {
    std::string name = disk.mediaIconName();
    if (name.rfind("drive-removable-media", 0) == 0) name = "drive-removable-media";
    else if (name != "media-optical") name = "drive-harddisk";
    const QString n = QString::fromStdString(name);
    // The second argument is the fallback: the built-in SVG of the same name is taken where the
    // icon theme has none.
    return QIcon::fromTheme(n, QIcon(":/icons/" + n + ".svg"));
}

}  // namespace

bool QVMainController::respondsTo(HVDAMessage m) const {
    // These are the messages whose handlers below change the list or refresh the selected disk's
    // details. Any other value answers false.
    return m == HVDAMessage::DiskAppeared || m == HVDAMessage::DiskDisappeared || m == HVDAMessage::PropertiesChanged;
}

// ---- rows ----

QVDiskRow QVMainController::rowForDisk(HVDisk& disk) const {
    // Makes a cell of two lines, the name in bold above the device path in plain type, both at 10
    // points.
    QVDiskRow row;
    QTextCharFormat bold, plain;
    QFont f = QApplication::font();
    f.setPointSizeF(10);
    // Both formats come from the one font f, so the plain one has to be taken before f is made
    // bold.
    plain.setFont(f, QTextCharFormat::FontPropertiesAll);
    f.setBold(true);
    bold.setFont(f, QTextCharFormat::FontPropertiesAll);
    QString name = QString::fromStdString(HVDiskDevice::displayNameForDisk(disk));
    if (name.isEmpty()) {
        // A disk that names itself nowhere is known by its size.
        const QVSizeFormatter bytes(1, -1);
        name = L("%1 Disk").arg(QString::fromStdString(bytes.stringForObjectValue(disk.mediaSize())));
    }
    row.detail.append(name + "\n", bold);
    row.detail.append(QString::fromStdString(disk.rawDiskDeviceName()), plain);
    row.icon = iconForDisk(disk);
    // The row shares ownership, so a disk that has left stays alive until the rows are built
    // again. The disk must already be held by a shared_ptr for this to work.
    row.disk = disk.shared_from_this();
    return row;
}

// True for the root device and for a disk with at least one volume at a system mount point. A disk
// whose mounts are not an array is shown, and an entry without a text under "Mounted At" is passed
// over.
bool QVMainController::isHiddenInStartupDiscMode(HVDisk& disk) const {
    if (disk.isRootDevice()) return true;
    const Value mounts = disk.currentMounts();
    if (!mounts.isArray()) return false;
    for (const Value& m : mounts.array()) {
        const Value* at = m.get("Mounted At");
        if (at && at->isString() && QVDiskRules::isSystemMountPoint(at->string())) return true;
    }
    return false;
}

// Starting the running timer again begins its wait anew. Events at 0, 0.05 and 0.09 s therefore
// give one rebuild, at 0.19 s.
void QVMainController::runDeviceListRefreshTimer() { updateTimer_.start(); }

bool QVMainController::deviceListRefreshPending() const { return updateTimer_.isActive(); }

void QVMainController::refreshDiskDeviceList() {
    // 1.
    updateTimer_.stop();
    // Nothing is lost by leaving here: the event handlers keep disks_ up to date by themselves, so
    // a later call shows what arrived meanwhile.
    if (!finishedLaunching_ || !diskListModel_) return;
    // 2.
    if (weAreBusy_) {
        // The rows are not exchanged under running work. The flag notes that a rebuild is still
        // owed, and the next one that gets through clears it.
        scanDisksWhenDone_ = true;
        return;
    }
    scanDisksWhenDone_ = false;
    // 3.
    ignoreDiskSelectionChange_ = true;
    // The names are compared as plain text, so "sdaa" comes before "sdb" and "nvme10n1" before
    // "nvme2n1". Disks of equal name keep the order they arrived in.
    std::stable_sort(disks_.begin(), disks_.end(),
                     [](const auto& a, const auto& b) { return a->mediaBSDName() < b->mediaBSDName(); });
    visibleDiskList_.clear();
    // 4.
    for (const auto& d : disks_) {
        if (!d->mediaIsWhole()) continue;
        if (options_.startupDiscMode && isHiddenInStartupDiscMode(*d)) continue;
        visibleDiskList_.push_back(rowForDisk(*d));
    }
    // 5.
    diskListModel_->setRows(&visibleDiskList_);
    // The selected disk is looked for by object, not by name. A disk that left and came back as a
    // new object under the same name counts as another disk, and the first row is chosen.
    int reselected = -1;
    for (size_t i = 0; i < visibleDiskList_.size(); i++)
        if (selectedDisk_ && visibleDiskList_[i].disk == selectedDisk_) reselected = static_cast<int>(i);
    // The ignore flag is still set here, so diskSelectionDidChange does nothing and the shown map
    // and partition survive an ordinary rebuild.
    if (reselected >= 0) diskSelection_->selectRowInternally(reselected);
    // 6.
    ignoreDiskSelectionChange_ = false;
    // Taken and cleared before the branches, so the request is used up even when the disk has left
    // and the first row is selected instead.
    const bool reread = rereadSelectedDisk_;
    rereadSelectedDisk_ = false;
    if (!visibleDiskList_.empty() && reselected < 0) {
        // Reached when nothing was selected yet or the selected disk is no longer among the rows.
        // selectDiskRow goes through the whole change of disk, signal included.
        selectDiskRow(0);
    } else if (reselected >= 0 && reread) {
        // A change of the disk itself: shown again as newly selected.
        diskSelectionDidChange();
    } else if (visibleDiskList_.empty() && selectedDisk_) {
        // The last disk left: nothing is shown.
        selectedDisk_.reset();
        // diskSelectionDidChange returns early without a row, so the state of the old disk is
        // taken down by hand. The fields are emptied before the signal goes out, so its receivers
        // find nothing of the old disk in them.
        selectedDevice_.reset();
        currentMap_ = PartMapValue::none();
        selectedPartition_.reset();
        partMapController_->cancelBackgroundJobs();
        sortOutViewsAfterDiskChange();
        updateDiskDetails();
        emit selectedDiskChanged();
    }
    // Comes after the selection is settled, so receivers see the new rows and the new selected
    // disk together.
    emit diskListRebuilt();
    // 7.
    performScheduledReload();
}

void QVMainController::selectDiskRow(int row) {
    // The flag mutes the change made by the selection model, and the handler is then called once
    // by hand. This way a row that is already selected is loaded again too. The flag is left
    // false, which is why refreshDiskDeviceList clears it before calling here.
    ignoreDiskSelectionChange_ = true;
    diskSelection_->selectRowInternally(row);
    ignoreDiskSelectionChange_ = false;
    diskSelectionDidChange();
}

void QVMainController::diskSelectionDidChange() {
    if (ignoreDiskSelectionChange_ || !diskSelection_) return;
    const int row = diskSelection_->selectedRow();
    // No row: the disk stays as it is until a row is chosen again.
    if (row < 0 || row >= static_cast<int>(visibleDiskList_.size())) return;
    selectedDisk_ = visibleDiskList_[static_cast<size_t>(row)].disk;
    // The device is derived from the disk, so the two are set together before anything below asks
    // about either.
    selectedDevice_ = HVDiskDevice::deviceForDisk(*selectedDisk_);
    updateDiskDetails();
    currentMap_ = PartMapValue::none();
    // The partition and the map belong to the disk shown before. They are dropped, and background
    // jobs cancelled, before the views are sorted out for the new disk.
    selectedPartition_.reset();
    if (partitionMapSelection_) partitionMapSelection_->clearInternally();
    partMapController_->cancelBackgroundJobs();
    sortOutViewsAfterDiskChange();
    // Makes realUpdateInspector pick a fitting size unit once for the new disk. Between partitions
    // of one disk the unit stays as the user left it.
    shouldUpdateUnitInInspector_ = true;
    didUpdateWarningsForDevice(selectedDevice_);
    emit selectedDiskChanged();
}

// ---- events ----

bool QVMainController::isOfSelectedDisk(HVDisk& disk) const {
    if (!selectedDisk_) return false;
    const std::string& whole = selectedDisk_->mediaBSDName();
    // While the device can still be looked up, its recorded parent settles the matter either way.
    // The test on the name below is for devices without a reference.
    if (const auto& ref = disk.diskRef()) return ref->isPartition && ref->parentName == whole;
    // A device that is gone is known by its name alone.
    const std::string& name = disk.mediaBSDName();
    if (name.size() <= whole.size() || name.compare(0, whole.size(), whole) != 0) return false;
    // Finds where the trailing number starts. For "sda12" the last non-digit is at 2, so the
    // number is "12"; "sdab", tested against "sda", has no trailing digits and is turned away.
    const size_t digits = name.find_last_not_of("0123456789");
    if (digits == std::string::npos || digits + 1 >= name.size()) return false;
    const std::string number = name.substr(digits + 1);
    // Nine digits make at most 999999999, which fits an unsigned int, so stoul cannot throw for
    // range and the cast loses nothing.
    if (number.size() > 9) return false;
    // Building the name again from the disk and the number rejects mere lookalikes: "sdab1" begins
    // with "sda" and ends in 1, but is not the name of partition 1 of "sda".
    return hv_partition_kernel_name(whole, static_cast<unsigned>(std::stoul(number))) == name;
}

void QVMainController::diskAppeared(HVDiskArbitration*, Disk disk) {
    if (!disk) return;
    if (disk->mediaIsWhole()) {
        // Whole disks join the list and wait for the timer. A partition adds no row; if it is on
        // the selected disk, that disk's cached facts are dropped and its details shown again at
        // once.
        disks_.push_back(disk);
        runDeviceListRefreshTimer();
    } else if (isOfSelectedDisk(*disk)) {
        selectedDisk_->flushCachedInformation();
        updateDiskDetails();
    }
}

void QVMainController::diskDisappeared(HVDiskArbitration*, Disk disk) {
    if (!disk) return;
    if (isOfSelectedDisk(*disk)) {
        selectedDisk_->flushCachedInformation();
        updateDiskDetails();
    }
    const std::string name = disk->mediaBSDName();
    const size_t before = disks_.size();
    // Goes by name because the object reported need not be the one in the list. selectedDisk_
    // keeps its own hold on a removed disk until the rebuild picks another or clears it.
    std::erase_if(disks_, [&](const auto& d) { return d->mediaBSDName() == name; });
    // Partitions are not kept in disks_, so their leaving removes nothing and starts no rebuild.
    if (disks_.size() != before) runDeviceListRefreshTimer();
}

void QVMainController::propertiesChanged(HVDiskArbitration*, Disk disk, const std::vector<std::string>& keys) {
    if (!disk) return;
    if (isOfSelectedDisk(*disk)) {
        selectedDisk_->flushCachedInformation();
        updateDiskDetails();
    }
    bool matched = false, selected = false;
    for (const auto& d : disks_) {
        if (d->mediaBSDName() != disk->mediaBSDName()) continue;
        // The facts are flushed before the timer starts, so the rebuild reads the disk's name and
        // icon afresh.
        d->flushCachedInformation();
        matched = true;
        selected |= d == selectedDisk_;
    }
    if (selected) {
        if (!QVDiskRules::changeKeepsSelection(keys)) {
            // The disk itself changed: the next rebuild shows it anew.
            ignoreDiskSelectionChange_ = true;
            // Only the row's selection is cleared; selectedDisk_ stays. The rebuild therefore
            // finds the disk again, selects its row and, through rereadSelectedDisk_, treats it as
            // newly chosen.
            diskSelection_->clearInternally();
            ignoreDiskSelectionChange_ = false;
            rereadSelectedDisk_ = true;
        }
        updateDiskDetails();
    }
    if (matched) runDeviceListRefreshTimer();
}

std::shared_ptr<HVDisk> QVMainController::diskForDeviceName(const std::string& path) const {
    // Either spelling of the device path matches, the raw or the plain one. A path of no listed
    // disk gives null.
    for (const auto& d : disks_)
        if (d->rawDiskDeviceName() == path || d->diskDeviceName() == path) return d;
    return nullptr;
}

// ---- lock state ----

void QVMainController::setDiskLockState(int state) {
    diskLockState_ = state;
    emit diskLockStateChanged();
}

void QVMainController::lockCurrentDisk() {
    // Does nothing unless access to this device is held, so a repeated call has no effect on the
    // views.
    if (!selectedDevice_ || !opener_ || !opener_->haveAuthorisedAccessFor(selectedDevice_->identity())) return;
    // The callback holds its own reference, so it flushes the maps of this device even if another
    // disk is selected by the time it runs.
    const PartitionMapDeviceRef dev = selectedDevice_;
    opener_->deauthoriseAccessTo(dev->rawDiskDeviceName(), dev->identity(), false,
                                 [this, dev] { partMapController_->flushPartitionMapsForDevice(dev); });
    displayViewInBezelView(notAuthorisedView_);
    setDiskLockState(0);
}

void QVMainController::unlockCurrentDisk() {
    if (!selectedDevice_ || !opener_) return;
    // If access is refused, the shown map and the views stay as they are.
    if (!opener_->authoriseAccessTo(selectedDevice_->rawDiskDeviceName(), selectedDevice_->identity(), false)) return;
    currentMap_ = PartMapValue::none();
    if (partMapController_->partitionMapForDevice(selectedDevice_, true).isMap()) sortOutViewsAfterDiskChange();
}

void QVMainController::toggleDiskLock() {
    // State 0 unlocks and state 1 locks. Any other value changes nothing and leaves a line on
    // stderr.
    switch (diskLockState_) {
    case 0: unlockCurrentDisk(); break;
    case 1: lockCurrentDisk(); break;
    default: std::fprintf(stderr, "unexpected call to toggleDiskLock\n"); break;
    }
}

bool QVMainController::diskIsWritable() const {
    // Running background jobs make the answer false for a while, so callers ask again at each use
    // and do not keep the result.
    return selectedDisk_ && selectedDisk_->mediaIsWritable() && !selectedDisk_->isRootDevice() &&
           !partMapController_->backgroundJobsRunning();
}

bool QVMainController::diskSchemeEnabled() const {
    // A null map and a map with a repair state other than 0 are both refused. A value that is
    // neither null nor a map is left to diskIsWritable.
    if (currentMap_.isNull() || (currentMap_.isMap() && currentMap_.map->repairState() != 0)) return false;
    return diskIsWritable();
}

// ---- mounting ----

void QVMainController::mountSelectedDisk() {
    if (!selectedDisk_) return beep();
    selectedDisk_->mountAtPath("", 1);
}

void QVMainController::unmountSelectedDisk() {
    // Flushed first, so the mounts are those of now and not those of the last look.
    if (selectedDisk_) selectedDisk_->flushCachedInformation();
    const Value mounts = selectedDisk_ ? selectedDisk_->currentMounts() : Value();
    if (!selectedDisk_ || !mounts.isArray() || mounts.array().empty()) return beep();
    for (const Value& m : mounts.array()) {
        const Value* part = m.get("Partition");
        // An entry without a partition name, or whose name the session does not know, is skipped
        // and the others still get their request.
        if (!part || !part->isString()) continue;
        if (auto volume = diskArbitration_->diskFromBSDName(part->string())) volume->unmount();
    }
}

void QVMainController::ejectSelectedDisk() {
    if (!selectedDisk_) return beep();
    selectedDisk_->flushCachedInformation();
    const Value mounts = selectedDisk_->currentMounts();
    // Asked only when something is mounted, because unmountSelectedDisk beeps at a disk with no
    // mounts.
    if (mounts.isArray() && !mounts.array().empty()) unmountSelectedDisk();
    selectedDisk_->eject();
}

void QVMainController::toggleMountedForSelectedDisk() {
    if (selectedDisk_) selectedDisk_->flushCachedInformation();
    const Value mounts = selectedDisk_ ? selectedDisk_->currentMounts() : Value();
    // One mounted volume is enough to make this an unmount. updateMountUnmountText uses the same
    // test, so the two must change together or the title would promise the opposite of what
    // happens.
    if (mounts.isArray() && !mounts.array().empty())
        unmountSelectedDisk();
    else
        mountSelectedDisk();
}

void QVMainController::mountSucceeded(HVDiskArbitration*, Disk) {
    // Runs from the event loop once the callback has returned, and is dropped if the controller is
    // destroyed first.
    QTimer::singleShot(0, this, &QVMainController::updateMountUnmountText);
}
void QVMainController::unmountSucceeded(HVDiskArbitration*, Disk disk) {
    // An unmount Go asked for goes on to the commit.
    commitUnmountOutcome(disk, true, {});
    QTimer::singleShot(0, this, &QVMainController::updateMountUnmountText);
}
void QVMainController::ejectSucceeded(HVDiskArbitration*, Disk) {
    QTimer::singleShot(0, this, &QVMainController::updateMountUnmountText);
}

void QVMainController::mountFailed(HVDiskArbitration*, Disk disk, uint32_t code, const std::string& reason) {
    // The title is made now, while the disk is at hand, and the lambda carries copies of it, the
    // code and the reason, since the reason passed in is just a reference. A null disk gives an
    // empty name.
    const QString title = titleWithName("Unable to mount disk %@", disk ? nameOfDisk(*disk) : std::string());
    QTimer::singleShot(0, this, [=, this] { mountOrUnmountFailedOnMainThread(title, disk, code, reason); });
}
void QVMainController::unmountFailed(HVDiskArbitration*, Disk disk, uint32_t code, const std::string& reason) {
    // Go tells of it itself.
    if (commitUnmountOutcome(disk, false, reason.empty() ? HVDiskArbitration::stringForErrorCode(code) : reason)) {
        // The commit has taken the failure over, so no sheet is shown from here and just the
        // command's text is refreshed.
        QTimer::singleShot(0, this, &QVMainController::updateMountUnmountText);
        return;
    }
    const QString title = titleWithName("Unable to unmount disk %@", disk ? nameOfDisk(*disk) : std::string());
    QTimer::singleShot(0, this, [=, this] { mountOrUnmountFailedOnMainThread(title, disk, code, reason); });
}
void QVMainController::ejectFailed(HVDiskArbitration*, Disk disk, uint32_t code, const std::string& reason) {
    const QString title = titleWithName("Unable to eject disk %@", disk ? nameOfDisk(*disk) : std::string());
    QTimer::singleShot(0, this, [=, this] { mountOrUnmountFailedOnMainThread(title, disk, code, reason); });
}

void QVMainController::mountOrUnmountFailedOnMainThread(const QString& title, const std::shared_ptr<HVDisk>&,
                                                        uint32_t code, const std::string& reason) {
    const std::string text = QVDiskRules::failureText(reason, code, HVDiskArbitration::stringForErrorCode(code));
    // Comes before the test for a window, so the command's text is right even when there is
    // nowhere to show a sheet.
    updateMountUnmountText();
    if (mainWindow_)
        QVSheetHost::shared().beginAlertSheet(mainWindow_, title, QString::fromStdString(text), L("OK"), {}, {}, {});
}

void QVMainController::updateMountUnmountText() {
    // Volumes can be mounted or unmounted outside the program, so the cached facts are dropped
    // before the wording is chosen.
    if (selectedDisk_) selectedDisk_->flushCachedInformation();
    const Value mounts = selectedDisk_ ? selectedDisk_->currentMounts() : Value();
    const bool mounted = mounts.isArray() && !mounts.array().empty();
    const QString title = mounted ? L("Unmount Disk") : L("Mount Disk");
    const QString label = mounted ? L("Unmount") : L("Mount");
    const QString tip = mounted ? L("Unmount all volumes on the selected disk") : L("Mount all volumes on the selected disk");
    if (mountUnmountMenuItem_) mountUnmountMenuItem_->setText(title);
    // Every other item of the command: the toolbar's takes the label.
    if (mainWindow_)
        for (QAction* a : mainWindow_->findChildren<QAction*>())
            if (a != mountUnmountMenuItem_ && a->objectName() == "toggleMountedForSelectedDisk:") {
                a->setText(label);
                a->setToolTip(tip);
            }
}

// ---- an announced eject ----

void QVMainController::willEjectDisk(const std::shared_ptr<HVDisk>& disk) {
    if (HVMainThread::isMainThread()) {
        willEjectDiskOnMainThread(disk);
        return;
    }
    // The block writes to this variable on the calling thread's stack, so perform has to finish
    // the block before it returns.
    bool acted = false;
    // The controller may be destroyed before the main thread gets to the block. The guarded
    // pointer is then null and the block leaves.
    QPointer<QVMainController> self(this);
    HVMainThread::perform(
        [self, disk, &acted] {
            // The same conditions as in willEjectDiskOnMainThread, tested here as well so that
            // acted tells whether there was anything to stop.
            if (!self || !disk || !self->selectedDisk_ || disk->mediaBSDName() != self->selectedDisk_->mediaBSDName() ||
                !self->partMapController_->backgroundJobsRunning())
                return;
            acted = true;
            self->willEjectDiskOnMainThread(disk);
        },
        true);
    // Holds the announcing thread, not the main one, for a second after jobs were running on the
    // disk, so they have time to wind down before the eject goes on.
    if (acted) std::this_thread::sleep_for(std::chrono::seconds(1));
}

void QVMainController::willEjectDiskOnMainThread(const std::shared_ptr<HVDisk>& disk) {
    if (!disk || !selectedDisk_ || disk->mediaBSDName() != selectedDisk_->mediaBSDName()) return;
    if (!partMapController_->backgroundJobsRunning()) return;
    // Has to be taken before selectDiskRow, which replaces selectedDevice_. Otherwise the maps of
    // the newly selected disk would be flushed.
    const PartitionMapDeviceRef dev = selectedDevice_;
    // Row 0 may be the very disk that is leaving. Selecting it again still cancels the background
    // jobs, because selectDiskRow runs the change in any case.
    if (!visibleDiskList_.empty()) selectDiskRow(0);
    if (dev) partMapController_->flushPartitionMapsForDevice(dev);
}

// ---- the Disk menu ----

void QVMainController::buildDiskMenu() {
    QMenuBar* bar = mainWindow_->menuBar();
    auto* menu = new QMenu(L("&Disk"), bar);
    menu->setObjectName("diskMenu");
    // The menu goes in front of the View menu. If there is none, this stays null and insertMenu
    // puts the new menu at the end.
    QAction* before = nullptr;
    for (QAction* a : bar->actions())
        if (a->menu() && a->menu()->objectName() == "viewMenu") before = a;
    bar->insertMenu(before, menu);
    mountUnmountMenuItem_ = addAction(menu, "toggleMountedForSelectedDisk:", L("Mount Disk"),
                                      [this] { toggleMountedForSelectedDisk(); });
    // updateMountUnmountText reaches this item by its pointer and the others by the object name
    // "toggleMountedForSelectedDisk:", giving this one the longer title.
    mountUnmountMenuItem_->setObjectName("mountUnmountMenuItem");
    addAction(menu, "ejectSelectedDisk:", L("Eject"), [this] { ejectSelectedDisk(); }, QKeySequence(Qt::CTRL | Qt::Key_E));
    menu->addSeparator();
    addAction(menu, "toggleDiskLock:", L("Lock or Unlock Disk"), [this] { toggleDiskLock(); });
    // The wording is worked out anew at every opening, so the "Mount Disk" given above is just a
    // first text.
    connect(menu, &QMenu::aboutToShow, this, &QVMainController::updateMountUnmountText);
}
