// diskgrant's pieces in-process: the bucket of a device name, the access
// cache with a counting authority (rights bound to the medium), and the
// framing of the request stream.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "DiskgrantTestSupport.h"
#include "authorization/dg_access.h"
#include "authorization/dg_authority.h"
#include "authorization/dg_device.h"
#include "authorization/dg_listing.h"
#include "authorization/dg_wire.h"

// The authority of these tests: a verdict per action and device, and a count.
static std::map<std::string, dg_verdict> gVerdicts;
// Raised by every call of the stub below, refusals included, so a test can tell an answer out of
// the cache (count unchanged) from one that reached the authority. It is process-wide, hence the
// reset in SetUp.
static int gChecks;

void dg_authority_init(void) {}
// Defined here under the authority's own name, so the access cache calls this function. The key is
// the action, one space and the canonical name, or "-" where there is no device. A key that is not
// in gVerdicts is refused, so a test lists just what it grants.
dg_verdict dg_authority_check(const dg_caller*, const char* action, const dg_device* device, int) {
    gChecks++;
    auto it = gVerdicts.find(std::string(action) + " " + (device ? device->canonical : "-"));
    return it == gVerdicts.end() ? DG_REFUSED : it->second;
}

namespace {

dg_auth* newAuth() { return static_cast<dg_auth*>(calloc(1, sizeof(dg_auth))); }

// The cache, the verdicts, the count and global_allow outlive a test object, so this fixture
// resets them around each test. Tests go through ask(), which builds the device and returns what
// get_access returns: 0, or -1 with errno set.
class AccessCache : public ::testing::Test {
protected:
    void SetUp() override {
        gVerdicts.clear();
        gChecks = 0;
        global_allow = 0;
    }
    void TearDown() override {
        // head is a reference to the bucket's slot, not a copy of the pointer. Revoking at level 0
        // drops the whole entry and the slot moves on to the next one, which is what ends the
        // inner loop.
        for (auto& head : access_cache)
            while (head) revoke_access(head->device, 0);
    }
    // The device as a request resolves it: its name, number and medium.
    static dg_device device(const char* name, dev_t rdev = 0x0700, uint64_t diskseq = 7) {
        dg_device d{};
        snprintf(d.canonical, sizeof d.canonical, "%s", name);
        d.rdev = rdev;
        d.diskseq = diskseq;
        // The zeroed struct would hold 0 here, which is a valid descriptor number; -1 says that no
        // node is open.
        d.node = -1;
        return d;
    }
    // The defaults are the same on each call, so two asks for one name mean one medium and the
    // second can be answered from the cache. The default diskseq must not be 0, because a right
    // granted under 0 is not remembered.
    int ask(const char* name, int level, dev_t rdev = 0x0700, uint64_t diskseq = 7) {
        const dg_device d = device(name, rdev, diskseq);
        return get_access(&caller_, newAuth(), &d, level, 0);
    }
    dg_caller caller_{};
};

TEST(DiskgrantBucket, NamesHashAsSigned8BitBytes) {
    struct Case {
        const char* name;
        uint32_t bucket;
    } cases[] = {
        {"", 0x239},             // the seed alone
        {"/dev/sda", 144},
        {"/dev/\xc3\xa9", 533},  // bytes above 0x7f widen as negative numbers
        {"/dev/loop100", 944},
        {"/dev/loop200", 944},
    };
    // In /dev/\xc3\xa9 the byte 0xc3 counts as -61, not 195. The two loop names share bucket 944,
    // and the next test needs that collision to get two entries into one chain.
    for (auto& c : cases) EXPECT_EQ(dg_bucket(c.name), c.bucket) << c.name;
}

TEST_F(AccessCache, OneBucketHoldsBothDevicesAndRevokingOneKeepsTheOther) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/loop100"] = DG_GRANTED;
    gVerdicts["com.halvorn.repartition.disk /dev/loop200"] = DG_GRANTED;
    // Level 0 asks for the readpartitionmap action and level 1 for the repartition action. Each
    // device has a verdict for just one of them, so asking with the wrong level would be refused.
    ASSERT_EQ(ask("/dev/loop100", 0), 0);
    ASSERT_EQ(ask("/dev/loop200", 1), 0);
    uint32_t b1, b2;
    ASSERT_NE(access_entry_from_name("/dev/loop100", &b1), nullptr);
    ASSERT_NE(access_entry_from_name("/dev/loop200", &b2), nullptr);
    // The rest of the test means something only if both entries hang in one chain. If the hash
    // changes, pick two other names that collide.
    EXPECT_EQ(b1, b2);

