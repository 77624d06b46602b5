// One QApplication for the whole binary, on the offscreen platform unless
// the environment names another, with the kit's fixed look.
#include <gtest/gtest.h>

#include <QApplication>

#include "gui/kit/KitLook.h"

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    hvkit::applyFixedLook(app);
    return RUN_ALL_TESTS();
}
