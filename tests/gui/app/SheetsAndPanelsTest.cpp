// Sheets on a window (one at a time, the next waiting; the alert's three
// return codes) and the floating panels that ignore the user while the main
// window shows one.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include "gui/app/QVPanel.h"
#include "gui/app/QVSheetHost.h"

namespace {

// Matches a button by its exact text. A null box or an unknown title gives false, so ASSERT_TRUE
// at the caller reports an alert that never came.
bool click(QMessageBox* box, const QString& title) {
    if (!box) return false;
    for (QAbstractButton* b : box->buttons())
        if (b->text() == title) {
            b->click();
            // Handles what the click posted before returning, so callers can check the answer and
            // the next sheet straight away.
            QCoreApplication::processEvents();
            return true;
        }
    return false;
}

}  // namespace

TEST(SheetHost, AlertButtonsAnswerTheirCodesAndASecondSheetWaits) {
    QMainWindow window;
    window.resize(500, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    auto& host = QVSheetHost::shared();
    struct Case {
        const char* button;
        int code;
    };
    for (const Case c : {Case{"Yes", 1}, Case{"No", 0}, Case{"Maybe", -1}}) {
        // Starts empty on each turn: an empty optional equals no int, so a handler that was never
        // called fails even for "No", whose code is 0.
        std::optional<int> answer;
        QMessageBox* box = host.beginAlertSheet(&window, "Question", "Text", "Yes", "No", "Maybe",
                                                [&](int code) { answer = code; });
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_TRUE(host.hasSheet(&window));
        ASSERT_TRUE(click(box, c.button));
        EXPECT_EQ(answer, c.code) << c.button;
        EXPECT_FALSE(host.hasSheet(&window));
    }

    // A second sheet waits until the first ended, then shows.
    std::vector<std::string> ended;
    // All button titles are empty here, and the alert still has a button called "OK", the one
    // clicked below.
    QMessageBox* first = host.beginAlertSheet(&window, "First", "", "", "", "", [&](int) { ended.push_back("first"); });
    QMessageBox* second =
        host.beginAlertSheet(&window, "Second", "", "", "", "", [&](int) { ended.push_back("second"); });
    EXPECT_EQ(host.attachedSheet(&window), first);
    EXPECT_EQ(host.queuedSheets(&window), 1u);
    EXPECT_FALSE(second->isVisible());
    ASSERT_TRUE(click(first, "OK"));
    EXPECT_EQ(host.attachedSheet(&window), second);
    EXPECT_TRUE(second->isVisible());
    ASSERT_TRUE(click(second, "OK"));
    // The handlers append in the order they run, so this checks both the order and that each ran
    // exactly once.
    EXPECT_EQ(ended, (std::vector<std::string>{"first", "second"}));
    EXPECT_FALSE(host.hasSheet(&window));

    // Escape gives the default answer, the one that changes nothing.
    std::optional<int> answer;
    // The first title is the default answer. It is "Keep" here, and Escape must report its code,
    // 1, as if it had been clicked.
    QMessageBox* box = host.beginAlertSheet(&window, "Question", "", "Keep", "Throw Away", "", [&](int c) { answer = c; });
    QTest::keyClick(box, Qt::Key_Escape);
    QCoreApplication::processEvents();
    EXPECT_EQ(answer, 1);
}

TEST(QVPanel, IgnoresClicksAndKeysWhileTheMainWindowHasASheet) {
    QMainWindow window;
    window.resize(500, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QVPanel panel("Inspector", &window);
    auto* layout = new QVBoxLayout(&panel);
    auto* button = new QPushButton("Apply", &panel);
    auto* field = new QLineEdit(&panel);
    layout->addWidget(button);
    layout->addWidget(field);
    // The gate is a callback and not a stored flag: it looks at the host again when asked, so the
    // panel needs no second call once the sheet has ended.
    panel.setInputGate([&] { return QVSheetHost::shared().hasSheet(&window); });
    panel.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&panel));
    int clicks = 0;
    QObject::connect(button, &QPushButton::clicked, [&] { ++clicks; });

    QMessageBox* sheet = QVSheetHost::shared().beginAlertSheet(&window, "Busy", "", "", "", "", {});
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClicks(field, "abc");
    EXPECT_EQ(clicks, 0);
    EXPECT_EQ(field->text(), "");
    EXPECT_TRUE(panel.isVisible());
    panel.close();
    EXPECT_TRUE(panel.isVisible()) << "the panel does not close while a sheet is up";

    ASSERT_TRUE(click(sheet, "OK"));
    // The same click and keys as before, now with the sheet gone. They must arrive, which proves
    // that the zero count and the empty text above came from the gate and not from input that
    // missed its target.
    QTest::mouseClick(button, Qt::LeftButton);
    QTest::keyClicks(field, "abc");
    EXPECT_EQ(clicks, 1);
    EXPECT_EQ(field->text(), "abc");
}
