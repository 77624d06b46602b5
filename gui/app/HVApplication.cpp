/*
 * Keeps main-thread work from running in the middle of an event and catches what event handlers
 * throw. notify() passes main-thread events through sendEvent(), which marks the outermost
 * dispatch with processingEvent_. While the mark is set performOnMainThread() queues work, and
 * runDeferred() empties the queue afterwards. Work from other threads is brought to the main
 * thread and takes the same path.
 */
#include "gui/app/HVApplication.h"

#include <QPointer>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <mutex>

#include "base/HVException.h"
#include "base/HVMainThread.h"

namespace {

std::mutex gHandlerLock;
HVApplication::ExceptionHandler gHandler;

void logException(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const HVException& x) {
        std::fprintf(stderr, "Quorvane: unhandled exception %s: %s\n", x.name().c_str(), x.what());
    } catch (const std::exception& x) {
        std::fprintf(stderr, "Quorvane: unhandled exception: %s\n", x.what());
    } catch (...) {
        std::fprintf(stderr, "Quorvane: unhandled exception of an unknown kind\n");
    }
}

}  // namespace

HVApplication::HVApplication(int& argc, char** argv) : QApplication(argc, argv) {}

HVApplication::~HVApplication() = default;

HVApplication* HVApplication::sharedApplication() { return qobject_cast<HVApplication*>(QCoreApplication::instance()); }

void HVApplication::setExceptionHandler(ExceptionHandler handler) {
    std::lock_guard<std::mutex> g(gHandlerLock);
    gHandler = std::move(handler);
}

void HVApplication::reportException(std::exception_ptr e) {
    ExceptionHandler h;
    {
        std::lock_guard<std::mutex> g(gHandlerLock);
        // Copied under the lock but called outside it, so the handler may itself call
        // setExceptionHandler() without a deadlock.
        h = gHandler;
    }
    if (h)
        h(e);
    else
        logException(e);
}

bool HVApplication::notify(QObject* receiver, QEvent* event) {
    try {
        // Objects of other threads get their events there: no deferral.
        if (QThread::currentThread() != thread()) return QApplication::notify(receiver, event);
        return sendEvent([&] { return QApplication::notify(receiver, event); });
    } catch (...) {
        reportException(std::current_exception());
        return false;
    }
}

bool HVApplication::sendEvent(const std::function<bool()>& dispatch) {
    // While a handler runs a nested event loop, as a modal dialog does, its event remains the
    // outermost one, so deferred work waits until that handler returns.
    if (processingEvent_) return dispatch();
    processingEvent_ = true;
    std::exception_ptr caught;
    bool handled = false;
    try {
        handled = dispatch();
    } catch (...) {
        caught = std::current_exception();
    }
    // Must be cleared before runDeferred(), or performOnMainThread() would queue the work again
    // instead of running it.
    processingEvent_ = false;
    runDeferred();
    if (caught) std::rethrow_exception(caught);
    return handled;
}

void HVApplication::runDeferred() {
    if (performQueue_.empty()) return;
    std::deque<Perform> queue;
    // The swap fixes the batch: work deferred while it runs goes into the emptied queue. An item
    // that throws is reported and the rest still run.
    queue.swap(performQueue_);
    for (auto& p : queue) {
        try {
            performOnMainThread(std::move(p));
        } catch (...) {
            reportException(std::current_exception());
        }
    }
}

void HVApplication::performOnMainThread(Perform perform) {
    if (processingEvent_) {
        performQueue_.push_back(std::move(perform));
        return;
    }
    if (perform) perform();
}

void HVApplication::safelyPerformOnMainThread(Perform perform) {
    QPointer<HVApplication> self(this);
    HVMainThread::perform(
        [self, p = std::move(perform)]() mutable {
            if (self) self->performOnMainThread(std::move(p));
        },
        HVMainThread::isMainThread());
}

void HVApplication::safelyPerformAfterDelay(Perform perform, double seconds) {
    // Rounds to the nearest millisecond: 0.0126 s gives 12.6 + 0.5, cut to 13. Negative delays
    // count as zero.
    const int ms = seconds <= 0 ? 0 : static_cast<int>(seconds * 1000.0 + 0.5);
    QPointer<HVApplication> self(this);
    auto run = [self, p = std::move(perform)]() mutable {
        if (self) self->performOnMainThread(std::move(p));
    };
    // Called from another thread, the timer is started by way of the main thread, so the delay
    // counts from when that thread gets to it.
    if (HVMainThread::isMainThread())
        QTimer::singleShot(ms, this, std::move(run));
    else
        HVMainThread::perform([self, ms, run = std::move(run)]() mutable {
            if (self) QTimer::singleShot(ms, self.data(), std::move(run));
        });
}
