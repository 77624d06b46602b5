// Requests through udisks2 on a private system bus of the test's own
// (dbus-daemon and udisksd started here, root only).
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <sys/mount.h>

#include "base/HVMainThread.h"
#include "disk/DiskTestSupport.h"
#include "platform/diskarbitration/DAStatus.h"

using namespace disktest;

namespace {

// Checks requests against a real udisksd on a dbus-daemon of the test's own. The fixture starts
// the bus, points DBUS_SYSTEM_BUS_ADDRESS at it, starts udisksd and waits until it answers. One
// test sends requests directly for a device that does not exist; the other goes through a session
// and follows a loop disk's partition from mount to busy unmount to unmount.
constexpr const char* kUDisksd = "/usr/libexec/udisks2/udisksd";

class DiskArbUDisks : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0) GTEST_SKIP() << "a private system bus with udisksd needs root";
        if (!haveTool("dbus-daemon") || access(kUDisksd, X_OK) != 0)
            GTEST_SKIP() << "dbus-daemon or udisks2 is not installed (scripts/packages/disk.txt lists them)";
        // udisksd mounts in the test's own mount namespace.
        ASSERT_EQ(testkit::private_mount_namespace(), "");
        const char* old = getenv("DBUS_SYSTEM_BUS_ADDRESS");
        if (old) savedAddress = old;
        hadAddress = old != nullptr;
        std::string socket = (tmp.path / "bus").string();
        writeFile(tmp.path / "bus.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig><type>system</type><listen>unix:path=" + socket + "</listen><auth>EXTERNAL</auth>"
                  "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/>"
                  "<allow send_destination=\"*\"/><allow receive_sender=\"*\"/></policy></busconfig>\n");
        bus = spawnDaemon({"dbus-daemon", "--nofork", "--config-file=" + (tmp.path / "bus.conf").string()});
        ASSERT_GT(bus, 0);
        // udisksd connects to the bus as it starts, so the socket has to accept connections before
        // it is spawned.
        ASSERT_TRUE(testkit::wait_until([&] { return testkit::socket_accepts(socket); })) << "no bus";
        // Set before udisksd is spawned, which takes the address from the environment it inherits.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket).c_str(), 1);
        udisksd = spawnDaemon({kUDisksd, "--no-sigint"});
        ASSERT_GT(udisksd, 0);
        ASSERT_TRUE(testkit::wait_until([] { return HVDiskActions::udisksAvailable(); })) << "udisksd never answered";
    }
    void TearDown() override {
        session.reset();
        // Later mounts go first, and the lazy detach works even while the holder still has its
        // working folder there. The loop device is let go only after this.
        for (auto it = mounted.rbegin(); it != mounted.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
        loopDevice.reset();
        stopDaemon(holder);
        // udisksd is stopped while its bus still runs.
        stopDaemon(udisksd);
        stopDaemon(bus);
        if (hadAddress)
            setenv("DBUS_SYSTEM_BUS_ADDRESS", savedAddress.c_str(), 1);
        else
            unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
        HVMainThread::drain();
    }

    TempDir tmp;
    std::unique_ptr<testkit::LoopDevice> loopDevice;
    pid_t bus = -1, udisksd = -1, holder = -1;
    bool hadAddress = false;
    std::string savedAddress, loop;
    std::vector<std::string> mounted;
    std::shared_ptr<HVDiskArbitration> session;
};

TEST_F(DiskArbUDisks, UnknownDeviceIsAMappedFailure) {
    ASSERT_TRUE(HVDiskActions::udisksAvailable());
    // Naming this backend keeps the answer udisks2's own, without the system calls that the
    // automatic choice can turn to.
    HVDiskActions actions(HVDiskActions::Backend::UDisks);
    for (auto r : {actions.mount({"/dev/qv-no-such-disk", "ext4", ""}, "", 0),
                   actions.unmount({"/dev/qv-no-such-disk", "ext4", ""}, 0),
                   actions.rename({"/dev/qv-no-such-disk", "ext4", ""}, "New")}) {
        EXPECT_FALSE(r.ok());
        EXPECT_EQ(r.status, HVDAStatus::NotFound);
        EXPECT_EQ(r.reason, "No udisks2 object for /dev/qv-no-such-disk");
    }
}

