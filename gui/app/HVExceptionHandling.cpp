/*
 * Connects the base exception handler to the application: install() registers the product, the
 * hooks that show the report and stop or await work, and the handler for exceptions caught by the
 * event loop. The work itself is one shared record, set by setWork and read by the hooks and
 * workRunning.
 */
#include "gui/app/HVExceptionHandling.h"

#include <QApplication>

#include <mutex>

#include "base/HVUncaughtExceptionHandler.h"
#include "gui/app/HVApplication.h"
#include "gui/app/HVExceptionDialogController.h"
#include "gui/app/QVAppInfo.h"

namespace {

std::mutex gWorkLock;
HVExceptionHandling::Work gWork;

// Returns a copy, so that the callbacks run with the lock released. A wait that lasts long does
// not block setWork, and a callback may call setWork itself without a deadlock.
HVExceptionHandling::Work work() {
    std::lock_guard<std::mutex> g(gWorkLock);
    return gWork;
}

}  // namespace

namespace HVExceptionHandling {

HVProductInfo productInfo(const QVAppInfo& info) {
    HVProductInfo p;
    p.name = info.string("CFBundleName");
    p.shortVersion = info.string("CFBundleShortVersionString");
    p.version = info.string("CFBundleVersion");
    p.executable = info.string("CFBundleExecutable");
    // The order counts: the executable falls back on the name, which by then is filled.
    if (p.name.empty()) p.name = "Quorvane";
    if (p.executable.empty()) p.executable = p.name;
    return p;
}

void install(const QVAppInfo& info) {
    hv_install_uncaught_exception_handler(productInfo(info));
    HVExceptionHandlerHooks hooks;
    hooks.present = [](const HVExceptionInfo& exception) {
        // Without the application object there is no window to show: the
        // log holds the report.
        if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
        HVExceptionDialogController controller;
        controller.runWithException(exception);
    };
    hooks.stopWork = [] {
        const Work w = work();
        return w.stop ? w.stop() : std::vector<std::pair<std::string, std::string>>{};
    };
    hooks.waitForWork = [] {
        const Work w = work();
        if (w.wait) w.wait();
    };
    hv_set_exception_handler_hooks(std::move(hooks));
    HVApplication::setExceptionHandler([](std::exception_ptr e) { HVUncaughtExceptionHandler(e); });
}

void setWork(Work w) {
    std::lock_guard<std::mutex> g(gWorkLock);
    gWork = std::move(w);
}

bool workRunning() {
    const Work w = work();
    return w.running && w.running();
}

}  // namespace HVExceptionHandling