    // Revoking the newer head, then the older one, each leaves the other.
    revoke_access("/dev/loop200", 0);
    ASSERT_NE(access_entry_from_name("/dev/loop100", nullptr), nullptr);
    EXPECT_EQ(access_entry_from_name("/dev/loop200", nullptr), nullptr);
    // The entry was dropped, so this goes back to the authority and puts /dev/loop200 at the head
    // again, in front of /dev/loop100. The next revoke therefore takes out the older entry behind
    // it.
    ASSERT_EQ(ask("/dev/loop200", 1), 0);
    revoke_access("/dev/loop100", 0);
    access_entry* left = access_entry_from_name("/dev/loop200", nullptr);
    ASSERT_NE(left, nullptr);
    EXPECT_EQ(left->level, 1);
    // back holds the address of the pointer that leads to the entry. For the first entry of a
    // chain that is the bucket's own slot, and unlinking a neighbour must leave it so.
    EXPECT_EQ(left->back, &access_cache[b1]);
    // One check for /dev/loop100 and two for /dev/loop200, the second after its revoke. The
    // lookups by name ask nothing.
    EXPECT_EQ(gChecks, 3);
}

// The steps share one entry and depend on their order. A write right also answers reads, so the
// first read costs no check. Revoking write leaves the read right, while revoking read removes
// both: after it, read and write are each asked anew, taking the count from 2 to 4.
TEST_F(AccessCache, LevelsRiseWithGrantsAndFallWithRevokes) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/sdb"] = DG_GRANTED;
    gVerdicts["com.halvorn.repartition.disk /dev/sdb"] = DG_GRANTED;
    struct Step {
        const char* what;  // "read", "write", "revoke read", "revoke write"
        int result;        // of the request: 0, or the errno of -1
        int checksAfter;
    } steps[] = {
        {"write", 0, 1},        {"read", 0, 1},         {"revoke write", 0, 1}, {"read", 0, 1},
        {"write", 0, 2},        {"revoke read", 0, 2},  {"read", 0, 3},         {"write", 0, 4},
        {"revoke write", 0, 4}, {"revoke write", ENOENT, 4},  // no write right left to drop
        {"read", 0, 4},         {"revoke read", 0, 4},  {"revoke read", ENOENT, 4},
    };
    for (auto& s : steps) {
        const std::string w = s.what;
        // errno is compared only when the request fails; clearing it keeps an ENOENT of an earlier
        // step from passing for this one's.
        errno = 0;
        const int r = w == "read" || w == "write" ? ask("/dev/sdb", w == "write")
                                                  : revoke_access("/dev/sdb", w == "revoke write");
        EXPECT_EQ(r == 0 ? 0 : errno, s.result) << w;
        EXPECT_EQ(gChecks, s.checksAfter) << "after " << w;
    }
}

TEST_F(AccessCache, ARightCountsOnlyForTheMediumItWasGrantedFor) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/loop3p1"] = DG_GRANTED;
    struct Step {
        const char* what;
        dev_t rdev;
        uint64_t diskseq;
        bool asked;  // the authority was asked again
    } steps[] = {
        {"the medium it was granted for", 0x10301, 40, false},
        {"another image attached at the same name", 0x10301, 41, true},
        {"that image again", 0x10301, 41, false},
        {"another device number under the name", 0x10302, 41, true},
        {"a disk the kernel gives no diskseq", 0x10302, 0, true},
        {"and once more: never remembered", 0x10302, 0, true},
    };
    ASSERT_EQ(ask("/dev/loop3p1", 0, 0x10301, 40), 0);
    // Each step starts from what the one before left in the cache. The entry holds one medium, so
    // diskseq 41 replaces 40 and is then answered without a check, until the device number changes
    // from 0x10301 to 0x10302.
    for (auto& s : steps) {
        const int before = gChecks;
        EXPECT_EQ(ask("/dev/loop3p1", 0, s.rdev, s.diskseq), 0) << s.what;
        EXPECT_EQ(gChecks - before, s.asked ? 1 : 0) << s.what;
    }
    // A new medium refused: the old right is gone too, also for its own medium.
    ASSERT_EQ(ask("/dev/loop3p1", 0, 0x10301, 41), 0);
    // From here the authority refuses everything, so a 0 could come only from the cache.
    gVerdicts.clear();
    ASSERT_EQ(ask("/dev/loop3p1", 0, 0x10301, 42), -1);
    EXPECT_EQ(access_entry_from_name("/dev/loop3p1", nullptr), nullptr);
    // Diskseq 41 was granted just before 42 was refused. The -1 shows that the refusal dropped the
    // entry instead of leaving it for the earlier medium.
    EXPECT_EQ(ask("/dev/loop3p1", 0, 0x10301, 41), -1);
}

