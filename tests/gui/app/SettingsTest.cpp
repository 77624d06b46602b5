// The user defaults (registered values answer keys never set; every write is
// announced once) and the start-up-disc decision.
#include <gtest/gtest.h>

#include <QSettings>
#include <QSignalSpy>

#include "gui/app/QVMainController.h"
#include "gui/app/QVStartupDiscMode.h"
#include "gui/app/QVUserDefaults.h"
#include "testkit/Tools.h"

TEST(QVUserDefaults, RegisteredValuesAnswerUntilTheUserSetsOne) {
    testkit::TempDir tmp("qv-defaults");
    QSettings settings(QString::fromStdString(tmp.file("q.conf")), QSettings::IniFormat);
    QVUserDefaults defaults(&settings);
    defaults.registerDefaults(QVMainController::registeredPreferences());
    QSignalSpy changed(&defaults, &QVUserDefaults::changed);

    EXPECT_TRUE(defaults.boolForKey("showInspector"));
    EXPECT_TRUE(defaults.boolForKey("useFastPartitionMovement"));
    EXPECT_FALSE(defaults.boolForKey("verifyWrites"));
    EXPECT_FALSE(defaults.boolForKey("showWarningsPanel")) << "not registered: absent means NO";
    EXPECT_EQ(defaults.uint32ForKey("hfsOptionFlags"), 0u);
    EXPECT_FALSE(defaults.hasStoredValue("showInspector"));

    defaults.setBool("showInspector", false);
    defaults.setObject("hfsOptionFlags", 2);
    EXPECT_EQ(changed.count(), 2);
    defaults.removeObjectForKey("neverSet");
    EXPECT_EQ(changed.count(), 2) << "removing a key that is not there changes nothing";

    // What the store kept is read back as its type, also by a second reader
    // of the same file (an INI file holds text).
    settings.sync();
    QSettings again(QString::fromStdString(tmp.file("q.conf")), QSettings::IniFormat);
    QVUserDefaults reread(&again);
    reread.registerDefaults(QVMainController::registeredPreferences());
    EXPECT_FALSE(reread.boolForKey("showInspector"));
    EXPECT_EQ(reread.uint32ForKey("hfsOptionFlags"), 2u);
    again.setValue("ntfsOptionFlags", "0xffffffff");
    EXPECT_EQ(reread.uint32ForKey("ntfsOptionFlags"), 0xffffffffu);
    again.setValue("ntfsOptionFlags", "-1");
    EXPECT_EQ(reread.uint32ForKey("ntfsOptionFlags"), 0xffffffffu);
    again.setValue("ntfsOptionFlags", "lots");
    EXPECT_EQ(reread.uint32ForKey("ntfsOptionFlags"), 0u);
}

TEST(StartupDiscMode, DecidedByRootAndARootFolderThatIsReadOnlyOrUnreadableUnlessChosen) {
    struct Case {
        uid_t uid;
        bool examined, readOnly;
        std::optional<bool> chosen;
        bool mode;
    } cases[] = {
        {0, true, true, {}, true},        // root on a read-only root folder
        {0, false, false, {}, true},      // root, "/" cannot be examined
        {0, true, false, {}, false},      // root on a writable system
        {1000, true, true, {}, false},    // a user on a read-only system
        {1000, true, false, true, true},  // chosen by the launcher
        {0, true, true, false, false},    // chosen off
    };
    for (const Case& c : cases) {
        QVStartupDiscFacts f;
        f.uid = c.uid;
        f.rootExamined = c.examined;
        f.rootReadOnly = c.readOnly;
        f.chosen = c.chosen;
        EXPECT_EQ(QVStartupDiscMode::decide(f), c.mode) << "uid " << c.uid << " examined " << c.examined << " ro "
                                                         << c.readOnly;
    }
    const char* on[] = {"Quorvane", "--startup-disc-mode"};
    EXPECT_EQ(QVStartupDiscMode::factsOfThisProcess(2, on).chosen, std::optional<bool>(true));
    const char* off[] = {"Quorvane", "--startup-disc-mode", "--no-startup-disc-mode"};
    EXPECT_EQ(QVStartupDiscMode::factsOfThisProcess(3, off).chosen, std::optional<bool>(false));
}
