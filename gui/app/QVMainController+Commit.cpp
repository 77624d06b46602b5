// Go: the queued operations applied to the disks. After the user confirms,
// the volumes of every disk the queue changes are unmounted through the disk
// session; a disk that stays in use refuses the commit, naming the programs
// that hold it, and nothing is written. Then the operations controller
// commits on its commit thread while a sheet shows the progress (taken from
// the commit's delegate on a timer, so a long move costs a bounded number of
// updates), the machine is kept awake, and disk-list rebuilds wait. A bad
// block is put to the user in a sheet while the commit thread waits. At the
// end the disks are read again, the disk list is rebuilt if it was asked
// for, a failure or the commit's warnings are shown, and the completion
// sound is played.
#include <QAction>
#include <QApplication>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "base/Format.h"
#include "base/HVException.h"
#include "base/HVMailClient.h"
#include "base/HVPowerManager.h"
#include "base/Localize.h"
#include "disk/HVDisk.h"
#include "disk/HVDiskDevice.h"
#include "gui/app/QVCommitDelegate.h"
#include "gui/app/QVCommitProgressSheet.h"
#include "gui/app/QVCompletionSound.h"
#include "gui/app/QVDiskUsers.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

// A localised template whose "%@"s are filled, in order, by plain text.
QString fill(const char* english, std::initializer_list<QString> values) {
    QString t = L(english);
    qsizetype from = 0;
    for (const QString& v : values) {
        const qsizetype at = t.indexOf("%@", from);
        if (at < 0) break;
        t.replace(at, 2, v);
        from = at + v.size();
    }
    return t;
}

// Holds the machine awake through logind while it lives: every "may the
// system sleep or power off?" is answered no.
class AwakeHold : public HVPowerManagerDelegate {
public:
    AwakeHold() : manager_(HVPowerManager::powerManager()) { manager_->setDelegate(this); }
    ~AwakeHold() override {
        manager_->unschedule();
        manager_->setDelegate(nullptr);
    }
    bool start() {
        try {
            manager_->scheduleInRunLoop();
            return true;
        } catch (const HVException&) {
            return false;  // no logind: nothing to hold
        }
    }
    std::optional<bool> powerManagerCanSystemPowerOff(HVPowerManager&) override { return false; }
    std::optional<bool> powerManagerSystemWillPowerOff(HVPowerManager&) override { return false; }
    std::optional<bool> powerManagerCanSystemSleep(HVPowerManager&) override { return false; }
    std::optional<bool> powerManagerSystemWillSleep(HVPowerManager&) override { return false; }
    std::optional<bool> powerManagerSystemWillRestart(HVPowerManager&) override { return false; }

private:
    std::shared_ptr<HVPowerManager> manager_;
};

// An address the mail program may be given: no line breaks, no option.
bool usableAddress(const std::string& a) {
    return !a.empty() && a[0] != '-' && a.find_first_of("\r\n") == std::string::npos && a.find('@') != std::string::npos;
}

}  // namespace

QVCommitProgressSheet* QVMainController::commitProgressSheet() const {
    return static_cast<QVCommitProgressSheet*>(commitSheet_.data());
}

// ---- the disks of the queue ----

std::vector<std::string> QVMainController::disksOfQueue() const {
    std::vector<std::string> out;
    const std::optional<std::vector<PartOperationRef>> ops = partMapController_->operations();
    if (!ops) return out;
    for (const auto& d : disks_) {
        if (!d || !d->mediaIsWhole()) continue;
        const std::shared_ptr<const PartitionMapDevice> device = HVDiskDevice::deviceForDisk(*d);
        if (!device) continue;
        for (const PartOperationRef& op : *ops)
            if (op && op->affectsDevice(*device)) {
                out.push_back(d->rawDiskDeviceName());
                break;
            }
    }
    return out;
}

// ---- Go ----

void QVMainController::commitChanges() {
    if (!validateAction("commitChanges:", QVValidationState::Item::Menu)) return beep();
    const size_t count = pendingOperations_.size();
    const QString title = L("Apply the queued operations?");
    QString text = count == 1 ? L("Quorvane will now carry out the queued operation.")
                              : L("Quorvane will now carry out the %1 queued operations.").arg(count);
    text += " ";
    text += L("Some operations take a long time, and a move of partitions cannot be stopped once it has started. "
              "Make sure you have a backup of anything important on these disks before you go on.");
    QVSheetHost::shared().beginAlertSheet(mainWindow_, title, text, L("Go"), L("Cancel"), {}, [this](int code) {
        if (code == QVSheetHost::kDefaultReturn) commitConfirmed();
    });
}

void QVMainController::commitConfirmed() {
    // The queue may have changed, or a commit begun, meanwhile.
    if (committing() || weAreBusy_ || pendingOperations_.empty()) return;
    unmountForCommit(disksOfQueue());
}

