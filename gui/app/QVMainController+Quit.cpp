// Quitting. With no queued operation the program ends at once; with some,
// a sheet asks first ("Don't Quit" keeps the program and the queue). While a
// commit runs, quitting is refused: ending the process in the middle of a
// move could leave partitions half moved. Closing the main window asks the
// same. At the end the operations controller lets go of its threads and
// caches, in one place.
#include <QApplication>
#include <QTimer>

#include "base/Localize.h"
#include "gui/app/QVCommitDelegate.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVMainWindow.h"
#include "gui/app/QVPanel.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/app/QVFrameSaver.h"
#include "gui/app/QVWindowFrames.h"
#include "gui/kit/HVFlashOverlay.h"

namespace {
QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }
}  // namespace

void QVMainController::requestQuit() {
    if (terminating_ || quitSheetUp_) return;
    if (applicationShouldTerminate() == TerminateReply::Now) terminate();
}

QVMainController::TerminateReply QVMainController::applicationShouldTerminate() {
    if (weAreBusy_) {
        refuseQuitWhileBusy();
        return TerminateReply::Cancel;
    }
    // Read the queue as it is now when a rebuild is still on its way, or
    // the last one could not read it.
    if (reloadScheduled_ || listStale_) reloadOperationsAndWarnings();
    if (pendingOperations_.empty() && !listStale_) return TerminateReply::Now;
    quitSheetUp_ = true;
    QVSheetHost::shared().beginAlertSheet(
        mainWindow_, L("Really quit Quorvane?"),
        L("You have queued partitioning operations, but haven't pressed \"Go\" to apply them.  If you quit "
           "Quorvane now, they won't be applied to your disk."),
        L("Don't Quit"), L("Quit Anyway"), L("Show Me"), [this](int code) { reallyExitDidEnd(code); });
    return TerminateReply::Later;
}

void QVMainController::reallyExitDidEnd(int returnCode) {
    quitSheetUp_ = false;
    if (returnCode == QVSheetHost::kOtherReturn && pendingOperationsPanel_) {
        pendingOperationsPanel_->show();
        pendingOperationsPanel_->raise();
        pendingOperationsPanel_->activateWindow();
        updateOperationsPanelState();
        HVFlashOverlay* flash = HVFlashOverlay::flashOverlayForWindow(pendingOperationsPanel_);
        flash->addFlashBorder();
        flash->flashThenRelease();
    }
    if (returnCode != QVSheetHost::kAlternateReturn) return;
    // A commit may have begun since the question was asked.
    if (weAreBusy_) {
        refuseQuitWhileBusy();
        return;
    }
    terminate();
}

void QVMainController::refuseQuitWhileBusy() {
    emit busyRefusedQuit();
    if (!mainWindow_ || QVSheetHost::shared().hasSheet(mainWindow_)) return;
    QVSheetHost::shared().beginAlertSheet(
        mainWindow_, L("Quorvane cannot quit while it is changing your disks."),
        L("Quitting now could leave partitions half moved. Please wait until the queued operations have finished, "
           "then quit."),
        QString(), QString(), QString(), {});
}

bool QVMainController::windowShouldClose(QWidget* window) {
    if (window != mainWindow_) return true;
    if (terminating_) return true;
    // The window stays; closing it means quitting.
    QTimer::singleShot(0, this, &QVMainController::requestQuit);
    return false;
}

void QVMainController::terminate() {
    if (terminating_) return;
    applicationWillTerminate();
    terminating_ = true;
    if (options_.terminate)
        options_.terminate();
    else
        QCoreApplication::quit();
}

void QVMainController::applicationWillTerminate() {
    if (terminating_) return;
    // The frames as they are now (they are also saved after every move).
    for (auto& [window, saver] : frameSavers_)
        if (window && window->isVisible()) saver->save();
    defaults_->synchronize();
    terminating_ = true;
    shutDownPartMapController();
}

void QVMainController::commitInBackground(PartOperationDelegate* delegate, std::function<void(bool)> done) {
    weAreBusy_ = true;
    QPointer<QVMainController> self(this);
    partMapController_->commitInBackground(delegate, [self, done = std::move(done)](bool ok) {
        if (self) self->weAreBusy_ = false;
        if (done) done(ok);
    });
}

// The one place where the program lets go of the operations controller.
void QVMainController::shutDownPartMapController() {
    if (diskArbitration_ && diskArbitration_->delegate() == this) diskArbitration_->setDelegate(nullptr);
    if (!partMapController_) return;
    PartMapController& c = *partMapController_;
    if (c.delegate() == this) c.setDelegate(nullptr);
    c.cancelBackgroundJobs();
    // A commit waiting for an answer about a bad block gets "fail".
    if (commitDelegate_) commitDelegate_->cancelQuestions();
    c.waitForCommitThread();
    c.resetCachesCache();
}