TEST_F(AccessCache, RefusedAndCancelledAnswerEaccesAndRememberNothing) {
    gVerdicts["com.halvorn.readpartitionmap.disk /dev/sdc"] = DG_DISMISSED;
    gVerdicts["com.halvorn.repartition.disk /dev/sdc"] = DG_FAILED;
    // Level 0 comes twice so that a remembered refusal would show: the count would stop at 2
    // instead of reaching 3.
    for (int level : {0, 1, 0}) {
        errno = 0;
        EXPECT_EQ(ask("/dev/sdc", level), -1);
        EXPECT_EQ(errno, EACCES);
    }
    EXPECT_EQ(access_entry_from_name("/dev/sdc", nullptr), nullptr);
    EXPECT_EQ(gChecks, 3);
}

TEST_F(AccessCache, AllDisksSkipsEveryCheckAndTheCache) {
    // No verdict is set in this test, so a request that did reach the authority would be refused
    // as well as counted. SetUp puts the flag back to 0 for the next test of the fixture.
    global_allow = 1;
    EXPECT_EQ(ask("/dev/sdd", 1), 0);
    EXPECT_EQ(ask("/dev/sdd", 0), 0);
    EXPECT_EQ(gChecks, 0);
    EXPECT_EQ(access_entry_from_name("/dev/sdd", nullptr), nullptr);
}

// A sysfs tree and a udev database made in a folder of the test, shaped as
// the kernel and udev shape them.
struct FakeSysfs {
    dgtest::TempDir dir;
    // These initialisers read dir.path, and members are initialised in the order of their
    // declaration, so dir has to stay above them.
    std::filesystem::path sys = dir.path / "sys", udev = dir.path / "udev";
    static void file(const std::filesystem::path& p, const std::string& text) {
        std::filesystem::create_directories(p.parent_path());
        // The temporary stream is closed at the end of the statement, so the text is on file
        // before the code under test reads it.
        std::ofstream(p) << text;
    }
    // A disk's folder with its uevent, its number's link in dev/block, and
    // its partitions (numbered on from the disk's).
    std::filesystem::path disk(const std::string& where, const std::string& name, const std::string& dev,
                               const std::vector<std::string>& parts = {}) {
        const auto folder = sys / "devices" / where / "block" / name;
        file(folder / "dev", dev + "\n");
        file(folder / "uevent", "MAJOR=x\nDEVNAME=" + name + "\nDEVTYPE=disk\n");
        std::filesystem::create_directories(sys / "dev/block");
        // The target is relative to sys/dev/block, so ../../ leads back to sys and the link
        // resolves inside the test's folder, never in the machine's real /sys.
        std::filesystem::create_symlink("../../devices/" + where + "/block/" + name, sys / "dev/block" / dev);
        const std::string major = dev.substr(0, dev.find(':'));
        int minor = std::stoi(dev.substr(dev.find(':') + 1));
        for (size_t i = 0; i < parts.size(); i++) {
            // Raised before use: a disk 8:16 gets its first partition at 8:17 and its second at
            // 8:18.
            const std::string pdev = major + ":" + std::to_string(++minor);
            file(folder / parts[i] / "dev", pdev + "\n");
            file(folder / parts[i] / "partition", std::to_string(i + 1) + "\n");
            file(folder / parts[i] / "uevent", "DEVNAME=" + parts[i] + "\nDEVTYPE=partition\n");
            std::filesystem::create_symlink("../../devices/" + where + "/block/" + name + "/" + parts[i],
                                            sys / "dev/block" / pdev);
        }
        return folder;
    }
};

