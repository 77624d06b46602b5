// The unit field as a table cell: every row keeps its own unit, the pill of
// a row opens that row's menu, and an edit writes the model only when the
// text changed.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableView>

#include "KitTestSupport.h"
#include "gui/kit/UnitTextAccessibleModel.h"
#include "gui/kit/UnitTextDelegate.h"

namespace {

class UnitDelegate : public ::testing::Test {
protected:
    void SetUp() override {
        model.setColumnCount(1);
        for (quint64 v : {1500000000ull, 2048ull, 7ull}) {
            auto* item = new QStandardItem;
            item->setData(QVariant::fromValue<quint64>(v), Qt::EditRole);
            model.appendRow(item);
        }
        delegate = new UnitTextDelegate(&view);
        delegate->sourceCell().setUnitInformation(sizeUnitInformation(false));
        delegate->sourceCell().setUnit(3);
        view.setModel(&model);
        view.setItemDelegateForColumn(0, delegate);
        view.setMouseTracking(true);
        view.setColumnWidth(0, 260);
        view.resize(320, 160);
        ASSERT_TRUE(kittest::showAndWait(view));
    }
    void TearDown() override {
        if (QMenu* m = kittest::activeMenu()) m->close();
    }
    QPoint pillCentre(int row) {
        const QModelIndex i = model.index(row, 0);
        return delegate->popupFrame(i, view.visualRect(i), view.font()).center().toPoint();
    }
    kittest::TableView view;
    QStandardItemModel model;
    UnitTextDelegate* delegate;
};

TEST_F(UnitDelegate, EachRowKeepsItsUnit) {
    EXPECT_EQ(delegate->cellForIndex(model.index(0, 0)).valueWithUnit(), "1,430.51 MB");
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pillCentre(1));
    QMenu* menu = kittest::activeMenu();
    ASSERT_TRUE(menu);
    EXPECT_FALSE(view.isEditing());  // the pill does not start an edit
    QAction* kb = nullptr;
    for (QAction* a : menu->actions())
        if (a->data().toInt() == 2) kb = a;
    ASSERT_TRUE(kb);
    QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(kb).center());
    EXPECT_EQ(delegate->unitForRow(1), 2);
    EXPECT_EQ(delegate->unitForRow(2), 3);  // the next row follows the delegate's unit
    EXPECT_EQ(delegate->cellForIndex(model.index(1, 0)).valueWithUnit(), "2.00 KB");
    EXPECT_EQ(model.index(1, 0).data(Qt::EditRole).toULongLong(), 2048u);  // the value stays
    delegate->flushCellCache();
    EXPECT_EQ(delegate->unitForRow(1), 3);
}

TEST_F(UnitDelegate, EditsWriteOnlyChangedText) {
    const QModelIndex i = model.index(0, 0);
    view.setCurrentIndex(i);
    view.edit(i);
    auto* editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->text(), "1430.51 MB");
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();  // the delegate commits and closes queued
    EXPECT_FALSE(view.isEditing());
    EXPECT_EQ(i.data(Qt::EditRole).toULongLong(), 1500000000u);  // unchanged: no drift
    view.edit(i);
    editor = qobject_cast<QLineEdit*>(QApplication::focusWidget());
    ASSERT_TRUE(editor);
    editor->selectAll();
    QTest::keyClicks(editor, "2 GB");
    QTest::keyClick(editor, Qt::Key_Return);
    QApplication::processEvents();
    EXPECT_EQ(i.data(Qt::EditRole).toULongLong(), 2ull << 30);
    EXPECT_EQ(delegate->unitForRow(0), 4);
}

// Through the accessible model a table cell reads as the row shows it,
// with the byte count as its description, and follows its row's unit.
TEST_F(UnitDelegate, AccessibleTextIsTheShownText) {
    QAccessible::setActive(true);
    UnitTextAccessibleModel proxy;
    proxy.setSourceModel(&model);
    proxy.setDelegateForColumn(0, delegate);
    view.setModel(&proxy);
    QAccessibleTableInterface* table = QAccessible::queryAccessibleInterface(&view)->tableInterface();
    ASSERT_TRUE(table);
    auto cell = [&](int row) { return table->cellAt(row, 0); };
    EXPECT_EQ(cell(0)->text(QAccessible::Name), "1,430.51 MB");
    EXPECT_EQ(cell(0)->text(QAccessible::Description), "1500000000 bytes");
    EXPECT_EQ(cell(2)->text(QAccessible::Description), "7 bytes");
    QSignalSpy changed(&proxy, &QAbstractItemModel::dataChanged);
    const QModelIndex second = proxy.index(1, 0);
    const QPoint pill = delegate->popupFrame(second, view.visualRect(second), view.font()).center().toPoint();
    QTest::mouseClick(view.viewport(), Qt::LeftButton, {}, pill);
    QMenu* menu = kittest::activeMenu();
    ASSERT_TRUE(menu);
    for (QAction* a : menu->actions())
        if (a->data().toInt() == 2) a->trigger();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(cell(1)->text(QAccessible::Name), "2.00 KB");
    EXPECT_EQ(proxy.index(1, 0).data(Qt::EditRole).toULongLong(), 2048u);  // the data stays
    QAccessible::setActive(false);
}

}  // namespace
