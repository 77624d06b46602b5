// Shows the What's New window with the release notes of a file on the
// offscreen platform, lays it out and paints it once (into a PNG file when a
// second argument names one), says "shown" and ends. The notes test runs it
// under strace to see which files the window opens.
#include <QApplication>
#include <QFile>
#include <QPixmap>
#include <cstdio>

#include "update/HVUpdaterWidgetsUI.h"

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) return 2;
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QFile file(QString::fromLocal8Bit(argv[1]));
    if (!file.open(QIODevice::ReadOnly)) return 2;
    HVUpdaterWidgetsUI ui;
    ui.showWhatsNew("Release notes", file.readAll().toStdString(), "", "");
    QApplication::processEvents();
    QPixmap picture = ui.whatsNewWindow()->grab();  // lays the notes out and paints them
    if (argc == 3 && !picture.save(QString::fromLocal8Bit(argv[2]))) return 2;
    QApplication::processEvents();
    std::puts("shown");
    return 0;
}
