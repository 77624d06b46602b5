// The help menu: the licence, the mini help (in start-up-disc mode, as the
// help item) and the bug reporter. And what an unhandled exception does to a
// commit under way: it is asked to stop after its current operation, and
// the process ends only once that operation is done, so that no partition is
// left half moved.
#include <QApplication>
#include <QEventLoop>
#include <QMenu>
#include <QMenuBar>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <thread>

#include "base/HVMainThread.h"
#include "base/Localize.h"
#include "gui/app/HVBugReporter.h"
#include "gui/app/HVExceptionHandling.h"
#include "gui/app/QVFrameSaver.h"
#include "gui/app/QVLicenseViewer.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVMiniHelp.h"
#include "gui/app/QVUserDefaults.h"

namespace {

QString L(const char* english) { return QString::fromStdString(HVLocalized(english)); }

QString vendorText(const char* key, const QString& fallback) {
    const ValueDict& vendor = QVMainController::vendorInfo();
    auto it = vendor.find(key);
    if (it == vendor.end() || !it->second.isString() || it->second.string().empty()) return fallback;
    return QString::fromStdString(it->second.string());
}

}  // namespace

void QVMainController::buildHelpMenu() {
    QMenu* help = mainWindow_->menuBar()->addMenu(L("&Help"));
    help->setObjectName("helpMenu");
    // Outside start-up-disc mode the help item belongs to the help book.
    if (options_.startupDiscMode) {
        helpMenuItem_ = addAction(help, "openMiniHelp:", L("Quorvane Help"), [this] { openMiniHelp(); },
                                  QKeySequence::HelpContents);
        helpMenuItem_->setObjectName("helpMenuItem");
    }
    licenseMenuItem_ = addAction(help, "openLicense:", L("Licence"), [this] { openLicense(); });
    licenseMenuItem_->setObjectName("licenseMenuItem");
    help->addSeparator();
    bugReportMenuItem_ = addAction(help, "orderFrontBugReportPanel:",
                                   vendorText("bugReportMenuTitle", L("Report a Bug\u2026")),
                                   [this] { orderFrontBugReportPanel(); });
    bugReportMenuItem_->setObjectName("bugReportMenuItem");
    bugReportMenuItem_->setEnabled(!options_.startupDiscMode);
}

void QVMainController::openLicense() { QVLicenseViewer::sharedLicenseViewer().showLicense(); }

void QVMainController::openMiniHelp() {
    if (!options_.startupDiscMode) {
        if (options_.beep)
            options_.beep();
        else
            QApplication::beep();
        return;
    }
    QVMiniHelp::sharedMiniHelp().showMiniHelp();
}

QString QVMainController::bugReportTemplate() {
    return L("This area is free-format, so you can say what you like, but for bug reports, please ensure that you "
             "supply at least the information requested in the template below:\n\n"
             "* 1. What you did\n\n"
             "Please describe exactly what you did, preferably using step-by-step instructions.\n\n"
             "* 2. What happened?\n\n"
             "Please describe exactly what happened.\n\n"
             "* 3. How did this differ from what you expected?\n\n"
             "Please describe what you expected and/or how the above behaviour differed from your expectations.\n");
}

void QVMainController::orderFrontBugReportPanel() {
    if (options_.startupDiscMode) return;
    if (!bugReporter_) {
        HVBugReporter::Environment env;
        env.product = HVExceptionHandling::productInfo(options_.appInfo);
        env.sources = HVBugReport::defaultSources(env.product.executable);
        env.recipient = options_.appInfo.bugReportRecipient();
        bugReporter_ = new HVBugReporter(std::move(env));
        bugReporter_->setParent(this);
        QWidget* panel = bugReporter_->bugReportPanel();
        bugReportFrameSaver_ = new QVFrameSaver(panel, defaults_, "Bug Report Panel");
        bugReportFrameSaver_->setScreenArea(options_.screenArea);
        if (!bugReportFrameSaver_->restore()) {
            QRect area = options_.screenArea.value_or(QRect());
            if (area.isEmpty())
                if (QScreen* s = QGuiApplication::primaryScreen()) area = s->availableGeometry();
            QRect frame(QPoint(), panel->size());
            frame.moveCenter(area.center());
            panel->move(frame.topLeft());
        }
        bugReportFrameSaver_->setAutosave(true);
    }
    QWidget* panel = bugReporter_->bugReportPanel();
    // What the user typed into a panel still open, or in a report under
    // way, stays.
    if (!panel->isVisible() && !bugReporter_->busy()) {
        bugReporter_->setShortDescription(QString());
        bugReporter_->setFullDescription(bugReportTemplate());
        bugReporter_->setReportType(HVBugReport::FeatureRequest);
    }
    panel->show();
    panel->raise();
    panel->activateWindow();
}

// ---- a commit and an unhandled exception ----

void QVMainController::guardCommitAgainstExceptions() {
    HVExceptionHandling::Work work;
    work.stop = [this] { return stopWorkForException(); };
    work.running = [this] { return workRunningAfterException(); };
    work.wait = [this] { waitForWorkAfterException(); };
    HVExceptionHandling::setWork(std::move(work));
}

std::vector<std::pair<std::string, std::string>> QVMainController::stopWorkForException() {
    PartMapController& c = *partMapController_;
    if (c.isCommitThread()) {
        // It will not come back to finish.
        commitFailedWithException_ = true;
        return {{HVLocalized("Commit"),
                 HVLocalized("The exception was raised while the queued operations were carried out; the "
                             "operation under way did not finish.")}};
    }
    // Asked also when no commit runs: one about to start stops before it
    // writes (the wait asks again).
    c.abortAfterCurrentOperation();
    if (!c.isCommitting()) return {};
    return {{HVLocalized("Commit"),
             HVLocalized("The queued operations were being carried out. The operation under way finishes before "
                         "Quorvane quits; the operations after it are not carried out.")}};
}

bool QVMainController::workRunningAfterException() const {
    if (commitFailedWithException_) return false;
    return partMapController_->isCommitting() || (HVMainThread::isMainThread() && weAreBusy_);
}

void QVMainController::waitForWorkAfterException() {
    if (commitFailedWithException_) return;
    PartMapController& c = *partMapController_;
    const bool onMain = HVMainThread::isMainThread();
    // On the main thread the event loop goes on, for what the commit asks
    // of it and for its end (which clears weAreBusy).
    for (;;) {
        c.abortAfterCurrentOperation();
        if (!workRunningAfterException()) break;
        if (onMain) {
            QEventLoop loop;
            QTimer::singleShot(50, &loop, &QEventLoop::quit);
            loop.exec(QEventLoop::ExcludeUserInputEvents);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    if (onMain) c.waitForCommitThread();
}
