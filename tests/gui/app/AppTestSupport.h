// The application under test: the real QVMainController with the real
// operations controller and disk session, over a disk image made in the
// test. The session reads a fake sysfs naming one disk, "fakedisk0", of the
// image's size; every open of "/dev/fakedisk0" (through the controller's
// device opener) opens the image, so no root and no loop device are needed.
// Settings live in a temporary folder; quitting is recorded, not done.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QSettings>
#include <QTest>

#include <fcntl.h>

#include <cstdlib>
#include <filesystem>

#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "base/HVMainThread.h"
#include "disk/DiskTestSupport.h"
#include "gui/app/QVMainController.h"
#include "gui/app/QVSheetHost.h"
#include "gui/app/QVUserDefaults.h"
#include "testkit/PartitionTable.h"
#include "testkit/Tools.h"

inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
inline void PrintTo(const QPoint& p, std::ostream* os) { *os << "(" << p.x() << ", " << p.y() << ")"; }
inline void PrintTo(const QSize& s, std::ostream* os) { *os << s.width() << "x" << s.height(); }
inline void PrintTo(const QRect& r, std::ostream* os) {
    *os << r.x() << " " << r.y() << " " << r.width() << "x" << r.height();
}

namespace apptest {

inline const QRect kScreenArea(0, 0, 1600, 1000);

// Saves a window's picture as NAME.png in QV_APP_SHOTS (the build's shots
// folder) to be looked at.
inline void saveShot(QWidget* window, const char* name) {
    const char* folder = std::getenv("QV_APP_SHOTS");
    if (!folder || !window) return;
    std::filesystem::create_directories(folder);
    window->grab().save(QString(folder) + "/" + name + ".png");
}

class AppHarness {
public:
    static constexpr const char* kDiskName = "fakedisk0";
    static constexpr const char* kDiskDevice = "/dev/fakedisk0";

    // An image of `blocks` 512-byte blocks (sparse, all zeros).
    explicit AppHarness(uint64_t blocks = 131072) : blocks_(blocks) {
        image = tmp.file("disk.img");
        std::ofstream(image).close();
        if (::truncate(image.c_str(), static_cast<off_t>(blocks * 512)) != 0) ADD_FAILURE() << "cannot size " << image;
        settingsPath = tmp.file("config/Halvorn/Quorvane.conf");
        settings = std::make_unique<QSettings>(QString::fromStdString(settingsPath), QSettings::IniFormat);
        defaults = std::make_unique<QVUserDefaults>(settings.get());
        sysfs = std::make_unique<disktest::FakeSysfs>(tmp.file("sys"));
        sysfs->addDisk(kDiskName, 259, 7, blocks, "virtual", "1");
        disktest::writeFile(tmp.file("mountinfo"), "");
        disktest::writeFile(tmp.file("swaps"), "Filename Type Size Used Priority\n");
        // The identity the window's adapter gives the disk (name and diskseq),
        // so operations queued on it are the window's.
        device = std::make_shared<FixedMapDevice>(kDiskDevice, blocks * 512, 512, std::string(kDiskName) + ":1");
        partMapController = PartMapController::make();
    }
    ~AppHarness() {
        controller.reset();
        partMapController.reset();
        HVMainThread::drain();
    }
    AppHarness(const AppHarness&) = delete;
    AppHarness& operator=(const AppHarness&) = delete;

    QVMainControllerOptions options() {
        QVMainControllerOptions o;
        o.defaults = defaults.get();
        o.appInfo = QVAppInfo::mainAppInfo();
        o.partMapController = partMapController;
        const std::string root = tmp.path();
        o.makeDiskArbitration = [root] {
            HVDiskArbitration::Options d;
            d.paths.sysfs = root + "/sys";
            d.paths.mountinfo = root + "/mountinfo";
            d.paths.swaps = root + "/swaps";
            d.properties = [](const HVBlockNode&, bool) { return HVDeviceProperties{}; };
            d.rescanIntervalMs = 60000;
            return HVDiskArbitration::create(d);
        };
        o.claimDisksAtCommit = false;
        o.useDiskgrant = false;
        const std::string img = image;
        o.openDevice = [img](const std::string& path, int flags) {
            return ::open(path == kDiskDevice ? img.c_str() : path.c_str(), flags | O_CLOEXEC);
        };
        o.makeUpdater = [this](QSettings*, const std::string& url) {
            updaterURLs.push_back(url);
            return std::unique_ptr<HVUpdater>();
        };
        o.screenArea = kScreenArea;
        o.terminate = [this] { ++terminations; };
        return o;
    }

    // The controller, set up (the main interface loaded).
    QVMainController& make(const std::function<void(QVMainControllerOptions&)>& adjust = {}) {
        QVMainControllerOptions o = options();
        if (adjust) adjust(o);
        QVMainController::initialize(o.appInfo, o.startupDiscMode);
        controller = std::make_unique<QVMainController>(std::move(o));
        EXPECT_TRUE(controller->setUp());
        return *controller;
    }
    // Set up and launched: the main window and the remembered panels shown.
    QVMainController& launch(const std::function<void(QVMainControllerOptions&)>& adjust = {}) {
        make(adjust);
        controller->applicationDidFinishLaunching();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(controller->mainWindow()));
        return *controller;
    }

    // Waits until the window shows a disk (the session's first report and
    // the list's 0.1 s rebuild have run); false after a generous cap.
    bool waitForSelectedDisk() {
        return controller && QTest::qWaitFor(
                                 [&] { return controller->selectedDevice() && !controller->deviceListRefreshPending(); },
                                 10000);
    }

    // A GUID map with partitions written by sgdisk, the machine's own tool.
    bool writeGPT(const std::vector<testkit::TablePart>& parts) {
        if (!testkit::have_tool("sgdisk")) return false;
        return testkit::run(testkit::partition_table_command(image, true, parts)).status == 0;
    }
    std::string imageBytes() const {
        std::ifstream in(image, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }

    // The sheet on the main window, when it is an alert.
    QMessageBox* alert() const {
        if (!controller || !controller->mainWindow()) return nullptr;
        return qobject_cast<QMessageBox*>(QVSheetHost::shared().attachedSheet(controller->mainWindow()));
    }
    QStringList alertButtons() const {
        QStringList out;
        if (QMessageBox* box = alert())
            for (QAbstractButton* b : box->buttons()) out << b->text();
        return out;
    }
    // Presses the alert's button with that title; false when there is none.
    bool press(const QString& title) {
        QMessageBox* box = alert();
        if (!box) return false;
        for (QAbstractButton* b : box->buttons())
            if (b->text() == title) {
                b->click();
                QCoreApplication::processEvents();
                return true;
            }
        return false;
    }

    testkit::TempDir tmp{"qv-app"};
    std::string image;
    std::string settingsPath;
    std::unique_ptr<QSettings> settings;
    std::unique_ptr<QVUserDefaults> defaults;
    std::unique_ptr<disktest::FakeSysfs> sysfs;
    std::shared_ptr<FixedMapDevice> device;
    std::shared_ptr<PartMapController> partMapController;
    std::unique_ptr<QVMainController> controller;
    std::vector<std::string> updaterURLs;
    int terminations = 0;

private:
    uint64_t blocks_;
};

}  // namespace apptest
