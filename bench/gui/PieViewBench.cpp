// Frame time of the pie chart (the Time column, per frame): a full redraw
// into a picture at device-pixel ratio 1 and 2, against the same slices filled with plain QPainter::drawPie
// (the floor the rasteriser sets), and a redraw of the slider bar's area
// alone.
//
// PieDrag is what a user sees: the wall time from a mouse move of a handle
// drag to the end of the paint it causes, on a shown widget (Qt's own
// backing store, the offscreen platform unless told), with every move
// painted (the paints counter is paints per move). Its ratio is the
// screen's: --ratio=2 sets QT_SCALE_FACTOR. Wall time, not CPU time: Qt
// spreads large fills over its own threads. bench/gui/pie_drag.sh runs it at
// both ratios, with Qt's threads and pinned to one core.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>

#include "gui/kit/HVFancyPieView.h"

namespace {

class Source : public HVFancyPieViewDataSource {
public:
    Source(int n, bool labels) : n_(n), labels_(labels) {}
    int pieViewNumberOfSlices(HVFancyPieView*) override { return n_; }
    float pieViewSizeOfSlice(HVFancyPieView*, int) override { return 0.9f / static_cast<float>(n_); }
    QColor pieViewColorOfSlice(HVFancyPieView*, int i) override { return QColor::fromHsvF(i / float(n_), 0.7f, 0.8f); }
    std::optional<AttributedText> pieViewLabelForSlice(HVFancyPieView*, int i) override {
        if (!labels_) return std::nullopt;
        QTextCharFormat big;
        QFont f("DejaVu Sans");
        f.setPointSize(36);
        f.setBold(true);
        big.setFont(f);
        big.setForeground(Qt::white);
        AttributedText t(QString("Volume %1").arg(i), big);
        t.append("\n12.5 GB");
        return t;
    }
    std::optional<bool> pieViewCanResizeSlice(HVFancyPieView*, int) override { return true; }
    // Room to grow into the next slice only: a short slider bar, as in a
    // disk without free space.
    std::optional<float> pieViewMaximumSizeForSlice(HVFancyPieView* v, int i) override {
        return pieViewSizeOfSlice(v, i) + 0.02f;
    }

private:
    int n_;
    bool labels_;
};

struct Fixture {
    Fixture(int side, int slices, qreal dpr, bool labels) : source(slices, labels) {
        view.resize(side, side);
        view.setDataSource(&source);
        view.setSelectedSlice(0);
        view.finishAnimationsNow();
        picture = QImage(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
        picture.setDevicePixelRatio(dpr);
    }
    Source source;
    HVFancyPieView view;
    QImage picture;
};

void FullRedraw(benchmark::State& state) {
    const qreal dpr = static_cast<qreal>(state.range(2));
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), dpr, state.range(3) != 0);
    {
        QPainter p(&f.picture);  // the cached background and shadow are made once
        f.view.render(p, f.view.rect());
    }
    for (auto _ : state) {
        QPainter p(&f.picture);
        f.view.render(p, f.view.rect());
    }
}

void SliderBarRedraw(benchmark::State& state) {
    const qreal dpr = static_cast<qreal>(state.range(2));
    Fixture f(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), dpr, state.range(3) != 0);
    const QRect dirty = f.view.boundsForSliderBar().toAlignedRect();
    for (auto _ : state) {
        QPainter p(&f.picture);
        f.view.render(p, dirty);
    }
}

void PlainDrawPie(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0)), n = static_cast<int>(state.range(1));
    const qreal dpr = static_cast<qreal>(state.range(2));
    QImage picture(QSize(side, side) * dpr, QImage::Format_ARGB32_Premultiplied);
    picture.setDevicePixelRatio(dpr);
    for (auto _ : state) {
        QPainter p(&picture);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(QRect(0, 0, side, side), Qt::white);
        const QRectF box(side * 0.1, side * 0.1, side * 0.8, side * 0.8);
        for (int i = 0; i < n; i++) {
            p.setBrush(QColor::fromHsvF(i / float(n), 0.7f, 0.8f));
            p.drawPie(box, i * 5760 * 9 / (10 * n), 5760 * 9 / (10 * n));
        }
    }
}

