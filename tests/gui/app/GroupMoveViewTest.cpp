// The running group move's safety switch: it asks first, then turns the
// move's crash-safe record off once; the button cannot be pressed again.
#include <gtest/gtest.h>

#include <QMainWindow>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "AppTestSupport.h"
#include "gui/app/GroupPartMoveOperationGUI.h"
#include "shared/mover/GroupPartMoveOperation.h"

TEST(GroupPartMoveOperationGUI, AsksThenTurnsSafetyOffOnce) {
    auto disk = std::make_shared<FixedMapDevice>("/dev/fakedisk0", 64 << 20, 512);
    auto op = GroupPartMoveOperation::groupMoveOperationForDevice(disk, {});
    auto gui = GroupPartMoveOperationGUI::gui(op);
    QMainWindow window;
    window.setCentralWidget(gui->view());
    window.resize(400, 120);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QPushButton* button = gui->disableSafetyButton();
    ASSERT_TRUE(button->isEnabled());

    auto alert = [&] { return qobject_cast<QMessageBox*>(QVSheetHost::shared().attachedSheet(&window)); };
    auto pressIn = [&](const QString& title) {
        for (QAbstractButton* b : alert()->buttons())
            if (b->text() == title) b->click();
        QCoreApplication::processEvents();
    };

    // Declined: nothing changes.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(alert());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_EQ(QVSheetHost::shared().queuedSheets(&window), 0u) << "one question at a time";
    pressIn("Keep Safety");
    EXPECT_FALSE(op->safetyDisabledRequested());
    EXPECT_TRUE(button->isEnabled());

    // Confirmed: the record is off and the button disabled.
    QTest::mouseClick(button, Qt::LeftButton);
    ASSERT_TRUE(alert());
    pressIn("Disable Safety");
    EXPECT_TRUE(op->safetyDisabledRequested());
    EXPECT_FALSE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    EXPECT_FALSE(alert()) << "a second press is impossible";

    // A view made for a move already without its record starts disabled.
    auto again = GroupPartMoveOperationGUI::gui(op);
    EXPECT_FALSE(again->disableSafetyButton()->isEnabled());
}
