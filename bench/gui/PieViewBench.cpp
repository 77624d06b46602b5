// Frame time of the pie chart (the Time column, per frame): a full redraw
// into a picture at device-pixel ratio 1 and 2, against the same slices filled with plain QPainter::drawPie
// (the floor the rasteriser sets), and a redraw of the slider bar's area
// alone (what a handle drag repaints most).
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QPainter>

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
    QApplication app(argc, argv);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    return 0;
}
