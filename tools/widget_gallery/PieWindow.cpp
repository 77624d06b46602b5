#include "PieWindow.h"

#include <cstdio>

#include "GalleryPie.h"

PieWindow::PieWindow() : source_(std::make_unique<GalleryPieSource>()) {
    setWindowTitle("Pie Drag");
    setFixedSize(400, 400);
    pie_ = new HVFancyPieView(this);
    pie_->setGeometry(0, 0, 400, 400);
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
