// The MountedDevices window over the real controller. A PC disk made by
// sfdisk and mkfs.fat holds a SYSTEM hive (grown by hivexsh, copied in with
// mcopy) in the FAT partition's WINDOWS folder; the window lists the values
// hivexget reads with the partitions they name, and the disk keeps every
// byte. Without root the disks are images behind a fake sysfs and mount
// table; as root the disk is a loop device whose partition is mounted
// read-only in a mount namespace of the test's own.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QTableView>

#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "AppTestSupport.h"
#include "gui/app/MountedDevices.h"
#include "shared/model/QVLog.h"
#include "shared/support/SupportContext.h"
#include "shared/windows/HiveFixture.h"
#include "shared/windows/WindowsTestSupport.h"
#include "testkit/LoopDevice.h"
#include "testkit/PrivateMounts.h"
#include "testkit/Wait.h"

using apptest::AppHarness;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kFAT = 2048, kFATSize = 40960, kLinux = 43008, kLinuxSize = 40960;
// A signature no other disk of a test machine is likely to carry.
constexpr uint32_t kOtherSignature = 0x7E57D15C;
const char* const kOtherSignatureText = "0x7e57d15c";
const char* const kGUID = "0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0";

// The values of the installation's MountedDevices key.
std::vector<wintest::NamedValue> hiveValues() {
    using wintest::mountedDevice;
    return {{"\\DosDevices\\C:", mountedDevice(wintest::kDiskSignature, kFAT * 512)},
            {std::string("\\??\\Volume{") + kGUID + "}", mountedDevice(wintest::kDiskSignature, kFAT * 512)},
            {"\\DosDevices\\D:", mountedDevice(kOtherSignature, 2048 * 512)},
            {"\\DosDevices\\F:", mountedDevice(wintest::kDiskSignature, 4096 * 512)}};
}

bool haveTools() {
    for (const char* t : {"sfdisk", "mkfs.fat", "mcopy", "mmd", "hivexsh", "hivexget"})
        if (!testkit::have_tool(t)) return false;
    return true;
}

// The Windows disk: a FAT partition "WINSYS" holding the hive, and a Linux
// partition. Answers the hive's path.
std::string makeWindowsDisk(const std::string& img, const std::string& scratch) {
    wintest::makeDisk(img, 131072, {{kFAT, kFATSize, "6", true}, {kLinux, kLinuxSize, "83"}});
    EXPECT_EQ(testkit::run("mkfs.fat -F 16 -S 512 -n WINSYS --offset " + std::to_string(kFAT) + " " +
                           testkit::quote(img) + " " + std::to_string(kFATSize / 2))
                  .status,
              0);
    const std::string hive = scratch + "/SYSTEM";
    wintest::makeSystemHive(hive, hiveValues());
    wintest::fatPut(img, kFAT, "/WINDOWS/SYSTEM32/CONFIG/SYSTEM", wintest::readFile(hive));
    return hive;
}

// What each row shows, column by column ("-" for a key the row lacks).
std::vector<std::string> shown(const std::vector<MountedDevicesRow>& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) {
        std::string line;
        for (const std::string& id : MountedDevices::columnIdentifiers()) {
            const auto* v = r.column(id);
            line += (line.empty() ? "" : " | ") + (*v ? **v : std::string("-"));
        }
        out.push_back(line);
    }
    return out;
}

// Every row's 12 bytes and names against hivexget's reading of the hive.
void judgeByHivexget(const std::vector<MountedDevicesRow>& rows, const std::string& hive) {
    for (const auto& v : hiveValues()) {
        SCOPED_TRACE(v.name);
        const auto bytes = wintest::hivexget(hive, "\\MountedDevices", v.name);
        ASSERT_TRUE(bytes);
        ASSERT_EQ(bytes->size(), 12u);
        const MountedDevicesRow* row = nullptr;
        for (const auto& r : rows)
            if (std::string(r.key.begin(), r.key.end()) == *bytes) row = &r;
        ASSERT_TRUE(row) << "no row for the value";
        if (v.name.rfind("\\DosDevices\\", 0) == 0) {
            EXPECT_EQ(row->drive, v.name.substr(12));
        } else {
            EXPECT_EQ(row->uuid, std::string(kGUID));
        }
    }
}

// The support objects (which name the volumes) borrow disks from the
// harness's operations controller, as the program's do from its own.
struct SupportController {
    explicit SupportController(const std::shared_ptr<PartMapController>& c) { hv_set_support_controller(c); }
    ~SupportController() { hv_set_support_controller(nullptr); }
};

