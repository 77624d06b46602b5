// widget_gallery: every widget of the kit in its states.
//   widget_gallery [--screenshot FILE.png] [--pie [--side N]] [--partition-pie]
// With --screenshot all of the gallery (also what the window scrolls out of
// view) is drawn once its states are set, written to FILE.png at the
// screen's device-pixel ratio with the places of a few widgets printed
// ("at NAME X Y W H"), and the program exits. It
// needs a display: run it under xvfb-run (QT_SCALE_FACTOR=2 for ratio 2).
// With --pie only the pie chart is shown (N × N, 400 unless told), and its
// data source's calls, its moves and its paints are printed (see
// PieWindow.h). With --partition-pie only the older partition pie chart and
// its key are shown, with what they do printed (see PartitionPieWindow.h).
#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>
#include <algorithm>
#include <cstdio>

#include "Gallery.h"
#include "PartitionPieWindow.h"
#include "PieWindow.h"
#include "gui/kit/KitLook.h"

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("widget_gallery");
    hvkit::applyFixedLook(app);
    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption shot("screenshot", "Write a picture of the window to FILE and exit.", "FILE");
    parser.addOption(shot);
    const QCommandLineOption pieOnly("pie", "Show only the pie chart, for drags with real input.");
    parser.addOption(pieOnly);
    const QCommandLineOption side("side", "The pie window's side, with --pie.", "N", "400");
    parser.addOption(side);
    const QCommandLineOption partitionPie("partition-pie", "Show only the older partition pie chart and its key.");
    parser.addOption(partitionPie);
    parser.process(app);

    if (parser.isSet(partitionPie)) {
        PartitionPieWindow window;
        window.show();
        window.activateWindow();
        QTimer::singleShot(200, &window, [&] { window.settle(); });
        return app.exec();
    }

    if (parser.isSet(pieOnly)) {
        PieWindow window(std::clamp(parser.value(side).toInt(), 100, 4000));
        window.show();
        window.activateWindow();
        QTimer::singleShot(200, &window, [&] { window.settle(); });
        return app.exec();
    }

    Gallery gallery;
    // Where the keyboard is, for tests that read the window from outside.
    // Printed once the gallery has scrolled the widget into view.
    QObject::connect(&app, &QApplication::focusChanged, [](QWidget*, QWidget* now) {
        if (!now) return;
        QTimer::singleShot(0, now, [now] {
            const QPoint at = now->mapToGlobal(QPoint(0, 0));
            std::printf("focus %s %d %d %d %d\n", now->metaObject()->className(), at.x(), at.y(), now->width(),
                        now->height());
            std::fflush(stdout);
        });
    });
    gallery.show();
    gallery.activateWindow();
    QTimer::singleShot(200, &gallery, [&] {
        gallery.settle();
        if (!parser.isSet(shot)) return;
        QTimer::singleShot(200, &gallery, [&] {
            const QString file = parser.value(shot);
            // Every widget, also those scrolled out of the window.
            const QPixmap picture = gallery.content()->grab();
            if (!picture.save(file, "PNG")) {
                std::fprintf(stderr, "widget_gallery: cannot write %s\n", file.toUtf8().constData());
                QApplication::exit(1);
                return;
            }
            std::printf("%s %dx%d ratio %g%s\n", file.toUtf8().constData(), picture.width(), picture.height(),
                        picture.devicePixelRatio(), gallery.isActiveWindow() ? "" : " (window not active)");
            std::printf("window %dx%d\n%s", gallery.width(), gallery.height(), gallery.geometryReport().toUtf8().constData());
            if (QWidget* f = QApplication::focusWidget()) std::printf("focus: %s\n", f->metaObject()->className());
            QApplication::quit();
        });
    });
    return app.exec();
}
