// One application object for the whole binary, an HVApplication on the
// offscreen platform unless the environment names another, with the
// main-thread queue on its event loop as in the program, and the kit's fixed
// look.
#include <gtest/gtest.h>

#include "base/HVMainThread.h"
#include "gui/app/HVApplication.h"
#include "gui/kit/KitLook.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the cases (CTest's discovery at build time) needs no display.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    HVMainThread::markCurrentThreadAsMain();
    QCoreApplication::setOrganizationName("Halvorn");
    QCoreApplication::setApplicationName("QuorvaneTests");
    HVApplication app(argc, argv);
    HVMainThread::setDispatcher([](HVMainThread::Block block) {
        if (QCoreApplication* a = QCoreApplication::instance())
            QMetaObject::invokeMethod(a, std::move(block), Qt::QueuedConnection);
    });
    hvkit::applyFixedLook(app);
    const int status = RUN_ALL_TESTS();
    HVMainThread::setDispatcher({});
    return status;
}
