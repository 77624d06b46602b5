// Tables: delete keys and the end of an edit, row geometry against the plain
// sums, rows as tall as their tallest cell, and the gradient selection.
#include <gtest/gtest.h>

#include <QStandardItemModel>
#include <QVBoxLayout>
#include <random>

#include "KitTestSupport.h"
#include "gui/kit/HVGradientTableView.h"
#include "gui/kit/HVTableView.h"

namespace {

struct Remover : HVTableViewDataSource {
    int calls = 0;
    bool answers = true;
    bool removeRowsFromTableView(HVTableView*) override {
        if (!answers) return false;
        calls++;
        return true;
    }
};

class TableKeys : public ::testing::Test {
protected:
    void SetUp() override {
        model.setRowCount(3);
        model.setColumnCount(2);
        for (int r = 0; r < 3; r++)
            for (int c = 0; c < 2; c++) model.setData(model.index(r, c), QString("cell %1 %2").arg(r).arg(c));
        view.setModel(&model);
        view.setDataSource(&remover);
        view.setEditTriggers(QAbstractItemView::AnyKeyPressed | QAbstractItemView::DoubleClicked);
        view.resize(300, 200);
        ASSERT_TRUE(kittest::showAndWait(view));
        view.setFocus();
        view.setCurrentIndex(model.index(1, 0));
    }
    HVTableView view;
    QStandardItemModel model;
    Remover remover;
};

TEST_F(TableKeys, DeleteKeysAskTheDataSource) {
    struct Row {
        Qt::Key key;
        bool answers;
        int calls;
        bool edits;
    };
    const Row rows[] = {
        {Qt::Key_Backspace, true, 1, false},
        {Qt::Key_Delete, true, 1, false},   // forward delete too
        {Qt::Key_Backspace, false, 0, false},  // not answered: swallowed, no edit
        {Qt::Key_A, true, 0, true},            // other keys: as a plain table
    };
    for (const Row& r : rows) {
        remover.calls = 0;
        remover.answers = r.answers;
        QTest::keyClick(&view, r.key);
        EXPECT_EQ(remover.calls, r.calls) << r.key;
        EXPECT_EQ(view.isEditing(), r.edits) << r.key;
        if (view.isEditing()) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
            QApplication::processEvents();
        }
    }
}

TEST_F(TableKeys, ReturnAndTabEndTheEditInPlace) {
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Tab}) {
        view.setCurrentIndex(model.index(1, 0));
        view.edit(model.index(1, 0));
        auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
        ASSERT_TRUE(editor);
        editor->setText("changed");
        QTest::keyClick(editor, key);
        QApplication::processEvents();
        EXPECT_FALSE(view.isEditing()) << key;  // no other cell is being edited
        EXPECT_TRUE(view.hasFocus()) << key;
        EXPECT_EQ(view.currentIndex(), model.index(1, 0)) << key;
        EXPECT_EQ(model.data(model.index(1, 0)).toString(), "changed");
    }
}

TEST(TableKeysInAWindow, TabLeavesTheTable) {
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* before = new QLineEdit(&window);
    auto* view = new HVTableView(&window);
    auto* after = new QLineEdit(&window);
    for (QWidget* w : {static_cast<QWidget*>(before), static_cast<QWidget*>(view), static_cast<QWidget*>(after)})
        layout->addWidget(w);
    QStandardItemModel model(2, 2);
    view->setModel(&model);
    ASSERT_TRUE(kittest::showAndWait(window));
    before->setFocus();
    QTest::keyClick(before, Qt::Key_Tab);
    ASSERT_TRUE(view->hasFocus());  // the table can be reached with Tab
    QTest::keyClick(view, Qt::Key_Tab);
    EXPECT_TRUE(after->hasFocus());  // and left with it, not walked cell by cell
}