// A FAT partition mounted read-only at `at`: by the kernel's vfat, else by
// fusefat (naming the partition as its source, as a mount helper does), run
// in the foreground as a child that ends with this process.
class ReadOnlyFATMount {
public:
    ReadOnlyFATMount(const std::string& device, const std::string& at) : at_(at) {
        if (::mount(device.c_str(), at.c_str(), "vfat", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0) {
            mounted_ = true;
            return;
        }
        why_ = std::string("vfat: ") + strerror(errno);
        if (!testkit::have_tool("fusefat")) {
            why_ += "; fusefat is missing (scripts/packages/app.txt)";
            return;
        }
        const std::string options = "ro,fsname=" + device;
        child_ = ::fork();
        if (child_ == 0) {
            ::prctl(PR_SET_PDEATHSIG, SIGTERM);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execl("/usr/bin/fusefat", "fusefat", "-f", "-o", options.c_str(), device.c_str(), at.c_str(), nullptr);
            ::_exit(127);
        }
        mounted_ = QTest::qWaitFor([&] { return testkit::run("findmnt -no SOURCE " + testkit::quote(at)).out ==
                                                device + "\n"; },
                                   10000);
        if (!mounted_) why_ += "; fusefat did not mount it";
    }
    ~ReadOnlyFATMount() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
        if (child_ > 0) {
            ::kill(child_, SIGTERM);
            int status;
            ::waitpid(child_, &status, 0);
        }
    }
    bool mounted() const { return mounted_; }
    const std::string& why() const { return why_; }

private:
    std::string at_, why_;
    bool mounted_ = false;
    pid_t child_ = -1;
};

struct LogLines {
    std::vector<std::string> lines;
    QVLogSink previous;
    LogLines() : previous(qv_set_log_sink([this](const std::string& l) { lines.push_back(l); })) {}
    ~LogLines() { qv_set_log_sink(previous); }
    bool has(const std::string& s) const {
        for (const auto& l : lines)
            if (l.find(s) != std::string::npos) return true;
        return false;
    }
};

}  // namespace

