// The preferences window: the remembered pane or the first, selection
// through the toolbar, the animated resize that keeps the top edge and shows
// the empty view until the pane's size is reached, spaces that cannot be
// selected; and the program's own panes, four or two.
#include <gtest/gtest.h>

#include <QAction>
#include <QCheckBox>
#include <QSignalSpy>
#include <QToolBar>

#include "AppTestSupport.h"
#include "disk/DiskCache.h"
#include "gui/app/HVPreferencePanel.h"

using apptest::AppHarness;

namespace {

class Panes : public HVPreferencePanelDelegate {
public:
    Panes() {
        // A and B share one size, so a switch between them needs no resize; C is larger both ways,
        // so a switch to it has to animate.
        add("A", 400, 200);
        add("B", 400, 200);
        add("C", 460, 320);
        order = {"A", HVPreferencePanel::kSpaceItem, "B", HVPreferencePanel::kSeparatorItem, "C",
                 HVPreferencePanel::kFlexibleSpaceItem, "NoView"};
    }
    ~Panes() override {
        // A QPointer turns null when its widget is destroyed elsewhere, for instance by a parent,
        // so just the views still alive are deleted here; deleting null does nothing.
        for (auto& [id, v] : views) delete v.data();
    }
    QStringList preferencePaneIdentifiers() override { return order; }
    std::shared_ptr<HVPreferencePane> preferencePaneForIdentifier(const QString& id) override {
        // This pane has a label but no view, and has no entry in views either, so it must be
        // handled before the lookup below.
        if (id == "NoView") {
            auto p = HVPreferencePane::preferencePaneWithIdentifier(id);
            p->setLabel(id);
            return p;
        }
        // count() is used because operator[] would insert a null entry for an unknown identifier.
        if (!views.count(id)) return nullptr;
        auto p = HVPreferencePane::preferencePaneWithIdentifier(id);
        p->setLabel(id);
        p->setView(views[id]);
        return p;
    }
    void add(const QString& id, int w, int h) {
        auto* v = new QWidget;
        v->setObjectName(id);
        v->resize(w, h);
        views[id] = v;
    }
    QStringList order;
    std::map<QString, QPointer<QWidget>> views;
};

class PreferencePanelTest : public ::testing::Test {
protected:
    std::unique_ptr<HVPreferencePanel> open() {
        auto panel = std::make_unique<HVPreferencePanel>(&panes, h.defaults.get());
        panel->show();
        // EXPECT and not ASSERT: a failing ASSERT does a bare return, which does not compile in a
        // function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowExposed(panel.get()));
        return panel;
    }
    QSize frameFor(const HVPreferencePanel& p, const QString& id) {
        // The window holds the toolbar above the view, so A's 400 by 200 becomes 400 by 200 plus
        // the toolbar's height. The view's current size is read, not the one passed to add().
        return panes.views[id]->size() + QSize(0, p.toolbar()->height());
    }
    AppHarness h;
    // The panel gets plain pointers to this and to the defaults; each test holds its panel as a
    // local, which is destroyed before the fixture's members.
    Panes panes;
};

}  // namespace

TEST_F(PreferencePanelTest, ARememberedPaneNoLongerOfferedFallsBackToTheFirstWithoutRewritingIt) {
    h.defaults->setObject("selectedPrefPane", "Email");
    auto panel = open();
    EXPECT_EQ(panel->selectedPrefPane(), "A");
    EXPECT_EQ(panel->contentView(), panes.views["A"]);
    EXPECT_EQ(panel->size(), frameFor(*panel, "A"));
    EXPECT_EQ(h.defaults->stringForKey("selectedPrefPane"), "Email");
    EXPECT_TRUE(panel->toolbarItem("A")->isChecked());
}

