// The program's entry: a pending self-update first, then the application
// object with the main-thread queue on its event loop, the user defaults,
// and the main window's controller.
#include <QIcon>
#include <QSettings>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "base/HVMainThread.h"
#include "gui/app/HVApplication.h"
#include "gui/app/HVExceptionHandling.h"
#include "gui/app/QVAppInfo.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVStartupDiscMode.h"
#include "gui/app/QVUserDefaults.h"
#include "gui/kit/KitLook.h"
#include "shared/support/SupportContext.h"
#include "update/HVUpdater.h"

namespace {

void usage() {
    std::printf("usage: Quorvane [--version] [--startup-disc-mode | --no-startup-disc-mode]\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Started by the updater with "-updateTo PATH": installs this copy and
    // does not return.
    HVUpdater::checkForSelfUpdate(argc, argv);

    const QVAppInfo info = QVAppInfo::mainAppInfo();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("%s\n", info.versionString().c_str());
            return 0;
        }
        if (std::strcmp(argv[i], "--help") == 0) {
            usage();
            return 0;
        }
    }
    // The engines find their resources in the bundle.
    if (info.isValid()) {
        setenv("QV_RESOURCE_DIR", info.resourcesPath().c_str(), 0);
        const std::string codepages = info.resourcesPath() + "/codepages";
        if (std::filesystem::is_directory(codepages)) hv_set_fat_codepage_directory(codepages);
    }

    HVMainThread::markCurrentThreadAsMain();
    QCoreApplication::setOrganizationName("Halvorn");
    QCoreApplication::setOrganizationDomain("halvorn.com");
    QCoreApplication::setApplicationName("Quorvane");
    QCoreApplication::setApplicationVersion(QString::fromStdString(info.string("CFBundleShortVersionString")));
    QGuiApplication::setDesktopFileName("quorvane");
    HVApplication app(argc, argv);
    // Exceptions nobody catches end in their report, and exit status 1.
    HVExceptionHandling::install(info);
    // Every block for the main thread arrives through the event loop; blocks
    // queued before it existed run first.
    HVMainThread::setDispatcher([](HVMainThread::Block block) {
        if (QCoreApplication* a = QCoreApplication::instance())
            QMetaObject::invokeMethod(a, std::move(block), Qt::QueuedConnection);
    });
    QTimer::singleShot(0, &app, [] { HVMainThread::drain(); });
    hvkit::installLocaleSeparators();

    QSettings settings;
    QVUserDefaults defaults(&settings);
    QVUserDefaults::setStandardUserDefaults(&defaults);

    const bool startupDisc = QVStartupDiscMode::decide(QVStartupDiscMode::factsOfThisProcess(argc, argv));
    QVMainController::initialize(info, startupDisc);
    app.setWindowIcon(QIcon(":/icons/Quorvane.svg"));

    int status = 0;
    {
        QVMainControllerOptions options;
        options.defaults = &defaults;
        options.appInfo = info;
        options.startupDiscMode = startupDisc;
        QVMainController controller(std::move(options));
        QObject::connect(&app, &QCoreApplication::aboutToQuit, &controller,
                         [&controller] { controller.applicationWillTerminate(); });
        if (controller.setUp())
            QTimer::singleShot(0, &controller, [&controller] { controller.applicationDidFinishLaunching(); });
        status = app.exec();
    }
    settings.sync();
    // Nothing may reach the event loop once it is gone.
    HVMainThread::setDispatcher({});
    QVUserDefaults::setStandardUserDefaults(nullptr);
    return status;
}