// The whole disk, its diskseq and the drive's details come from the disk a
// device belongs to.
TEST(DiskgrantDrive, DetailsAndMediumComeFromTheWholeDisk) {
    FakeSysfs fake;
    ASSERT_FALSE(fake.dir.path.empty());
    const auto& sys = fake.sys;
    const auto& udev = fake.udev;
    auto file = FakeSysfs::file;
    auto disk = [&](const std::string& where, const std::string& name, const std::string& dev,
                    const std::vector<std::string>& parts) { return fake.disk(where, name, dev, parts); };
    const auto sdb = disk("pci0000:00/0000:00:14.0/usb2/2-1/2-1:1.0/host6/target6:0:0/6:0:0:0", "sdb", "8:16",
                          {"sdb1", "sdb2"});
    // The kernel's flag is 0 for this stick, yet the cases expect removable to be 1: a drive on
    // USB counts as removable whatever this file says.
    file(sdb / "removable", "0\n");
    file(sdb / "diskseq", "31\n");
    file(udev / "b8:16", "S:disk/by-id/usb-x\nE:ID_BUS=usb\nE:ID_SERIAL=Kingston_DT_101_AA11\nE:ID_SERIAL_SHORT=AA11\n");
    const auto vda = disk("pci0000:00/0000:00:05.0/virtio2", "vda", "252:0", {"vda1"});
    file(vda / "removable", "0\n");
    // Becomes "QV-SERIAL 7": the blanks at both ends go, the control byte is dropped and the two
    // inner spaces shrink to one.
    file(vda / "serial", " QV-SER\x01IAL  7 \n");
    file(vda / "diskseq", "2\n");
    const auto sr0 = disk("pci0000:00/0000:00:1f.2/ata1/host0/target0:0:0/0:0:0:0", "sr0", "11:0", {});
    file(sr0 / "removable", "1\n");
    const auto nvme = disk("pci0000:00/0000:00:1d.0/0000:3d:00.0/nvme/nvme0", "nvme0n1", "259:0", {"nvme0n1p1"});
    file(nvme / "removable", "0\n");
    // An NVMe drive has its serial in the device folder below the disk, unlike vda above, which
    // has it in the disk's own folder. Neither has a udev entry here, so sysfs is the only source.
    file(nvme / "device/serial", "  S4EWNX0N  \n");

    struct Case {
        dev_t device, whole;
        uint64_t diskseq;
        const char* serial;
        int removable;
    } cases[] = {
        {makedev(8, 18), makedev(8, 16), 31, "AA11", 1},       // a partition on a USB stick: udev's short serial
        {makedev(8, 16), makedev(8, 16), 31, "AA11", 1},
        {makedev(252, 1), makedev(252, 0), 2, "QV-SERIAL 7", 0},  // the driver's serial, made printable
        {makedev(11, 0), makedev(11, 0), 0, "", 1},            // removable media, no diskseq, no serial
        {makedev(259, 1), makedev(259, 0), 0, "S4EWNX0N", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(major(c.device)) + ":" + std::to_string(minor(c.device)));
        EXPECT_EQ(dg_whole_disk(sys.c_str(), c.device), c.whole);
        EXPECT_EQ(dg_disk_seq(sys.c_str(), c.device), c.diskseq);
        // Left uninitialised on purpose of the check: dg_drive_details has to fill both fields
        // itself, also the empty serial of sr0.
        dg_drive drive;
        dg_drive_details(sys.c_str(), udev.c_str(), c.device, &drive);
        EXPECT_STREQ(drive.serial, c.serial);
        EXPECT_EQ(drive.removable, c.removable);
    }
}

