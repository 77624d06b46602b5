// The operations list: the queue changes on whatever thread changed it, and
// the list is rebuilt once on the main thread for any number of changes.
// When the queue cannot be read at that moment (another thread holds the
// operations controller's lock), the list keeps its rows and the rebuild is
// tried again shortly: a queue is never shown, or quit on, as empty because
// it was busy.
#include "base/HVMainThread.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVOperationsModel.h"

void QVMainController::pendingOperationsDidChange() {
    if (reloadScheduled_.exchange(true)) return;
    QPointer<QVMainController> self(this);
    HVMainThread::perform([self] {
        if (self) self->performScheduledReload();
    });
}

void QVMainController::performScheduledReload() {
    if (reloadScheduled_) reloadOperationsAndWarnings();
}

void QVMainController::reloadOperationsAndWarnings() {
    reloadScheduled_ = false;
    std::optional<std::vector<PartOperationRef>> ops = partMapController_->operations();
    if (!ops) {
        listStale_ = true;
        if (!retryReload_.isActive()) retryReload_.start();
        return;
    }
    listStale_ = false;
    retryReload_.stop();
    std::vector<PartOperationInfo> rows;
    for (const PartOperationRef& op : *ops)
        if (op && op->shouldBeVisible()) rows.push_back(op->info());
    pendingOperations_ = std::move(rows);
    if (operationsModel_) operationsModel_->setRows(&pendingOperations_);
    emit pendingOperationsChanged();
    sortOutViewsAfterDiskChange();
}