TEST(RowGeometry, AgreesWithThePlainSums) {
    std::mt19937 rng(46);
    for (int round = 0; round < 20; round++) {
        const int n = 1 + static_cast<int>(rng() % 300);
        std::vector<double> h(n);
        for (double& v : h) v = (rng() % 7 == 0) ? 0 : 1 + rng() % 60;  // some rows without height
        const double spacing = round % 2 ? 2 : 0;
        RowGeometry g(n, [&](int r) { return h[r]; }, spacing);
        std::vector<double> base(n + 1, 0);
        for (int r = 0; r < n; r++) base[r + 1] = base[r] + h[r] + spacing;
        for (int r = 0; r < n; r++) {
            ASSERT_EQ(g.baseOfRow(r), base[r]) << r;
            ASSERT_EQ(g.heightOfRow(r), h[r]);
        }
        for (int i = 0; i < 200; i++) {
            const double y = (rng() % static_cast<unsigned>(base[n] + 20)) - 5.0;
            int plain = -1;
            if (y < 0) plain = 0;
            for (int r = 0; r < n && plain < 0; r++)
                if (base[r + 1] > y) plain = r;
            ASSERT_EQ(g.rowAt(y), plain) << "y=" << y;
        }
        EXPECT_EQ(g.rowsIn(base[n] + 1, base[n] + 50), std::make_pair(0, 0));  // below the last row
    }
}

TEST(RowGeometry, RowsWithoutHeightAreMeasuredAgain) {
    int measured = 0;
    RowGeometry g(3, [&](int r) {
        measured++;
        return r == 1 ? 0.0 : 10.0;
    });
    g.heightOfRow(0);
    g.heightOfRow(0);
    EXPECT_EQ(measured, 1);  // kept
    g.heightOfRow(1);
    g.heightOfRow(1);
    EXPECT_EQ(measured, 3);  // height 0: measured each time
    EXPECT_EQ(g.rowsIn(5, 9), std::make_pair(0, 1));
    EXPECT_EQ(g.rowsIn(5, 15), std::make_pair(0, 3));  // row 1 has no height; row 2 starts at 10
    EXPECT_EQ(g.rowsIn(0, 21), std::make_pair(0, 3));
    EXPECT_EQ(g.rowAt(-3), 0);
    EXPECT_EQ(g.rowAt(25), -1);
    RowGeometry empty(0, {});
    EXPECT_EQ(empty.rowAt(0), -1);
}

TEST(DynamicRows, TallCellsPushLaterRowsDown) {
    QStandardItemModel model(3, 1);
    for (int r = 0; r < 3; r++) model.setData(model.index(r, 0), "short");
    HVDynamicRowTableView view;
    view.setModel(&model);
    view.setColumnWidth(0, 120);
    view.resize(200, 300);
    ASSERT_TRUE(kittest::showAndWait(view));
    const int plain = view.rowHeight(1);
    const int row2 = view.rowViewportPosition(2);
    model.setData(model.index(1, 0), "a long text that wraps onto three or more lines in this column");
    QApplication::processEvents();
    const int tall = view.rowHeight(1);
    EXPECT_GE(tall, 2 * plain);
    EXPECT_EQ(view.rowViewportPosition(2), row2 + tall - plain);
    EXPECT_EQ(view.heightOfRow(1), tall);
    // A narrower column makes the row taller still.
    view.setColumnWidth(0, 70);
    QApplication::processEvents();
    EXPECT_GT(view.rowHeight(1), tall);
    EXPECT_EQ(view.baseOfRow(2), view.heightOfRow(0) + view.heightOfRow(1));
}

class GradientTable : public ::testing::Test {
protected:
    void SetUp() override {
        model.setRowCount(6);
        model.setColumnCount(2);
        for (int r = 0; r < 6; r++)
            for (int c = 0; c < 2; c++) model.setData(model.index(r, c), QString("row %1").arg(r));
        model.setData(model.index(1, 1), QBrush(Qt::red), Qt::ForegroundRole);
        view = new HVGradientTableView(&window);
        view->setModel(&model);
        view->setCanClickToFocus(true);
        view->setColumnWidth(0, 120);
        view->setColumnWidth(1, 120);
        other = new QLineEdit(&window);
        auto* l = new QVBoxLayout(&window);
        l->addWidget(view);
        l->addWidget(other);
        window.resize(300, 300);
        ASSERT_TRUE(kittest::showAndWait(window));
        auto* sel = view->selectionModel();
        for (int r : {1, 2, 4}) sel->select(model.index(r, 0), QItemSelectionModel::Select | QItemSelectionModel::Rows);
        view->setFocus();
    }
    QColor at(const QImage& img, int row, qreal fraction, int column = 0) {
        const QRect cell = view->visualRect(model.index(row, column));
        return kittest::pixelAt(img, QPointF(cell.x() + 4, cell.y() + fraction * cell.height()));
    }
    static int distance(const QColor& a, const QColor& b) {
        return std::abs(a.red() - b.red()) + std::abs(a.green() - b.green()) + std::abs(a.blue() - b.blue());
    }
    QWidget window;
    QStandardItemModel model;
    HVGradientTableView* view;
    QLineEdit* other;
};

