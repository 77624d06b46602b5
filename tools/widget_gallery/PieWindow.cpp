#include "PieWindow.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <cstdio>

#include "GalleryPie.h"

namespace {

double now() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.nsecsElapsed() / 1e6;
}

class LoggingPie : public HVFancyPieView {
public:
    using HVFancyPieView::HVFancyPieView;

protected:
    void mouseMoveEvent(QMouseEvent* e) override {
        std::printf("move %.3f\n", now());
        std::fflush(stdout);
        HVFancyPieView::mouseMoveEvent(e);
    }
    void paintEvent(QPaintEvent* e) override {
        const double start = now();
        HVFancyPieView::paintEvent(e);
        std::printf("paint %.3f %.3f\n", start, now());
        std::fflush(stdout);
    }
};

}  // namespace

PieWindow::PieWindow(int side) : source_(std::make_unique<GalleryPieSource>()) {
    setWindowTitle("Pie Drag");
    setFixedSize(side, side);
    pie_ = new LoggingPie(this);
    pie_->setGeometry(0, 0, side, side);
    pie_->setDataSource(source_.get());
}

PieWindow::~PieWindow() = default;

void PieWindow::settle() {
    pie_->setSelectedSlice(1);
    pie_->finishAnimationsNow();
    pie_->setFocus();
    std::printf("ready\n");
    std::fflush(stdout);
}