// A disk as the application shows it: four partitions and free space, the
// labels large, and the live labels of a drag ("152.0 GB" as the handle goes).
class DiskSource : public HVFancyPieViewDataSource {
public:
    int pieViewNumberOfSlices(HVFancyPieView*) override { return 4; }
    float pieViewSizeOfSlice(HVFancyPieView*, int i) override { return sizes_[i]; }
    QColor pieViewColorOfSlice(HVFancyPieView*, int i) override {
        static const QColor colors[] = {{70, 120, 220}, {80, 170, 90}, {220, 150, 50}, {170, 90, 180}};
        return colors[i];
    }
    std::optional<AttributedText> pieViewLabelForSlice(HVFancyPieView*, int i) override {
        return label(names_[i], sizes_[i]);
    }
    std::optional<bool> pieViewCanResizeSlice(HVFancyPieView*, int) override { return true; }
    std::optional<float> pieViewMinimumSizeForSlice(HVFancyPieView*, int) override { return 0.02f; }
    std::optional<float> pieViewMaximumSizeForSlice(HVFancyPieView*, int i) override { return sizes_[i] + free(); }
    std::optional<AttributedText> pieViewLiveResizeLabelForSliceWithThumbPosition(HVFancyPieView*, int i,
                                                                                float thumb) override {
        return label(names_[i], thumb);
    }
    std::optional<AttributedText> pieViewLabelForEmptySliceWhilstResizingSliceWithThumbPosition(HVFancyPieView*,
                                                                                               int i,
                                                                                               float thumb) override {
        return label("Free", free() + sizes_[i] - thumb);
    }

private:
    float free() const { return 1 - (sizes_[0] + sizes_[1] + sizes_[2] + sizes_[3]); }
    static AttributedText label(const QString& name, float size) {
        QTextCharFormat title, detail;
        QFont big("DejaVu Sans");
        big.setPointSizeF(36);
        big.setBold(true);
        title.setFont(big);
        title.setForeground(Qt::white);
        QFont small("DejaVu Sans");
        small.setPointSizeF(20);
        detail.setFont(small);
        detail.setForeground(Qt::white);
        AttributedText t(name, title);
        t.append(QString("\n%1 GB").arg(size * 500, 0, 'f', 1), detail);
        return t;
    }
    float sizes_[4] = {0.34f, 0.22f, 0.16f, 0.04f};
    const char* names_[4] = {"Macintosh HD", "Windows", "Data", "Swap"};
};

struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* e) override {
        if (e->type() == QEvent::Paint) paints++;
        return false;
    }
};

void PieDrag(benchmark::State& state) {
    const int side = static_cast<int>(state.range(0));
    DiskSource source;
    HVFancyPieView view;
    view.setWindowTitle("Pie Drag");
    view.resize(side, side);
    view.setDataSource(&source);
    view.setShouldDrawFocusRing(true);  // the keyboard is the pie's, as in the application
    view.show();
    view.activateWindow();
    view.setFocus();
    PaintCounter counter;
    view.installEventFilter(&counter);
    for (int i = 0; i < 200 && counter.paints == 0; i++) QApplication::processEvents(QEventLoop::AllEvents, 10);
    view.setSelectedSlice(1);
    view.finishAnimationsNow();
    QApplication::processEvents();
    auto send = [&](QEvent::Type type, QPointF p, Qt::MouseButtons buttons) {
        QMouseEvent e(type, p, view.mapToGlobal(p), Qt::LeftButton, buttons, Qt::NoModifier);
        QApplication::sendEvent(&view, &e);
    };
    // Until the paint a change asked for has been made, within a generous bound.
    auto paintNow = [&](int before) {
        for (int i = 0; i < 1000 && counter.paints == before; i++) QApplication::processEvents();
    };
    const QPointF c = view.centre();
    const QPointF press = view.sliderHandleBoundingPath().boundingRect().center();
    const qreal r = QLineF(c, press).length();
    const qreal from = piegeom::mouseAngle(c, press);
    send(QEvent::MouseButtonPress, press, Qt::LeftButton);
    paintNow(counter.paints);
    const int first = counter.paints;
    int64_t moves = 0;
    for (auto _ : state) {
        // Forty moves of 1.5 degrees out and back, as a hand drags.
        const int k = static_cast<int>(moves++ % 80);
        const qreal a = (from + 1.5 * (k < 40 ? k + 1 : 79 - k)) * M_PI / 180;
        const QPointF at(c.x() + r * std::cos(a), c.y() - r * std::sin(a));
        const int before = counter.paints;
        const auto t0 = std::chrono::steady_clock::now();
        send(QEvent::MouseMove, at, Qt::LeftButton);
        paintNow(before);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    state.counters["paints"] = static_cast<double>(counter.paints - first) / static_cast<double>(std::max<int64_t>(1, moves));
    send(QEvent::MouseButtonRelease, view.sliderHandleBoundingPath().boundingRect().center(), Qt::NoButton);
}

// side, slices, device-pixel ratio, labels
#define PIE_ARGS                                                                                             \
    ->ArgNames({"side", "slices", "dpr", "labels"})                                                         \
        ->Args({400, 16, 1, 1})                                                                              \
        ->Args({400, 16, 2, 1})                                                                              \
        ->Args({1000, 16, 1, 1})                                                                             \
        ->Args({1000, 16, 2, 1})                                                                             \
        ->Args({1000, 16, 1, 0})                                                                             \
        ->Args({1000, 64, 1, 1})                                                                             \
        ->Unit(benchmark::kMillisecond)
BENCHMARK(FullRedraw) PIE_ARGS;
BENCHMARK(SliderBarRedraw) PIE_ARGS;
BENCHMARK(PlainDrawPie) PIE_ARGS;

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    std::string ratio = "1";
    for (int i = 1; i < argc; i++) {
        if (std::strncmp(argv[i], "--ratio=", 8) != 0) continue;
        ratio = argv[i] + 8;
        std::memmove(argv + i, argv + i + 1, static_cast<size_t>(argc - i) * sizeof *argv);
        argc--;
        break;
    }
    qputenv("QT_SCALE_FACTOR", QByteArray::fromStdString(ratio));
    QApplication app(argc, argv);
    benchmark::RegisterBenchmark(("PieDrag/ratio:" + ratio).c_str(), PieDrag)
        ->ArgName("side")
        ->Arg(400)
        ->Arg(1000)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    return 0;
}