// What counts as the disk for its listing: its partitions, the devices
// built on them (and those built on these), filesystems whose mount names
// one of them, and swap areas on them.
TEST(DiskgrantListing, TargetsAreTheDiskItsPartitionsAndWhatIsBuiltOnThem) {
    FakeSysfs fake;
    ASSERT_FALSE(fake.dir.path.empty());
    const auto sdc = fake.disk("pci0000:00/ata2/host1/target1:0:0/1:0:0:0", "sdc", "8:32", {"sdc1", "sdc2"});
    const auto dm0 = fake.disk("virtual", "dm-0", "254:0");
    const auto dm1 = fake.disk("virtual", "dm-1", "254:1");
    fake.disk("virtual", "dm-7", "254:7");  // built on another disk
    // The chain is two steps deep: dm-0 holds the partition sdc2 and dm-1 holds dm-0. Finding dm-1
    // from sdc takes following the holders of holders.
    std::filesystem::create_directories(sdc / "sdc2/holders");
    std::filesystem::create_symlink(dm0, sdc / "sdc2/holders/dm-0");
    std::filesystem::create_directories(dm0 / "holders");
    std::filesystem::create_symlink(dm1, dm0 / "holders/dm-1");
    const auto mountinfo = fake.dir.path / "mountinfo", swaps = fake.dir.path / "swaps";
    // The third field is the filesystem's device number and the source follows the type after the
    // dash. The ext4 line matches by number; 0:51, 0:52 and 0:54 belong to no block device and are
    // found through their source. 0:53 names dm-7, so it must show up only for that device.
    FakeSysfs::file(mountinfo,
                    "22 1 8:33 / /data rw - ext4 /dev/sdc1 rw\n"
                    "23 1 0:51 / /home rw shared:1 - btrfs /dev/dm-1 rw\n"          // st_dev of its own
                    "24 1 0:52 / /mnt/usb\\040stick rw - fuseblk /dev/sdc2 rw\n"  // FUSE, named by its source
                    "25 1 0:53 / /other rw - btrfs /dev/dm-7 rw\n"
                    "26 1 0:54 / /fake rw - fuse /dev/sdc rwx\n");
    FakeSysfs::file(swaps,
                    "Filename\t\t\t\tType\t\tSize\t\tUsed\t\tPriority\n"
                    "/dev/sdc1                               partition\t1048572\t\t0\t\t-2\n"
                    "/swap\\040file                          file\t\t1048572\t\t0\t\t-3\n");
    struct Case {
        dev_t device;
        std::set<dev_t> blocks, filesystems;
        std::set<std::string> kernel;
    } cases[] = {
        {makedev(8, 32),
         {makedev(8, 32), makedev(8, 33), makedev(8, 34), makedev(254, 0), makedev(254, 1)},
         {makedev(8, 32), makedev(8, 33), makedev(8, 34), makedev(254, 0), makedev(254, 1), makedev(0, 51),
          makedev(0, 52), makedev(0, 54)},
         {"dm-0", "dm-1", "swap"}},
        {makedev(8, 33), {makedev(8, 33)}, {makedev(8, 33)}, {"swap"}},  // a partition alone
        {makedev(254, 7), {makedev(254, 7)}, {makedev(254, 7), makedev(0, 53)}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(major(c.device)) + ":" + std::to_string(minor(c.device)));
        dg_targets t;
        dg_collect_targets(c.device, fake.sys.c_str(), mountinfo.c_str(), swaps.c_str(), &t);
        EXPECT_EQ(std::set<dev_t>(t.block, t.block + t.blocks), c.blocks);
        // The set above hides duplicates, so the plain count is compared too.
        EXPECT_EQ(t.blocks, c.blocks.size()) << "no device twice";
        EXPECT_EQ(std::set<dev_t>(t.fs, t.fs + t.filesystems), c.filesystems);
        EXPECT_EQ(std::set<std::string>(t.kernel, t.kernel + t.kernelUsers), c.kernel);
    }
}

// The listing's frame: what the walk wrote, then the end marker only when it
// finished; a walk that fails or runs past the limit gets the abort marker,
// the latter with the stall message.
int walkWrites(int out, void*) { return write(out, "p1\ncinit\nLroot\n", 15) == 15 ? 0 : -1; }
int walkFails(int out, void*) { return -1; }
int walkStalls(int out, void*) {
    walkWrites(out, nullptr);
    // Returns only after a handled signal, so this walk lasts until it is killed. What it wrote
    // before must still reach the reader, ahead of the abort marker.
    pause();
    return 0;
}