void QVMainController::unmountForCommit(const std::vector<std::string>& disks) {
    commitUnmounts_.clear();
    std::vector<std::shared_ptr<HVDisk>> volumes;
    if (diskArbitration_)
        for (const std::string& path : disks) {
            std::shared_ptr<HVDisk> disk = diskForDeviceName(path);
            if (!disk) continue;
            disk->flushCachedInformation();
            const Value mounts = disk->currentMounts();
            if (!mounts.isArray()) continue;
            for (const Value& m : mounts.array()) {
                const Value* part = m.get("Partition");
                if (!part || !part->isString()) continue;
                std::shared_ptr<HVDisk> volume = diskArbitration_->diskFromBSDName(part->string());
                if (!volume || commitUnmounts_.count(volume->mediaBSDName())) continue;
                commitUnmounts_[volume->mediaBSDName()] = path;
                volumes.push_back(volume);
            }
        }
    if (volumes.empty()) {
        startCommit();
        return;
    }
    // The outcomes come back through the disk session (commitUnmountOutcome).
    commitUnmountTimeout_.setSingleShot(true);
    commitUnmountTimeout_.setInterval(60000);
    commitUnmountTimeout_.disconnect();
    connect(&commitUnmountTimeout_, &QTimer::timeout, this, [this] {
        if (commitUnmounts_.empty()) return;
        const std::string disk = commitUnmounts_.begin()->second;
        commitUnmounts_.clear();
        refuseCommitForBusyDisk(disk, HVLocalized("The volumes did not unmount in time."));
    });
    commitUnmountTimeout_.start();
    for (const auto& v : volumes) v->unmount();
}

bool QVMainController::commitUnmountOutcome(const std::shared_ptr<HVDisk>& volume, bool ok, const std::string& reason) {
    if (commitUnmounts_.empty() || !volume) return false;
    auto it = commitUnmounts_.find(volume->mediaBSDName());
    if (it == commitUnmounts_.end()) return false;
    const std::string disk = it->second;
    commitUnmounts_.erase(it);
    if (!ok) {
        commitUnmounts_.clear();
        commitUnmountTimeout_.stop();
        refuseCommitForBusyDisk(disk, reason);
        return true;
    }
    if (commitUnmounts_.empty()) {
        commitUnmountTimeout_.stop();
        // After the session's own handling of the unmount.
        QTimer::singleShot(0, this, &QVMainController::startCommit);
    }
    return true;
}

std::optional<std::vector<QVDiskProcess>> QVMainController::listDiskUsers(const std::string& device) {
    if (options_.processesUsingDisk) return options_.processesUsingDisk(device);
    return QVDiskUsers::processesUsingDisk(device, authController_.get());
}

void QVMainController::refuseCommitForBusyDisk(const std::string& disk, const std::string& reason) {
    const std::optional<std::vector<QVDiskProcess>> users = listDiskUsers(disk);
    const QString name = QString::fromStdString(disk);
    QString text;
    if (users && !users->empty())
        text = fill("These programs are using the disk: %@. Quit them, or have them close their files on the disk, "
                    "then press Go again.",
                    {QString::fromStdString(QVDiskUsers::describe(*users))});
    else
        text = fill("%@ Quit the programs that use the disk, then press Go again.",
                    {reason.empty() ? L("The disk is in use.") : QString::fromStdString(reason)});
    text += " " + L("Nothing was changed.");
    refusedWithText(false, fill("Unable to unmount the volumes of \"%@\".", {name}), text);
}

void QVMainController::startCommit() {
    if (committing() || weAreBusy_) return;
    const std::optional<std::vector<PartOperationRef>> ops = partMapController_->operations();
    if (!ops || ops->empty()) return;
    // A disk that something else holds cannot be claimed: say who, before
    // anything is written.
    if (options_.claimDisksAtCommit && diskArbitration_)
        for (const std::string& disk : disksOfQueue()) {
            const int fd = diskArbitration_->openExclusive(disk);
            const int err = errno;
            if (fd >= 0) {
                ::close(fd);
                continue;
            }
            if (err == EBUSY) return refuseCommitForBusyDisk(disk, std::strerror(err));
        }

    QPointer<QVMainController> self(this);
    commitDelegate_ = std::make_unique<QVCommitDelegate>(ops->size(), [self](std::function<void(int)> answer) {
        if (self)
            self->askBadBlockQuestion(std::move(answer));
        else
            answer(2);
    });
    commitStopRequested_ = false;
    diskChangeAllowed_ = false;
    awake_ = options_.keepAwake ? options_.keepAwake() : [] {
        auto hold = std::make_shared<AwakeHold>();
        return hold->start() ? std::static_pointer_cast<void>(hold) : std::shared_ptr<void>();
    }();

    auto* sheet = new QVCommitProgressSheet(mainWindow_);
    commitSheet_ = sheet;
    connect(sheet, &QVCommitProgressSheet::stopRequested, this, [this] {
        commitStopRequested_ = true;
        partMapController_->abortAfterCurrentOperation();
    });
    QVSheetHost::shared().beginSheet(mainWindow_, sheet, {});
    commitProgressTimer_.setInterval(static_cast<int>(QVCommitDelegate::kMinimumInterval.count()));
    commitProgressTimer_.disconnect();
    connect(&commitProgressTimer_, &QTimer::timeout, this, &QVMainController::pumpCommitProgress);
    commitProgressTimer_.start();

    commitInBackground(commitDelegate_.get(), [self](bool ok) {
        if (self) self->commitDidEnd(ok);
    });
    emit commitStarted();
    setNeedsValidation();
}