TEST_F(DiskArbUDisks, MountBusyUnmountAndUnmount) {
    // udisksd learns of new devices and their filesystems from udev.
    if (access("/run/udev/control", F_OK) != 0) GTEST_SKIP() << "udisksd needs a running udev daemon";
    std::string image = (tmp.path / "u.img").string();
    ASSERT_EQ(run({"truncate", "-s", "64M", image}).status, 0);
    ASSERT_EQ(run({"sgdisk", "-n1:2048:+24M", "-t1:8300", image}).status, 0);
    // The partition starts at sector 2048, and 2048 * 512 = 1048576, so the filesystem is written
    // exactly where the partition begins.
    ASSERT_EQ(run({"mkfs.ext4", "-q", "-F", "-E", "offset=1048576", image, "24M"}).status, 0);
    std::string why;
    loop = attachLoop(loopDevice, image, &why);
    ASSERT_FALSE(loop.empty()) << why;
    // Waits for udev to finish its queued events, since udisksd learns of the partition from them.
    run({"udevadm", "settle"});
    // Drops the five characters of "/dev/": "/dev/loop7" gives "loop7", whose first partition is
    // "loop7p1".
    std::string name = loop.substr(5);

    HVDiskArbitration::Options o;
    o.actions = HVDiskActions::Backend::UDisks;
    session = HVDiskArbitration::create(o);
    RecordingDelegate rec;
    // Reports about the machine's other disks are left out, so the line counts below depend on
    // this partition alone.
    rec.only = [&](const std::string& n) { return n == name + "p1"; };
    session->setDelegate(&rec);
    auto p1 = session->diskFromBSDName(name + "p1");
    ASSERT_TRUE(p1);
    // Results arrive on the main thread, so it is drained while waiting. n counts all lines since
    // the start of the test, hence 1, 2 and 3.
    auto wait = [&](size_t n) {
        return testkit::wait_until([&] {
            HVMainThread::drainWaiting(20);
            return rec.lines.size() >= n;
        });
    };
    p1->mount();
    ASSERT_TRUE(wait(1));
    ASSERT_EQ(rec.lines.back(), "mounted " + name + "p1");
    // Drops the description read before the mount, so that the path comes from a new one.
    p1->flushCachedInformation();
    std::string where = p1->volumePath();
    ASSERT_FALSE(where.empty());
    // Noted at once, so TearDown detaches the volume if a later check ends the test early.
    mounted.push_back(where);

    holder = spawnDaemon({"sleep", "600"}, where);  // its working folder keeps the volume busy
    ASSERT_GT(holder, 0);
    // The volume is busy only once the child runs in that folder, and an unmount sent sooner could
    // succeed. The exe check also waits until the child has become sleep.
    ASSERT_TRUE(testkit::wait_until([&] {
        std::error_code ec;
        return std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/cwd", ec) == where &&
               std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/exe", ec).filename() == "sleep";
    })) << "the holder never ran in " << where;
    p1->unmount();
    ASSERT_TRUE(wait(2));
    EXPECT_EQ(rec.lines.back(), "unmount-failed " + name + "p1 Device busy");
    stopDaemon(holder);
    p1->unmount();
    ASSERT_TRUE(wait(3));
    EXPECT_EQ(rec.lines.back(), "unmounted " + name + "p1");
    // The volume is already unmounted, so TearDown has nothing left to detach.
    mounted.clear();
    // rec is local to this test, while the session lives on in the fixture until TearDown.
    session->setDelegate(nullptr);
}

}  // namespace
