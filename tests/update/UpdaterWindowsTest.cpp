// The updater's Qt Widgets windows on the offscreen platform: alerts as
// sheets on the updating panel answer with the button's return code, and
// the panel refuses to close while the updater says so.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>

#include "update/HVUpdaterWidgetsUI.h"
#include "update/UpdaterFakes.h"

TEST(HVUpdaterWidgetsUI, SheetsOnThePanelAnswerWithTheButtonsCode) {
    HVUpdaterWidgetsUI ui;
    ui.setPanelTitle("Updating Probe");
    ui.setStatus("Downloading update\u2026");
    ui.setProgressText("0.0 byte(s) of 1.0 MB");
    ui.setProgress(25);
    ui.showPanel();
    ASSERT_TRUE(ui.isPanelVisible());
    EXPECT_EQ(ui.panel()->windowTitle(), "Updating Probe");
    EXPECT_EQ(ui.panel()->findChild<QProgressBar*>()->value(), 250);
    QStringList labels;
    for (auto* l : ui.panel()->findChildren<QLabel*>()) labels << l->text();
    EXPECT_TRUE(labels.contains("0.0 byte(s) of 1.0 MB"));

    const std::pair<const char*, int> buttons[] = {{"Upgrade Now", 1}, {"Cancel", 0}, {"What's New?", -1}};
    for (auto [button, code] : buttons) {
        SCOPED_TRACE(button);
        int answered = 42;
        ui.showAlert({"A new version of Probe is available", "Probe 2.0 is now available", "Upgrade Now", "Cancel",
                      "What's New?"},
                     HVUpdaterUI::AlertPlace::OnPanel, nullptr, [&](int c) { answered = c; });
        QMessageBox* box = ui.panel()->findChild<QMessageBox*>();
        ASSERT_TRUE(box);
        EXPECT_EQ(box->windowModality(), Qt::WindowModal);
        EXPECT_EQ(box->text(), "A new version of Probe is available");
        EXPECT_EQ(box->informativeText(), "Probe 2.0 is now available");
        QPushButton* target = nullptr;
        for (auto* b : box->findChildren<QPushButton*>())
            if (b->text() == button) target = b;
        ASSERT_TRUE(target);
        EXPECT_EQ(answered, 42) << "a sheet answers only when it ends";
        target->click();
        updater_test::spinUntil([&] { return answered != 42; }, 2000);
        EXPECT_EQ(answered, code);
        delete box;
    }
    ui.setInstallShown(true);
    ui.setButtonsEnabled(false);
    for (auto* b : ui.panel()->findChildren<QPushButton*>()) EXPECT_FALSE(b->isEnabled()) << b->text().toStdString();
    ui.hidePanel();
    EXPECT_FALSE(ui.isPanelVisible());
}

// Closing the panel outside installation cancels and leaves the updater idle.
TEST(HVUpdaterWidgetsUI, ClosingThePanelCancels) {
    updater_test::Harness h;
    ASSERT_TRUE(h.server.running());
    auto widgets = std::make_shared<HVUpdaterWidgetsUI>();
    h.environment.ui = widgets;
    ASSERT_TRUE(h.make(h.server.url("/feed")));
    widgets->showPanel();
    widgets->panel()->close();
    EXPECT_FALSE(widgets->isPanelVisible());
    EXPECT_EQ(h.updater->state(), HVUpdater::Idle);
}