TEST_F(PreferencePanelTest, SelectingKeepsTheTopEdgeAndShowsTheEmptyViewUntilTheSizeIsReached) {
    h.defaults->setObject("selectedPrefPane", "B");
    auto panel = open();
    EXPECT_EQ(panel->contentView(), panes.views["B"]);
    panel->move(200, 150);
    // The spy is made after opening, so it counts just the writes that follow.
    QSignalSpy writes(h.defaults.get(), &QVUserDefaults::changed);

    // The pane already shown: nothing at all.
    panel->setSelectedPrefPane("B");
    EXPECT_EQ(writes.count(), 0);
    EXPECT_FALSE(panel->isAnimating());

    // A pane of the same size swaps at once, without the empty view.
    panel->toolbarItem("A")->trigger();
    EXPECT_FALSE(panel->isAnimating());
    EXPECT_EQ(panel->contentView(), panes.views["A"]);
    EXPECT_EQ(h.defaults->stringForKey("selectedPrefPane"), "A");

    // A taller pane: the empty view while the window grows from its top edge.
    const QPoint topLeft = panel->pos();
    panel->toolbarItem("C")->trigger();
    EXPECT_TRUE(panel->isAnimating());
    EXPECT_EQ(panel->contentView(), panel->emptyView());
    EXPECT_EQ(panel->animationTargetSize(), frameFor(*panel, "C"));
    // The pane's view arrives at the end of the resize, so its appearance is the sign to wait for.
    // ASSERT stops the test here, since the checks below mean nothing halfway through.
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->contentView() == panes.views["C"]; }, 5000));
    EXPECT_EQ(panel->size(), frameFor(*panel, "C"));
    EXPECT_EQ(panel->pos(), topLeft) << "the top edge moved";
    EXPECT_TRUE(panel->toolbarItem("C")->isChecked());
    EXPECT_FALSE(panel->toolbarItem("A")->isChecked());
    EXPECT_EQ(h.defaults->stringForKey("selectedPrefPane"), "C");

    // Back to a smaller one.
    panel->setSelectedPrefPane("A");
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->contentView() == panes.views["A"]; }, 5000));
    EXPECT_EQ(panel->size(), frameFor(*panel, "A"));
    EXPECT_EQ(panel->pos(), topLeft);

    // No pane: the empty view, and the choice forgotten.
    panel->setSelectedPrefPane(QString());
    EXPECT_EQ(panel->contentView(), panel->emptyView());
    // Asking whether a value is stored tells a removed key from one that holds an empty string.
    EXPECT_FALSE(h.defaults->hasStoredValue("selectedPrefPane"));
}

TEST_F(PreferencePanelTest, TheViewShowsEvenWhereTheWindowCannotTakeTheExactSize) {
    auto panel = open();
    // C wants a width of 460, which a minimum of 600 rules out. A panel that waited for the exact
    // size would keep the empty view for good.
    panel->setMinimumSize(600, 500);  // as a window manager might insist
    panel->setSelectedPrefPane("C");
    EXPECT_EQ(panel->contentView(), panel->emptyView());
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->contentView() == panes.views["C"]; }, 5000));
    EXPECT_FALSE(panel->isAnimating());
}

TEST_F(PreferencePanelTest, SpacesShowButCannotBeSelectedAndAPaneWithoutAViewIsAnError) {
    auto panel = open();
    EXPECT_EQ(panel->selectableItemIdentifiers(), (QStringList{"A", "B", "C", "NoView"}));
    for (const QString& spacer : {HVPreferencePanel::kSpaceItem, HVPreferencePanel::kSeparatorItem,
                                  HVPreferencePanel::kFlexibleSpaceItem}) {
        ASSERT_TRUE(panel->toolbarItem(spacer)) << spacer.toStdString();
        EXPECT_FALSE(panel->toolbarItem(spacer)->isCheckable()) << spacer.toStdString();
    }
    // NoView is among the selectable identifiers above, so the missing view comes to light when
    // the pane is selected, not when the toolbar is built.
    EXPECT_THROW(panel->setSelectedPrefPane("NoView"), HVException);
}

TEST(ProgramPreferences, FourPanesBoundToTheDefaults) {
    AppHarness h;
    QVMainController& c = h.launch();
    c.orderFrontPreferencePanel();
    HVPreferencePanel* panel = c.preferencePanel();
    ASSERT_TRUE(panel);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(panel));
    EXPECT_EQ(panel->windowTitle(), "Preferences");
    EXPECT_EQ(panel->selectableItemIdentifiers(), (QStringList{"General", "Safety", "Email", "Updates"}));
    QStringList labels;
    // The label is separate from the identifier: "Email" is what gets stored, "E-mail" is what the
    // toolbar shows.
    for (QAction* a : panel->toolbar()->actions()) labels << a->text();
    EXPECT_EQ(labels, (QStringList{"General", "Safety", "E-mail", "Updates"}));
    EXPECT_EQ(panel->contentView()->objectName(), "generalPrefPane");

    panel->toolbarItem("Safety")->trigger();
    ASSERT_TRUE(QTest::qWaitFor([&] { return panel->contentView()->objectName() == "safetyPrefPane"; }, 5000));
    // findChild searches the panel's descendants, so the lookup comes after the wait for the
    // Safety pane's view.
    auto* verify = panel->findChild<QCheckBox*>("verifyWrites");
    ASSERT_TRUE(verify);
    EXPECT_FALSE(verify->isChecked());
    verify->click();
    EXPECT_TRUE(h.defaults->boolForKey("verifyWrites"));
    EXPECT_TRUE(gVerifyWrites) << "the disk cache's flag follows the preference";
    // The other direction: a write to the defaults, not a click, has to reach the box while it is
    // on screen.
    h.defaults->setBool("verifyWrites", false);
    EXPECT_FALSE(verify->isChecked()) << "the box shows the stored value";

    // The choice is in the settings file for the next start.
    h.settings->sync();
    QSettings file(QString::fromStdString(h.settingsPath), QSettings::IniFormat);
    EXPECT_EQ(file.value("selectedPrefPane").toString(), "Safety");
    panel->close();
}