TEST(MountedDevicesWindow, ListsTheInstallationsVolumesWithThePartitionsTheyName) {
    if (!haveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat, mtools and libhivex-bin are needed (scripts/packages)";
    AppHarness h;
    const std::string hive = makeWindowsDisk(h.image, h.tmp.path());
    // A second disk, a USB stick with another signature and a FAT volume.
    const std::string stick = h.tmp.file("stick.img");
    wintest::makeDisk(stick, 65536, {{2048, 30720, "c"}});
    ASSERT_EQ(testkit::run("sfdisk -q --disk-id " + testkit::quote(stick) + " " + kOtherSignatureText).status, 0);
    ASSERT_EQ(testkit::run("sfdisk --disk-id " + testkit::quote(stick)).out, std::string(kOtherSignatureText) + "\n")
        << "the stick's signature";
    ASSERT_EQ(testkit::run("mkfs.fat -F 16 -n STICK --offset 2048 " + testkit::quote(stick) + " 15360").status, 0);
    // The kernel's view: the disks and their partitions, and the mounts.
    h.sysfs->addPartition(AppHarness::kDiskName, "fakedisk0p1", 1, 259, 8, kFAT, kFATSize);
    h.sysfs->addPartition(AppHarness::kDiskName, "fakedisk0p2", 2, 259, 10, kLinux + 1, kLinuxSize - 1);
    h.sysfs->addDisk("fakedisk1", 259, 11, 65536, "virtual", "5");
    const std::string mnt = h.tmp.file("mnt"), other = h.tmp.file("other"), elsewhere = h.tmp.file("elsewhere");
    for (const std::string& d : {mnt + "/WINDOWS", other + "/WINDOWS", elsewhere + "/WINDOWS"})
        fs::create_directories(d);
    disktest::writeFile(h.tmp.file("mountinfo"),
                        "100 1 259:8 / " + mnt + " ro,relatime - vfat /dev/fakedisk0p1 ro\n"
                        "101 1 259:10 / " + other + " ro,relatime - ext4 /dev/fakedisk0p2 ro\n");
    const std::string before = h.imageBytes();
    const std::string stickBefore = testkit::run("sha256sum " + testkit::quote(stick)).out;

    QVMainController& c = h.launch([&](QVMainControllerOptions& o) {
        const std::string img = h.image;
        o.openDevice = [img, stick](const std::string& path, int flags) {
            const std::string file = path == AppHarness::kDiskDevice ? img : path == "/dev/fakedisk1" ? stick : path;
            return ::open(file.c_str(), flags | O_CLOEXEC);
        };
    });
    SupportController support(h.partMapController);
    MountedDevices& window = MountedDevices::mountedDevices();
    window.setController(&c);

    // Folders that lead nowhere show nothing: one on no listed volume, one
    // on a volume whose partition the map does not hold, a volume without
    // the hive (logged as the fix-ups log it).
    EXPECT_FALSE(window.showMountedDevicesForFolder(QString::fromStdString(elsewhere + "/WINDOWS")));
    EXPECT_FALSE(window.showMountedDevicesForFolder(QString::fromStdString(other + "/WINDOWS")));
    {
        LogLines log;
        EXPECT_FALSE(window.showMountedDevicesForFolder(QString::fromStdString(mnt)));
        EXPECT_TRUE(log.has("Unable to open SYSTEM hive file on")) << (log.lines.empty() ? "" : log.lines[0]);
    }
    EXPECT_FALSE(window.mountedDevicesPanel() && window.mountedDevicesPanel()->isVisible());

    // The choice through the folder chooser.
    window.setFolderChooser([&](QWidget*, std::function<void(const QString&)> chosen) {
        chosen(QString::fromStdString(mnt + "/WINDOWS"));
    });
    window.showMountedDevices();
    window.setFolderChooser({});
    ASSERT_TRUE(window.mountedDevicesPanel());
    ASSERT_TRUE(QTest::qWaitForWindowExposed(window.mountedDevicesPanel()));
    EXPECT_EQ(window.mountedDevicesPanel()->windowModality(), Qt::ApplicationModal);
    EXPECT_EQ(shown(window.entries()),
              (std::vector<std::string>{std::string(kGUID) + " | C: | /dev/fakedisk0 | WINSYS",
                                        "- | D: | /dev/fakedisk1 | STICK",
                                        "- | F: | /dev/fakedisk0 | partition at 4096 blocks"}));
    judgeByHivexget(window.entries(), hive);

    // The table: its columns by identifier, its rows as entered.
    QTableView* table = window.mountedDevicesTable();
    ASSERT_TRUE(table);
    QAbstractItemModel* m = table->model();
    ASSERT_EQ(m->columnCount(), 4);
    QStringList ids;
    for (int i = 0; i < 4; i++) ids << m->headerData(i, Qt::Horizontal, Qt::UserRole).toString();
    EXPECT_EQ(ids, (QStringList{"uuid", "drive", "disk", "partition"}));
    ASSERT_EQ(m->rowCount(), 3);
    EXPECT_EQ(m->data(m->index(1, 3)).toString(), "STICK");
    EXPECT_FALSE(m->data(m->index(1, 0)).isValid()) << "a row lacks the keys no value supplied";
    apptest::saveShot(window.mountedDevicesPanel(), "mounted-devices");
    window.mountedDevicesPanel()->close();

    // Nothing was written.
    c.shutDownPartMapController();
    EXPECT_TRUE(h.imageBytes() == before) << "the Windows disk changed";
    EXPECT_EQ(testkit::run("sha256sum " + testkit::quote(stick)).out, stickBefore);
}

TEST(MountedDevicesWindow, AMountedFATPartitionOfALoopDiskIsReadAndLeftByteIdentical) {
    if (geteuid() != 0 || !fs::exists("/dev/loop-control")) GTEST_SKIP() << "loop devices and mounts need root";
    if (!haveTools()) GTEST_SKIP() << "sfdisk, mkfs.fat, mtools and libhivex-bin are needed (scripts/packages)";
    // The mount lives and dies with this process.
    if (const std::string why = testkit::enter_private_mounts(); !why.empty()) GTEST_SKIP() << why;
    AppHarness h;
    const std::string hive = makeWindowsDisk(h.image, h.tmp.path());
    const std::string before = testkit::run("sha256sum < " + testkit::quote(h.image)).out;
    std::vector<MountedDevicesRow> rows;
    std::string diskName;
    {
        testkit::LoopDevice loop(h.image);
        ASSERT_FALSE(loop.path().empty()) << loop.error();
        const std::string part = loop.path() + "p1";
        // A kernel without table parsers is told the partitions by partx.
        if (!fs::exists(part)) testkit::run("partx -a " + loop.path());
        ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(part); })) << part << " did not appear";
        const std::string mnt = h.tmp.file("mnt");
        fs::create_directories(mnt);
        ReadOnlyFATMount mount(part, mnt);
        if (!mount.mounted()) GTEST_SKIP() << "mounting " << part << " read-only: " << mount.why();
        ASSERT_EQ(testkit::run("findmnt -no SOURCE -T " + testkit::quote(mnt + "/WINDOWS")).out, part + "\n");

        // The machine's own disk session and device opening.
        QVMainController& c = h.launch([](QVMainControllerOptions& o) {
            o.makeDiskArbitration = nullptr;
            o.openDevice = nullptr;
        });
        SupportController support(h.partMapController);
        MountedDevices& window = MountedDevices::mountedDevices();
        window.setController(&c);
        // A folder of the volume in another letter case.
        ASSERT_TRUE(window.showMountedDevicesForFolder(QString::fromStdString(mnt + "/windows")));
        rows = window.entries();
        diskName = fs::path(h.image).filename().string();
        apptest::saveShot(window.mountedDevicesPanel(), "mounted-devices-loop");
        window.mountedDevicesPanel()->close();
        c.shutDownPartMapController();
        h.controller.reset();
    }
    EXPECT_EQ(shown(rows), (std::vector<std::string>{std::string(kGUID) + " | C: | " + diskName + " | WINSYS",
                                                     "- | D: | - | partition at 2048 blocks",
                                                     "- | F: | " + diskName + " | partition at 4096 blocks"}));
    judgeByHivexget(rows, hive);
    EXPECT_EQ(testkit::run("sha256sum < " + testkit::quote(h.image)).out, before) << "the image changed";
}
