// The licence and the mini help: the licence's text begins with the
// licence's first line and its one panel is kept; the mini help shows the
// document of the user's first language that has one, and once closed is
// read afresh; the help menu offers them as the mode wants.
#include <gtest/gtest.h>

#include <QAction>
#include <QTest>
#include <QTextBrowser>

#include <cstdlib>
#include <fstream>
#include <sys/stat.h>

#include "AppTestSupport.h"
#include "base/QVResources.h"
#include "gui/app/QVLicenseViewer.h"
#include "gui/app/QVMiniHelp.h"

namespace {

// Environment variables set for one test and put back after it.
class ScopedEnv {
public:
    void set(const char* name, const std::string& value) {
        remember(name);
        setenv(name, value.c_str(), 1);
    }
    void unset(const char* name) {
        remember(name);
        unsetenv(name);
    }
    ~ScopedEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    void remember(const char* name) {
        for (auto& [n, v] : saved_)
            if (n == name) return;
        const char* v = std::getenv(name);
        saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

void closeAndSettle(QWidget* window) {
    QPointer<QWidget> w(window);
    window->close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return w.isNull(); }, 5000)) << "the window did not go";
}

}  // namespace

TEST(LicenseViewer, ShowsTheLicenceFromItsFirstLineAndKeepsOnePanel) {
    const std::string path = qv_resource_path("License", "html");
    ASSERT_FALSE(path.empty()) << "no licence among the resources";
    QVLicenseViewer& viewer = QVLicenseViewer::sharedLicenseViewer();
    viewer.showLicense();
    QWidget* panel = viewer.licensePanel();
    ASSERT_NE(panel, nullptr);
    EXPECT_EQ(panel->objectName(), "licensePanel");
    EXPECT_TRUE(panel->isVisible());
    ASSERT_NE(viewer.licenseTextView(), nullptr);
    EXPECT_TRUE(viewer.licenseTextView()->isReadOnly());
    EXPECT_TRUE(viewer.licenseTextView()->toPlainText().startsWith("Quorvane Licence Agreement\n"))
        << viewer.licenseTextView()->toPlainText().left(80).toStdString();
    // Hidden and shown again: the same panel, with its text.
    panel->hide();
    viewer.showLicense();
    EXPECT_EQ(viewer.licensePanel(), panel);
    EXPECT_TRUE(panel->isVisible());
    panel->hide();
}

class MiniHelpTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* folder : {"en.lproj", "de.lproj", "fr.lproj"})
            ASSERT_EQ(mkdir(dir.file(folder).c_str(), 0700), 0);
        write("en.lproj/Minihelp.html", "English help");
        write("de.lproj/Minihelp.html", "Deutsche Hilfe");
        env.set("QV_RESOURCE_DIR", dir.path());
        for (const char* v : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) env.unset(v);
    }
    void TearDown() override {
        if (QWidget* panel = help().miniHelpPanel()) closeAndSettle(panel);
    }
    void write(const char* name, const std::string& title) {
        std::ofstream(dir.file(name)) << "<html><head><title>" << title << "</title></head><body><h2>" << title
                                      << "</h2></body></html>";
    }
    static QVMiniHelp& help() { return QVMiniHelp::sharedMiniHelp(); }
    QString shown() const { return help().miniHelpTextView()->toPlainText().trimmed(); }

    testkit::TempDir dir{"qv-minihelp"};
    ScopedEnv env;
};

TEST_F(MiniHelpTest, TheUsersFirstLanguageWithADocumentIsShown) {
    const struct {
        const char* language;
        const char* shown;
    } cases[] = {
        {"fr:de", "Deutsche Hilfe"},  // no French document: the next language's
        {"de_AT", "Deutsche Hilfe"},
        {"it", "English help"},       // none of the user's: the development language
        {"", "English help"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        env.set("LANGUAGE", c.language);
        help().showMiniHelp();
        QWidget* panel = help().miniHelpPanel();
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->objectName(), "miniHelpPanel");
        EXPECT_EQ(shown(), c.shown);
        EXPECT_EQ(panel->windowTitle(), c.shown) << "the document's title names the window";
        closeAndSettle(panel);
    }
}

TEST_F(MiniHelpTest, AClosedPanelReadsTheDocumentAgain) {
    env.set("LANGUAGE", "de");
    help().showMiniHelp();
    QWidget* first = help().miniHelpPanel();
    ASSERT_EQ(shown(), "Deutsche Hilfe");
    write("de.lproj/Minihelp.html", "Neue Hilfe");
    // Still open: brought forward as it is.
    help().showMiniHelp();
    EXPECT_EQ(help().miniHelpPanel(), first);
    EXPECT_EQ(shown(), "Deutsche Hilfe");
    closeAndSettle(first);
    EXPECT_EQ(help().miniHelpPanel(), nullptr);
    help().showMiniHelp();
    EXPECT_EQ(shown(), "Neue Hilfe");

    // No document at all: the panel says so.
    closeAndSettle(help().miniHelpPanel());
    std::remove(dir.file("de.lproj/Minihelp.html").c_str());
    std::remove(dir.file("en.lproj/Minihelp.html").c_str());
    help().showMiniHelp();
    EXPECT_EQ(shown(), "The help document is missing.");
}

// Outside start-up-disc mode the mini help only beeps and the help menu has
// the licence and the bug report; in it, the help item opens the mini help
// and there is no bug report.
TEST(HelpMenu, ItemsFollowTheMode) {
    for (const bool startupDisc : {false, true}) {
        SCOPED_TRACE(startupDisc ? "start-up-disc mode" : "normal mode");
        apptest::AppHarness h;
        int beeps = 0;
        QVMainController& c = h.make([&](QVMainControllerOptions& o) {
            o.startupDiscMode = startupDisc;
            o.beep = [&] { ++beeps; };
        });
        ASSERT_NE(c.action("openLicense:"), nullptr);
        ASSERT_NE(c.action("orderFrontBugReportPanel:"), nullptr);
        EXPECT_EQ(c.action("orderFrontBugReportPanel:")->isEnabled(), !startupDisc);
        EXPECT_EQ(c.action("openMiniHelp:") != nullptr, startupDisc);
        c.openMiniHelp();
        EXPECT_EQ(beeps, startupDisc ? 0 : 1);
        EXPECT_EQ(QVMiniHelp::sharedMiniHelp().miniHelpPanel() != nullptr, startupDisc);
        if (QWidget* panel = QVMiniHelp::sharedMiniHelp().miniHelpPanel()) closeAndSettle(panel);
        c.action("openLicense:")->trigger();
        ASSERT_NE(QVLicenseViewer::sharedLicenseViewer().licensePanel(), nullptr);
        EXPECT_TRUE(QVLicenseViewer::sharedLicenseViewer().licensePanel()->isVisible());
        QVLicenseViewer::sharedLicenseViewer().licensePanel()->hide();
    }
}
