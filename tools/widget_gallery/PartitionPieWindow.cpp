#include "PartitionPieWindow.h"

#include <QMouseEvent>
#include <cstdio>

#include "GalleryPartitionPie.h"
#include "gui/app/QVPartitionPieChartView.h"
#include "gui/app/QVPieChartKeyBoxLayoutView.h"
#include "gui/app/QVPieChartKeyView.h"

namespace {

void say(const char* format, auto... args) {
    std::printf(format, args...);
    std::printf("\n");
    std::fflush(stdout);
}

class LoggingPie : public QVPartitionPieChartView {
public:
    using QVPartitionPieChartView::QVPartitionPieChartView;

protected:
    void mousePressEvent(QMouseEvent* e) override {
        QVPartitionPieChartView::mousePressEvent(e);
        say("press %d", isTracking() ? 1 : 0);
    }
    void mouseMoveEvent(QMouseEvent* e) override {
        const bool tracking = isTracking();
        QVPartitionPieChartView::mouseMoveEvent(e);
        if (tracking) say("drag %llu", static_cast<unsigned long long>(currentSelectedSize()));
    }
};

struct SelectionLog : QVPartitionPieChartViewDelegate {
    bool respondsToPieChartViewSelectionDidChange() const override { return true; }
    void pieChartViewSelectionDidChange(const HVNotification& n) override {
        say("selected %d", static_cast<const QVPartitionPieChartView*>(n.object)->selectedPartition());
    }
};

SelectionLog selectionLog;

}  // namespace

PartitionPieWindow::PartitionPieWindow() : source_(std::make_unique<GalleryPartitionPieSource>()) {
    setWindowTitle("Partition Pie Drag");
    setFixedSize(kPieWidth + 200, kPieHeight);
    source_->setLog([](const std::string& line) { say("%s", line.c_str()); });
    pie_ = new LoggingPie(this);
    pie_->setGeometry(0, 0, kPieWidth, kPieHeight);
    pie_->setDataSource(source_.get());
    pie_->setDelegate(&selectionLog);
    auto* pane = new QWidget(this);
    pane->setGeometry(kPieWidth, 0, 200, kPieHeight);
    auto* box = new QVPieChartKeyBoxLayoutView(pane);
    auto* key = new QVPieChartKeyView;
    key->setPieChart(pie_);
    pie_->setKeyView(key);
    box->setKeyView(key);
    pie_->reloadData();
    watch_.setInterval(10);
    connect(&watch_, &QTimer::timeout, this, [this] {
        const bool out = pie_->selectedPartition() >= 0 && !pie_->isSliding() && pie_->selFrac() >= 1;
        if (out && !slid_) say("slid %d", pie_->selectedPartition());
        slid_ = out;
    });
}

PartitionPieWindow::~PartitionPieWindow() { pie_->setDelegate(nullptr); }

void PartitionPieWindow::settle() {
    const auto a = QVPartitionPieChartView::labelAllowance();
    const auto g = pie_->geometry();
    watch_.start();
    say("ready %.17g %.17g %d %d %.17g %.17g %.17g %.17g", a.width, a.height, pie_->width(), pie_->height(),
        g.frame.centre.x(), g.frame.centre.y(), g.frame.radius, g.frame.selectionOffset);
}