TEST(DiskgrantListing, TheWalkRunsInAChildStoppedAfterItsLimit) {
    struct Case {
        int (*walk)(int, void*);
        std::string stream;
        bool stalled;
    } cases[] = {
        {walkWrites, "p1\ncinit\nLroot\n---com.halvorn.diskgrant.END---\n", false},
        {walkFails, "\n---com.halvorn.diskgrant.ABORT---\n", false},
        {walkStalls, "p1\ncinit\nLroot\n\n---com.halvorn.diskgrant.ABORT---\n", true},
    };
    for (const Case& c : cases) {
        int sv[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        testing::internal::CaptureStderr();
        dg_list_bounded(sv[0], "/dev/sdq", 1, c.walk, nullptr);
        const std::string err = testing::internal::GetCapturedStderr();
        // The read loop below ends only when no copy of this end is open any more, so it also
        // needs the walk's child to be gone. The streams are short enough to wait in the socket
        // until then.
        close(sv[0]);
        std::string got;
        char buf[256];
        for (ssize_t n; (n = read(sv[1], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
        close(sv[1]);
        EXPECT_EQ(got, c.stream);
        EXPECT_EQ(err, c.stalled ? "diskgrant: lsof stalled, killing (disk /dev/sdq)\n" : "");
    }
}

// The framing: lines and raw form bytes from one buffer.
class Framing : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv_), 0);
        dg_reader_init(&r_, sv_[1]);
    }
    void TearDown() override {
        close(sv_[0]);
        close(sv_[1]);
    }
    // Everything is written before the first read, on one thread, so a stream has to fit the
    // socket's buffer; the longest here is 8206 bytes. The shutdown gives the reader its end of
    // input while the descriptor stays open for TearDown.
    void sendAndClose(const std::string& s) {
        ASSERT_EQ(write(sv_[0], s.data(), s.size()), static_cast<ssize_t>(s.size()));
        shutdown(sv_[0], SHUT_WR);
    }
    std::string line(int* newline = nullptr) {
        static char buf[kDGLineLimit + 1];
        size_t n;
        int nl;
        // The end of input gets a text of its own because an empty line is a valid result and
        // comes back as "". In that case newline is left untouched.
        if (dg_read_line(&r_, buf, &n, &nl) == 0) return "<end>";
        if (newline) *newline = nl;
        return std::string(buf, n);
    }
    int sv_[2];
    dg_reader r_;
};

TEST_F(Framing, FormBytesBehindALineAreTakenRawEvenWithNewlines) {
    std::string form(32, '\n');
    form[5] = 'x';
    sendAndClose("read /dev/sda\n" + form + "revoke read /dev/sda\n");
    EXPECT_EQ(line(), "read /dev/sda");
    unsigned char got[32];
    // The form was already in the socket when the first line was read, so bytes the reader took in
    // ahead must be handed out here. Taking exactly 32 leaves the next command whole.
    ASSERT_EQ(dg_read_exact(&r_, got, 32), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(got), 32), form);
    EXPECT_EQ(line(), "revoke read /dev/sda");
    EXPECT_EQ(line(), "<end>");
}

TEST_F(Framing, LongLinesComeInPiecesOf4095Bytes) {
    const std::string longLine(4095 + 10, 'a');
    sendAndClose(longLine + "\n" + std::string(4095, 'b') + "\nlast");
    int nl = -1;
    EXPECT_EQ(line(&nl), std::string(4095, 'a'));
    EXPECT_EQ(nl, 0);
    // The line has 4105 bytes, so after the first piece of 4095 there are 10 left. The flag is 0
    // for a piece that was cut and 1 for the one the newline ended.
    EXPECT_EQ(line(&nl), std::string(10, 'a'));
    EXPECT_EQ(nl, 1);
    // Exactly 4095 bytes: the newline is a line of its own, the empty line.
    EXPECT_EQ(line(), std::string(4095, 'b'));
    EXPECT_EQ(line(), "");
    EXPECT_EQ(line(&nl), "last");
    // This line was ended by the end of input, not by a newline, so the flag is 0 although nothing
    // was cut.
    EXPECT_EQ(nl, 0);
    EXPECT_EQ(line(), "<end>");
}

TEST_F(Framing, AShortFormIsAnErrorAtTheEndOfInput) {
    sendAndClose("read /dev/sda\n0123456789");
    EXPECT_EQ(line(), "read /dev/sda");
    unsigned char got[32];
    // Only 10 of the 32 bytes arrive before the end. That is a failure, not a short count, so a
    // caller never takes a half-filled form for a whole one.
    EXPECT_EQ(dg_read_exact(&r_, got, 32), -1);
}

TEST(DiskgrantReplies, TextsOfTheAuthenticationErrorsAreOurOwn) {
    // On Linux strerror has unrelated texts for 80 and 81, so these two cannot come from it;
    // EACCES does get the system's text.
    EXPECT_STREQ(dg_error_text(80), "Authentication error");
    EXPECT_STREQ(dg_error_text(81), "Need authenticator");
    EXPECT_STREQ(dg_error_text(EACCES), strerror(EACCES));
}

}  // namespace