TEST_F(GradientTable, RunsLinesAndText) {
    EXPECT_EQ(view->selectedRunOf(2), std::make_pair(1, 2));
    EXPECT_EQ(view->selectedRunOf(4), std::make_pair(4, 4));
    EXPECT_EQ(view->selectedRunOf(3), std::make_pair(-1, -1));
    ASSERT_TRUE(view->isFocused());
    const auto& c = view->colours();
    QImage img = view->viewport()->grab().toImage();
    // One gradient over rows 1 and 2: the top of row 1 near the top colour,
    // the bottom of row 2 near the bottom colour, no seam between.
    EXPECT_LT(distance(at(img, 1, 0.05), c.activeTop), 30);
    EXPECT_LT(distance(at(img, 2, 0.85), c.activeBottom), 30);
    EXPECT_LT(distance(at(img, 1, 0.95), at(img, 2, 0.05)), 12);
    // A line along the bottom of each run, not between rows 1 and 2.
    const QRect r2 = view->visualRect(model.index(2, 0)), r4 = view->visualRect(model.index(4, 0));
    EXPECT_LT(distance(kittest::pixelAt(img, QPointF(r2.x() + 4, r2.bottom() + 0.5)), c.line), 10);
    EXPECT_LT(distance(kittest::pixelAt(img, QPointF(r4.x() + 4, r4.bottom() + 0.5)), c.line), 10);
    const QRect r1 = view->visualRect(model.index(1, 0));
    EXPECT_GT(distance(kittest::pixelAt(img, QPointF(r1.x() + 4, r1.bottom() + 0.5)), c.line), 10);
    EXPECT_LT(distance(at(img, 3, 0.5), c.background), 10);  // tinted background between runs

    // Text: black turns white, red stays red (probe the darkest/reddest pixel of the text).
    auto inkOf = [&](int row, int column, auto score) {
        const QRect cell = view->visualRect(model.index(row, column));
        QColor best;
        int bestScore = -1;
        const qreal s = img.devicePixelRatio();
        for (int x = int((cell.x() + 4) * s); x < int((cell.x() + 40) * s); x++)
            for (int y = int(cell.y() * s); y < int((cell.y() + cell.height()) * s); y++) {
                const QColor p = img.pixelColor(x, y);
                if (score(p) > bestScore) bestScore = score(p), best = p;
            }
        return best;
    };
    const QColor white = inkOf(1, 0, [](QColor p) { return p.red() + p.green() + p.blue(); });
    EXPECT_GT(white.red(), 240);
    EXPECT_GT(white.blue(), 240);
    const QColor red = inkOf(1, 1, [](QColor p) { return p.red() - p.green(); });
    EXPECT_GT(red.red() - red.green(), 150);

    // Without the keyboard: the grey gradient and line.
    other->setFocus();
    QApplication::processEvents();
    EXPECT_FALSE(view->isFocused());
    img = view->viewport()->grab().toImage();
    EXPECT_LT(distance(at(img, 1, 0.05), c.inactiveTop), 30);
    EXPECT_LT(distance(kittest::pixelAt(img, QPointF(r4.x() + 4, r4.bottom() + 0.5)), c.inactiveLine), 10);
}

TEST_F(GradientTable, ColoursAndFocusPolicy) {
    const auto c = GradientTableColours::fromAccent(QColor::fromHsvF(0.58f, 0.8f, 0.8f));
    EXPECT_NEAR(c.activeTop.hsvSaturationF(), 0.72, 0.01);
    EXPECT_NEAR(c.activeTop.valueF(), 0.84, 0.01);
    EXPECT_NEAR(c.activeBottom.valueF(), 0.76, 0.01);
    EXPECT_NEAR(c.background.valueF(), 0.95, 0.01);
    EXPECT_EQ(c.greyBackground.red(), c.greyBackground.blue());
    // A grey accent: no hue, still valid colours.
    EXPECT_TRUE(GradientTableColours::fromAccent(QColor(128, 128, 128)).activeTop.isValid());
    view->setCanClickToFocus(false);
    EXPECT_EQ(view->focusPolicy(), Qt::TabFocus);
    view->setCanClickToFocus(true);
    EXPECT_EQ(view->focusPolicy(), Qt::StrongFocus);
}

}  // namespace
