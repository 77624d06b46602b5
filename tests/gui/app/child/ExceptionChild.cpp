// A program for the end-to-end scenarios of unhandled exceptions: the
// application object, the main-thread queue and the exception report as the
// program has them, and a window whose buttons throw: the standard library's
// out_of_range from vector::at inside a slot, or two threads at once.
#include <QApplication>
#include <QMainWindow>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/HVMainThread.h"
#include "base/HVUncaughtExceptionHandler.h"
#include "gui/app/HVApplication.h"
#include "gui/app/HVExceptionHandling.h"
#include "gui/app/QVAppInfo.h"

namespace exceptionchild {

__attribute__((noinline)) int readPastTheEnd(size_t index) {
    std::vector<int> values{1, 2, 3};
    return values.at(index);
}

__attribute__((noinline)) void failInWorker(int worker) {
    throw std::runtime_error("worker " + std::to_string(worker) + " failed");
}

}  // namespace exceptionchild

int main(int argc, char** argv) {
    HVMainThread::markCurrentThreadAsMain();
    QCoreApplication::setOrganizationName("Halvorn");
    QCoreApplication::setApplicationName("QuorvaneExceptionChild");
    HVApplication app(argc, argv);
    HVMainThread::setDispatcher([](HVMainThread::Block block) {
        if (QCoreApplication* a = QCoreApplication::instance())
            QMetaObject::invokeMethod(a, std::move(block), Qt::QueuedConnection);
    });
    HVExceptionHandling::install(QVAppInfo::mainAppInfo());

    QMainWindow window;
    window.setWindowTitle("Exception Child");
    auto* buttons = new QWidget(&window);
    window.setCentralWidget(buttons);
    auto* inSlot = new QPushButton("Throw in a slot", buttons);
    auto* inThreads = new QPushButton("Throw in two threads", buttons);
    auto* layout = new QVBoxLayout(buttons);
    layout->addWidget(inSlot);
    layout->addWidget(inThreads);
    QObject::connect(inSlot, &QPushButton::clicked, &window, [] { exceptionchild::readPastTheEnd(3); });
    QObject::connect(inThreads, &QPushButton::clicked, &window, [] {
        static std::latch start(2);
        for (int worker = 1; worker <= 2; worker++)
            std::thread(hv_thread_body([worker] {
                start.arrive_and_wait();
                exceptionchild::failInWorker(worker);
            })).detach();
    });
    window.resize(320, 120);
    window.move(40, 40);
    window.show();
    return app.exec();
}