void QVMainController::pumpCommitProgress() {
    if (!commitDelegate_ || !commitSheet_) return;
    if (auto d = commitDelegate_->takeUpdate()) commitProgressSheet()->showProgress(*d);
}

void QVMainController::askBadBlockQuestion(std::function<void(int)> answer) {
    QWidget* over = commitSheet_ ? static_cast<QWidget*>(commitSheet_.data()) : static_cast<QWidget*>(mainWindow_);
    if (!over) return answer(2);
    const QString what = commitDelegate_ ? QString::fromStdString(commitDelegate_->latest().operation) : QString();
    QVSheetHost::shared().beginAlertSheet(
        over, L("Quorvane could not read part of the disk."),
        fill("An unreadable block was met while carrying out: %@. Retry reads it again. Skip goes on without it and "
             "without every later unreadable block of this operation: what they held is lost. Stop ends the "
             "operation.",
             {what}),
        L("Retry"), L("Stop"), L("Skip Unreadable Blocks"), [answer](int code) {
            answer(code == QVSheetHost::kDefaultReturn ? 3 : code == QVSheetHost::kOtherReturn ? 1 : 2);
        });
}

void QVMainController::commitDidEnd(bool ok) {
    commitProgressTimer_.stop();
    if (commitDelegate_ && commitSheet_) commitProgressSheet()->showProgress(commitDelegate_->latest());
    const bool skipped = commitDelegate_ && commitDelegate_->skippedUnreadableBlocks();
    if (commitSheet_) commitProgressSheet()->finish();
    commitSheet_ = nullptr;
    awake_.reset();
    diskChangeAllowed_ = true;
    // The disks as they are now: the list (when a rebuild waited), then the
    // queue, its views and the map read again.
    if (scanDisksWhenDone_) refreshDiskDeviceList();
    if (selectedDisk_) selectedDisk_->flushCachedInformation();
    reloadOperationsAndWarnings();
    updateDiskDetails();
    didUpdateWarningsForDevice(selectedDevice_);

    // The end of the queue.
    if (defaults_->boolForKey("playSoundWhenDone") && !options_.startupDiscMode) {
        const std::string sound = defaults_->stringForKey("soundToPlayWhenDone").toStdString();
        if (options_.playSound)
            options_.playSound(sound);
        else
            QVCompletionSound::play(sound);
    }
    if (defaults_->boolForKey("sendMailWhenDone")) {
        const std::string to = defaults_->stringForKey("addressToSendEmailTo").toStdString();
        if (auto client = HVMailClient::defaultClient(); client && usableAddress(to)) {
            HVMailMessage m;
            m.text = ok ? HVLocalized("Quorvane has carried out the queued operations.")
                        : hv::format(HVLocalized("Quorvane could not carry out all the queued operations: %@"),
                                     partMapController_->failureReason());
            client->deliverMessage(m, {{"To", to}, {"Subject", HVLocalized("Quorvane has finished")}});
        }
    }
    commitResultAlert(ok, skipped);
    commitDelegate_.reset();
    emit commitFinished(ok);
    setNeedsValidation();
}

void QVMainController::commitResultAlert(bool ok, bool skipped) {
    const std::vector<std::string> warnings = partMapController_->commitWarnings();
    QString notes;
    for (const std::string& w : warnings) notes += (notes.isEmpty() ? "" : "\n\n") + QString::fromStdString(w);
    // Skipped blocks left holes in what was copied: the user is told.
    if (skipped) notes += (notes.isEmpty() ? "" : "\n\n") + L("Unreadable blocks were skipped: what they held could "
                                                               "not be copied.");
    if (ok) {
        if (!notes.isEmpty()) refusedWithText(false, L("The operations were carried out, with warnings."), notes);
        return;
    }
    QString text;
    const std::string reason = partMapController_->failureReason();
    if (!reason.empty())
        text = QString::fromStdString(reason);
    else if (commitStopRequested_)
        text = L("The commit was stopped after the operation under way, as you asked.");
    else
        text = L("The reason is not known.");
    text += "\n\n" + L("The operations after a failed one on the same disk were not carried out; the disks were read "
                       "again.");
    if (!notes.isEmpty()) text += "\n\n" + notes;
    refusedWithText(false, commitStopRequested_ && reason.empty() ? L("The commit was stopped.")
                                                                  : L("The operations could not all be carried out."),
                    text);
}
