// HFS resizes, wraps, unwraps and case conversions committed by an
// operations controller of their own on a disk whose writes stay volatile
// until a sync, cut at every write of the commit (a long commit's cuts
// shared out over several test cases): either the power fails (a random
// part of the unsynced writes reaches the disk) or the process dies (every
// write handed to the disk stays). After every cut, the map as read again names a
// volume whose every file sleuthkit reads back with its bytes (tsk_recover,
// through a wrapper where there is one), the volume opens for writing (the
// open checks what was left in use), and the support object never calls a
// volume valid that does not. Volumes: an xorriso HFS+ volume of 760 files
// in 24 folders, copied into a GUID partition made by sgdisk, and a
// journaled volume of our own format filled through the engine. A wrapper
// that a cut wrapped resize (or a damaged header node) leaves torn around a
// sound volume is offered for repair by `qvdrive show`, and `qvdrive repair`
// gives back a volume hfsutils and sleuthkit read with every file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "base/HVMainThread.h"
#include "base/engine_log.h"
#include "libfsutils/cache.h"
#include "libfsutils/hv_fd.h"
#include "libhfs/hfs.h"
#include "shared/controller/PartMapController.h"
#include "shared/gpt/GPTTestSupport.h"
#include "shared/model/PartitionMap.h"
#include "shared/model/PartitionObj.h"
#include "shared/model/PartitionSupportClass.h"
#include "shared/model/QVLog.h"
#include "shared/mover/MoverTestSupport.h"
#include "shared/mover/PowerCutDevice.h"
#include "shared/operations/PartMakeCaseInsensOperation.h"
#include "shared/operations/PartMakeCaseSensOperation.h"
#include "shared/operations/PartResizeOperation.h"
#include "shared/operations/PartUnwrapOperation.h"
#include "shared/operations/PartWrapOperation.h"
#include "shared/support/SupportContext.h"
#include "libhfs/hfs_wrapper.h"

using namespace gpttest;
using namespace movertest;

namespace {

constexpr uint64_t kBase = 2048;  // the partition's first block

struct QuietLog {
    QVLogSink old = qv_set_log_sink([](const std::string&) {});
    QuietLog() {
        HVEngineLogHooks hooks;
        hooks.systemLog = [](const std::string&) {};
        hooks.logFolder = [] { return std::string(); };
        hv_set_engine_log_hooks(hooks);
    }
    ~QuietLog() {
        qv_set_log_sink(old);
        hv_set_engine_log_hooks({});
    }
};

// Writes `blocks` 512-byte blocks of an image from block `first` (all of it
// by default) to a file of their own, sparsely.
void save(const std::vector<uint8_t>& bytes, const std::string& path, uint64_t first = 0, uint64_t blocks = 0) {
    const uint64_t from = first * 512, to = blocks ? std::min<uint64_t>(bytes.size(), from + blocks * 512) : bytes.size();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t(to - from)), 0);
    static const uint8_t zero[65536] = {};
    for (uint64_t at = from; at < to; at += sizeof zero) {
        const size_t n = size_t(std::min<uint64_t>(sizeof zero, to - at));
        if (std::memcmp(bytes.data() + at, zero, n) != 0) {
            ASSERT_EQ(::pwrite(fd, bytes.data() + at, n, off_t(at - from)), ssize_t(n));
        }
    }
    ::close(fd);
}

// A file's bytes as a number (FNV-1a), to compare with what the judge reads.
uint64_t digest(const std::string& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
    return h ^ bytes.size();
}

// A volume fixture: the disk's bytes and every file's path (from the root
// folder) and md5.
struct Fixture {
    std::vector<uint8_t> image;
    std::map<std::string, uint64_t> files;
};

std::string content(uint32_t seed) {
    std::mt19937 rng(seed);
    std::string s(100 + rng() % 30000, '\0');
    for (char& c : s) c = char(rng());
    return s;
}

// An sgdisk GUID disk of `diskBlocks` with one partition at kBase of `blocks`.
std::vector<uint8_t> guidDisk(const TempDir& dir, uint64_t diskBlocks, uint64_t blocks) {
    const std::string img = dir.path("disk.img");
    makeImage(img, diskBlocks * 512);
    EXPECT_EQ(run("sgdisk -o -a 1 -n 1:" + std::to_string(kBase) + ":" + std::to_string(kBase + blocks - 1) +
                  " -t 1:AF00 -c 1:Volume " + q(img) + " >/dev/null"),
              0);
    return readFile(img);
}

// The xorriso volume of 760 files in 24 folders, unlocked (xorriso marks
// it locked by software) and copied into the GUID partition.
bool xorrisoFixture(const TempDir& dir, Fixture* fx) {
    const std::string src = dir.path("src");
    for (int i = 0; i < 760; ++i) {
        char folder[16], name[32];
        std::snprintf(folder, sizeof folder, "d%02d", i % 24);
        std::snprintf(name, sizeof name, "file%03d.bin", i);
        std::filesystem::create_directories(src + "/" + folder);
        const std::string bytes = content(uint32_t(i + 1));
        std::ofstream(src + "/" + folder + "/" + name, std::ios::binary) << bytes;
        fx->files[std::string(folder) + "/" + name] = digest(bytes);
    }
    const std::string iso = dir.path("x.iso");
    if (run("xorriso -as mkisofs -hfsplus -V CUT -o " + q(iso) + " " + q(src) + " >/dev/null 2>&1") != 0) return false;
    std::string map;
    run("mmls -t mac " + q(iso), &map, false);
    unsigned long long start = 0, end = 0, length = 0;
    std::istringstream in(map);
    for (std::string line; std::getline(in, line);)
        if (line.find("Apple_HFS") != std::string::npos) std::sscanf(line.c_str(), "%*s %*s %llu %llu %llu", &start, &end, &length);
    if (!length) return false;
    const std::vector<uint8_t> x = readFile(iso);
    fx->image = guidDisk(dir, 2 * length + length / 2 + kBase + 4096, length);
    std::copy(x.begin() + int64_t(start * 512), x.begin() + int64_t((start + length) * 512),
              fx->image.begin() + int64_t(kBase * 512));
    for (const uint64_t header : {uint64_t(kBase * 512 + 1024), uint64_t((kBase + length) * 512 - 1024)}) fx->image[header + 6] &= 0x7F;
    return true;
}

// Our own journaled volume filling its partition, written through the
// engine: files of the root folder, every fourth deleted again.
bool journaledFixture(const TempDir& dir, Fixture* fx) {
    const uint64_t blocks = 40960;
    fx->image = guidDisk(dir, 2 * blocks + blocks / 2 + kBase + 4096, blocks);
    const std::string img = dir.path("ours.img");
    save(fx->image, img);
    hv_fd* fd = hv_fd_create(::open(img.c_str(), O_RDWR));
    cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    hfs_format_params p{};
    p.fsType = HFS_FS_HFS_PLUS;
    p.flags = HFS_FORMAT_JOURNALED;
    p.volumeName = "Ours";
    p.encoding = -1;
    p.partitionBlockSize = 512;
    hfs_volume* v = hfs_fs_create(c, kBase * 512, blocks * 512, &p);
    bool ok = v != nullptr;
    for (int i = 0; ok && i < 120; ++i) {
        const std::string name = "file" + std::to_string(i) + ".bin";
        hfs_file* f = hfs_file_open(v, HFS_ROOT_FOLDER_ID, name.c_str(), "w", 0, 0, 0);
        const std::string bytes = content(uint32_t(1000 + i)) + content(uint32_t(5000 + i));
        ok = f && hfs_write(f, 0, 0, bytes.data(), uint32_t(bytes.size())) == int64_t(bytes.size()) &&
             hfs_file_close(f) == 0;
        if (i % 4 == 3)
            ok = ok && hfs_file_delete(v, HFS_ROOT_FOLDER_ID, name.c_str()) == 0;
        else
            fx->files[name] = digest(bytes);
    }
    ok = v && hfs_close(v) == 0 && ok;
    ok = cache_close(c) == 0 && ok;
    hv_fd_close(fd);
    fx->image = readFile(img);
    return ok;
}

// What to queue: made from the map as it is read before the commit.
using MakeOp = std::function<PartOperationRef(const PartitionMapDeviceRef&, PartitionObj&)>;

struct Commit {
    bool queued = false, ok = false;
    std::string reason;
    std::vector<uint8_t> durable;
    uint64_t writes = 0;
};

// A controller of its own reads the disk and commits `make`'s operation,
// the power failing at write `cutAt` of the commit.
Commit commit(const std::vector<uint8_t>& image, const MakeOp& make, uint64_t cutAt, uint64_t seed, double keep) {
    PowerCutBackend backend(image, seed, false);
    backend.keepChance = keep;
    HVIOBackend* old = hv_set_default_io_backend(&backend);
    Commit r;
    {
        NullDiskDelegate delegate;
        auto device = std::make_shared<ImageDevice>("/dev/qvcut0", image.size(), 512);
        auto c = PartMapController::make();
        c->setDelegate(&delegate);
        hv_set_support_controller(c);
        PartMapValue map = c->partitionMapForDevice(device);
        PartitionObjRef p = map.isMap() ? partitionAtBase(*map.map, kBase) : nullptr;
        if (!p && map.isMap())
            for (const auto& q : map.map->partitions())
                if (!q->isFree() && q->size() > 1000) p = q;
        PartOperationRef op = p ? make(device, *p) : nullptr;
        if (op && c->addOperation(op)) {
            r.queued = true;
            const uint64_t before = backend.writes;
            backend.cutAtWrite = cutAt == UINT64_MAX ? UINT64_MAX : before + cutAt;
            std::optional<bool> done;
            c->commitInBackground(nullptr, [&](bool ok) { done = ok; });
            while (!done) HVMainThread::drainWaiting(1);
            c->waitForCommitThread();
            r.ok = *done;
            r.reason = c->failureReason();
            r.writes = backend.writes - before;
        } else {
            r.reason = op ? c->failureReason() : "no operation";
        }
        c->cancelBackgroundJobs();
        while (c->backgroundJobsRunning()) HVMainThread::drainWaiting(5);
        HVMainThread::drain();
        c->setDelegate(nullptr);
        hv_set_support_controller(nullptr);
    }
    hv_set_default_io_backend(old);
    r.durable = backend.durable;
    return r;
}

// The disk read again, as the program would show it: the HFS partition's
// place and whether its volume is called valid.
struct Shown {
    uint64_t base = 0, size = 0;
    bool valid = false;
};
Shown shown(const std::vector<uint8_t>& image) {
    Shown s;
    PowerCutBackend backend(image, 1, false);
    HVIOBackend* old = hv_set_default_io_backend(&backend);
    {
        NullDiskDelegate delegate;
        auto device = std::make_shared<ImageDevice>("/dev/qvcut0", image.size(), 512);
        auto c = PartMapController::make();
        c->setDelegate(&delegate);
        hv_set_support_controller(c);
        PartMapValue map = c->partitionMapForDevice(device);
        while (c->backgroundJobsRunning()) HVMainThread::drainWaiting(5);
        if (map.isMap())
            for (const auto& p : map.map->partitions())
                if (!p->isFree() && p->size() > 1000) {
                    s.base = p->base();
                    s.size = p->size();
                    auto support = PartitionSupportClass::supportObjectWithPartition(*p);
                    s.valid = support && support->filesystemIsValid(nullptr) == std::optional<bool>(true) &&
                              !p->filesystemHoldReason();
                }
        c->cancelBackgroundJobs();
        while (c->backgroundJobsRunning()) HVMainThread::drainWaiting(5);
        HVMainThread::drain();
        c->setDelegate(nullptr);
        hv_set_support_controller(nullptr);
    }
    hv_set_default_io_backend(old);
    return s;
}

// Whether the volume of the partition at `base` opens for writing (a
// wrapper's embedded volume too), on a copy of the image.
bool opensForWriting(const TempDir& dir, const std::vector<uint8_t>& image, uint64_t base, uint64_t size,
                     std::string* why) {
    const std::string img = dir.path("write.img");
    save(image, img, base, size);
    hv_fd* fd = hv_fd_create(::open(img.c_str(), O_RDWR));
    cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
    hfs_clear_errors();
    hfs_volume* v = hfs_open(c, 0, 0, size * 512, "w");
    bool ok = v != nullptr;
    if (!ok) *why = "error " + std::to_string(hfs_last_error());
    if (v && hfs_is_wrapped(v)) {
        hfs_volume* e = hfs_open_embedded(v, "w");
        ok = e != nullptr;
        if (!ok) *why = "embedded volume: error " + std::to_string(hfs_last_error());
        if (e) ok = hfs_close(e) == 0;
    }
    if (v) ok = hfs_close(v) == 0 && ok;
    cache_close(c);
    hv_fd_close(fd);
    return ok;
}

// The files sleuthkit finds missing or changed on the volume at `base`.
std::string lostFiles(const TempDir& dir, const std::vector<uint8_t>& image, uint64_t base, uint64_t size,
                      const Fixture& fx) {
    const std::string img = dir.path("judge.img"), out = dir.path("recovered");
    save(image, img, base, size);
    std::filesystem::remove_all(out);
    run("tsk_recover -a -f hfs " + q(img) + " " + q(out) + " >/dev/null 2>&1");
    std::string lost;
    int count = 0;
    for (const auto& [path, sum] : fx.files) {
        std::ifstream in(out + "/" + path, std::ios::binary | std::ios::ate);
        std::string bytes(in ? size_t(in.tellg()) : 0, '\0');
        in.seekg(0);
        in.read(bytes.data(), std::streamsize(bytes.size()));
        if (!in) {
            if (count++ < 5) lost += path + " (missing) ";
        } else if (digest(bytes) != sum) {
            if (count++ < 5) lost += path + " (changed) ";
        }
    }
    return count ? std::to_string(count) + " of " + std::to_string(fx.files.size()) + ": " + lost : "";
}

struct Row {
    const char* what;
    bool ours;                        // our journaled volume, else the xorriso one
    std::vector<const char*> before;  // committed whole first
    const char* cut;                  // committed and cut
    uint64_t shards = 1;              // test cases sharing its cuts
};

// One test case: a row and the share of its cuts it makes (every write w
// with w % shards == shard).
struct Case {
    Row row;
    uint64_t shard = 0;
};

std::vector<Case> cases(const std::vector<Row>& rows) {
    std::vector<Case> out;
    for (const Row& r : rows)
        for (uint64_t s = 0; s < r.shards; ++s) out.push_back(Case{r, s});
    return out;
}

std::string caseName(const Case& c) {
    std::string n = c.row.what;
    if (c.row.shards > 1) n += "_" + std::to_string(c.shard + 1) + "of" + std::to_string(c.row.shards);
    return n;
}

// An operation by its short name, on the partition as read.
PartOperationRef operation(const char* name, const PartitionMapDeviceRef& d, PartitionObj& p) {
    const std::string n = name;
    if (n == "grow") return PartResizeOperation::resizeOperationForDevice(d, p, p.size() + p.size() / 3);
    if (n == "shrink") {
        // Halfway between what the volume needs and what it has: files move.
        const uint64_t minimum = p.realMinimumSize();
        return PartResizeOperation::resizeOperationForDevice(d, p, minimum + (p.size() - minimum) / 2);
    }
    if (n == "wrap") return PartWrapOperation::wrapOperationForDevice(d, p.partitionID());
    if (n == "unwrap") return PartUnwrapOperation::unwrapOperationForDevice(d, p.partitionID());
    if (n == "casesens") return PartMakeCaseSensOperation::makeCaseSensitiveOperationForDevice(d, p.partitionID());
    if (n == "caseinsens") return PartMakeCaseInsensOperation::makeCaseInsensitiveOperationForDevice(d, p.partitionID());
    return nullptr;
}

void PrintTo(const Case& c, std::ostream* os) { *os << caseName(c); }

class HFSPowerCut : public ::testing::TestWithParam<Case> {};

}  // namespace

TEST_P(HFSPowerCut, EveryCutKeepsEveryFileAndAWritableVolume) {
    QuietLog quiet;
    const Row& row = GetParam().row;
    const uint64_t shard = GetParam().shard;
    for (const char* t : {"sgdisk", "tsk_recover", "xorriso", "mmls"})
        if (!haveTool(t)) GTEST_SKIP() << t << " is not installed";
    TempDir dir;
    Fixture fx;
    ASSERT_TRUE(row.ours ? journaledFixture(dir, &fx) : xorrisoFixture(dir, &fx));
    for (const char* step : row.before) {
        SCOPED_TRACE(step);
        const Commit whole = commit(fx.image, [&](auto& d, auto& p) { return operation(step, d, p); }, UINT64_MAX, 1, 0.5);
        ASSERT_TRUE(whole.queued && whole.ok) << whole.reason;
        fx.image = whole.durable;
    }
    const Shown start = shown(fx.image);
    ASSERT_EQ(lostFiles(dir, fx.image, start.base, start.size, fx), "");
    const MakeOp make = [&](auto& d, auto& p) { return operation(row.cut, d, p); };

    // The uncut commit: how many writes it makes, and what it leaves.
    const Commit whole = commit(fx.image, make, UINT64_MAX, 1, 0.5);
    ASSERT_TRUE(whole.queued && whole.ok) << whole.reason;
    ASSERT_GT(whole.writes, 3u);
    const Shown after = shown(whole.durable);
    EXPECT_TRUE(after.valid);
    EXPECT_EQ(lostFiles(dir, whole.durable, after.base, after.size, fx), "");

    // Where to cut: at every write (and just past the last), by a power
    // failure and by a kill, this case taking its share of the writes.
    std::vector<uint64_t> schedule;
    for (uint64_t w = shard; w < whole.writes + 2; w += row.shards) schedule.push_back(w);
    uint64_t cuts = 0;
    for (const uint64_t cut : schedule) {
        if (HasFailure()) break;
        for (const double keep : {0.5, 1.0}) {
            SCOPED_TRACE("cut at write " + std::to_string(cut) + " of " + std::to_string(whole.writes) +
                         (keep == 1.0 ? ", every write kept" : ", half the unsynced writes kept"));
            const Commit o = commit(fx.image, make, cut, 7 * cut + 3, keep);
            ASSERT_TRUE(o.queued) << o.reason;
            if (o.ok) continue;  // the write-back took fewer writes this time
            ++cuts;
            const Shown s = shown(o.durable);
            ASSERT_NE(s.base, 0u) << "the partition is gone from the map";
            EXPECT_EQ(lostFiles(dir, o.durable, s.base, s.size, fx), "");
            std::string why;
            const bool writable = opensForWriting(dir, o.durable, s.base, s.size, &why);
            EXPECT_TRUE(writable) << why;
            if (!writable && getenv("QV_KEEP_CUT")) save(o.durable, std::string(getenv("QV_KEEP_CUT")) + "/" + row.what + ".img");
            if (!writable) {
                EXPECT_FALSE(s.valid) << "a volume that does not open for writing is called valid";
            }
        }
    }
    std::printf("%s: %llu writes, %llu cuts\n", caseName(GetParam()).c_str(),
                static_cast<unsigned long long>(whole.writes), static_cast<unsigned long long>(cuts));
    EXPECT_GT(cuts, whole.writes / row.shards / 3);
}

// The case conversions of the xorriso volume write some 250-300 times:
// their cuts are shared out so that no case runs much over a few minutes.
INSTANTIATE_TEST_SUITE_P(
    Volumes, HFSPowerCut,
    ::testing::ValuesIn(cases({
        {"xorriso_grow", false, {}, "grow"},
        {"xorriso_shrink", false, {"grow"}, "shrink"},
        {"xorriso_wrap", false, {"grow"}, "wrap"},
        {"xorriso_unwrap", false, {"grow", "wrap"}, "unwrap"},
        {"xorriso_wrapped_grow", false, {"grow", "wrap"}, "grow"},
        {"xorriso_wrapped_shrink", false, {"grow", "wrap"}, "shrink"},
        {"xorriso_casesens", false, {"grow"}, "casesens", 4},
        {"xorriso_caseinsens", false, {"grow", "casesens"}, "caseinsens", 4},
        {"ours_grow", true, {}, "grow"},
        {"ours_shrink", true, {}, "shrink"},
        {"ours_wrap", true, {}, "wrap"},
        {"ours_unwrap", true, {"wrap"}, "unwrap"},
        {"ours_wrapped_grow", true, {"wrap"}, "grow"},
        {"ours_wrapped_shrink", true, {"wrap"}, "shrink"},
        {"ours_casesens", true, {}, "casesens"},
        {"ours_caseinsens", true, {"casesens"}, "caseinsens"},
    })),
    [](const ::testing::TestParamInfo<Case>& i) { return caseName(i.param); });

namespace {

// What `qvdrive show --json` says of a disk and of its HFS partition.
struct DriveView {
    int repairState = -1;
    std::string failedDuring, valid, reason;
    int id = -1;
    uint64_t base = 0, size = 0, minimum = 0;
};

DriveView driveView(const TempDir& dir, const std::string& img) {
    const std::string py =
        "import json,sys\n"
        "m=json.load(sys.stdin)\n"
        "r=m.get('repair') or {}\n"
        "print(m['repairState'])\n"
        "print(r.get('failedDuring','-'))\n"
        "for p in m['partitions']:\n"
        "  if not p['free'] and p['size']>1000:\n"
        "    print(p['id']); print(p['base']); print(p['size']); print(p['filesystemValid']); print(p['minimumSize'])\n"
        "    print(str(p.get('filesystemInvalidReason')).replace('\\n',' '))\n";
    std::ofstream(dir.path("view.py")) << py;
    std::string out;
    DriveView v;
    if (run(std::string(QVDRIVE_PATH) + " show " + q(img) + " --json 2>/dev/null | python3 " + q(dir.path("view.py")), &out,
            false) != 0)
        return v;
    std::istringstream in(out);
    std::string line;
    auto next = [&] { return std::getline(in, line) ? line : std::string(); };
    v.repairState = std::atoi(next().c_str());
    v.failedDuring = next();
    v.id = std::atoi(next().c_str());
    v.base = std::strtoull(next().c_str(), nullptr, 10);
    v.size = std::strtoull(next().c_str(), nullptr, 10);
    v.valid = next();
    v.minimum = std::strtoull(next().c_str(), nullptr, 10);
    v.reason = next();
    return v;
}

std::string sha(const std::string& path) {
    std::string out;
    run("sha256sum " + q(path), &out, false);
    return out.substr(0, 64);
}

// hfsutils reads the wrapper of the partition at `base`: hls lists its
// ReadMe. Empty, or what went wrong.
std::string hlsProblem(const TempDir& dir, const std::vector<uint8_t>& image, uint64_t base, uint64_t size) {
    const std::string img = dir.path("hls.img");
    save(image, img, base, size);
    std::string out;
    const std::string env = "HOME=" + q(dir.path("")) + " ";
    if (run(env + "hmount " + q(img) + " 2>&1", &out, false) != 0) return "hmount: " + out;
    const int rc = run(env + "hls -a 2>&1", &out, false);
    run(env + "humount >/dev/null 2>&1");
    if (rc != 0 || out.find("ReadMe") == std::string::npos) return "hls: " + out;
    return "";
}

// The wrapper at `base` of an image, its bytes changed by `tear`.
using Tear = std::function<void(std::vector<uint8_t>&, uint64_t wrapperAt)>;

uint32_t be(const std::vector<uint8_t>& b, uint64_t at, int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + i];
    return v;
}

// The first node of the wrapper's catalog (its header node) zeroed.
void zeroWrapperCatalogHeader(std::vector<uint8_t>& b, uint64_t at) {
    const uint64_t mdb = at + 1024;
    const uint64_t node = at + uint64_t(be(b, mdb + 28, 2)) * 512 + uint64_t(be(b, mdb + 150, 2)) * be(b, mdb + 20, 4);
    std::fill(b.begin() + int64_t(node), b.begin() + int64_t(node + 512), 0);
}

// The same, and the embedded volume's catalog header node zeroed too.
void zeroBothCatalogHeaders(std::vector<uint8_t>& b, uint64_t at) {
    zeroWrapperCatalogHeader(b, at);
    const uint64_t mdb = at + 1024;
    const uint64_t embedded = at + uint64_t(be(b, mdb + 28, 2)) * 512 + uint64_t(be(b, mdb + 126, 2)) * be(b, mdb + 20, 4);
    const uint64_t header = embedded + 1024, blockSize = be(b, header + 40, 4);
    const uint64_t node = embedded + uint64_t(be(b, header + 272 + 16, 4)) * blockSize;
    std::fill(b.begin() + int64_t(node), b.begin() + int64_t(node + 512), 0);
}

struct TornRow {
    const char* what;
    bool ours;
    const char* cut;  // a wrapped resize cut at every write, or
    Tear tear;        // the wrapped volume's bytes changed by hand
    bool repairable;  // the embedded volume is sound
};

class HFSTornWrapper : public ::testing::TestWithParam<TornRow> {};

void PrintTo(const TornRow& r, std::ostream* os) { *os << r.what; }

}  // namespace

// Every torn state a row gives: `show` holds the volume with a reason and,
// when the embedded volume is sound, names the interrupted resize as the
// repair; a resize is refused with the image unchanged; `qvdrive repair`
// writes the wrapper again and the volume is shown valid with a real
// minimum; hmount/hls read the wrapper, fsstat the volume and tsk_recover
// every file's bytes; and a resize then commits and keeps them. A torn
// wrapper around a damaged volume is no repair: it is held and untouched.
TEST_P(HFSTornWrapper, IsOfferedForRepairAndTheRepairKeepsEveryFile) {
    QuietLog quiet;
    const TornRow& row = GetParam();
    for (const char* t : {"sgdisk", "tsk_recover", "xorriso", "mmls", "fsstat", "hmount", "hls", "humount"})
        if (!haveTool(t)) GTEST_SKIP() << t << " is not installed";
    TempDir dir;
    Fixture fx;
    ASSERT_TRUE(row.ours ? journaledFixture(dir, &fx) : xorrisoFixture(dir, &fx));
    for (const char* step : row.ours ? std::vector<const char*>{"wrap"} : std::vector<const char*>{"grow", "wrap"}) {
        const Commit whole = commit(fx.image, [&](auto& d, auto& p) { return operation(step, d, p); }, UINT64_MAX, 1, 0.5);
        ASSERT_TRUE(whole.queued && whole.ok) << whole.reason;
        fx.image = whole.durable;
    }
    const Shown start = shown(fx.image);
    ASSERT_TRUE(start.valid);

    // The torn images: every cut of the resize that leaves the wrapper torn
    // (kills, and power cuts keeping half of what was not synced), or the one
    // damaged by hand.
    std::vector<std::vector<uint8_t>> torn;
    auto isTorn = [&](const std::vector<uint8_t>& image, const Shown& s) {
        const std::string img = dir.path("probe.img");
        save(image, img, s.base, s.size);
        hv_fd* fd = hv_fd_create(::open(img.c_str(), O_RDONLY));
        cache* c = simple_cache_create(fd, SIMPLE_CACHE_DEFAULT_CHUNKS, SIMPLE_CACHE_DEFAULT_HASH);
        const bool t = hfs_wrapper_torn(c, 0, s.size * 512) == 1;
        cache_close(c);
        hv_fd_close(fd);
        return t;
    };
    if (row.cut) {
        const MakeOp make = [&](auto& d, auto& p) { return operation(row.cut, d, p); };
        const Commit whole = commit(fx.image, make, UINT64_MAX, 1, 0.5);
        ASSERT_TRUE(whole.queued && whole.ok) << whole.reason;
        for (uint64_t cut = 0; cut < whole.writes; ++cut)
            for (const double keep : {1.0, 0.5}) {
                const Commit o = commit(fx.image, make, cut, 11 * cut + 5, keep);
                if (o.ok) continue;
                const Shown s = shown(o.durable);
                if (s.base && isTorn(o.durable, s)) torn.push_back(o.durable);
            }
        std::printf("%s: %zu torn wrappers in %llu writes\n", row.what, torn.size(),
                    static_cast<unsigned long long>(whole.writes));
        ASSERT_FALSE(torn.empty()) << "no cut of the resize left a torn wrapper";
    } else {
        torn.push_back(fx.image);
        row.tear(torn.back(), start.base * 512);
        ASSERT_EQ(isTorn(torn.back(), start), row.repairable);
    }

    const std::string img = dir.path("disk.img");
    for (size_t k = 0; k < torn.size() && !HasFailure(); ++k) {
        SCOPED_TRACE("torn image " + std::to_string(k + 1) + " of " + std::to_string(torn.size()));
        save(torn[k], img);
        const std::string before = sha(img);
        const DriveView held = driveView(dir, img);
        ASSERT_GT(held.id, 0);
        EXPECT_EQ(held.valid, "False");
        EXPECT_NE(held.reason, "None");
        EXPECT_NE(held.reason, "");
        EXPECT_EQ(held.repairState, row.repairable ? 1 : 0);
        const std::string size = std::to_string(held.size + held.size / 10);
        std::string out;
        EXPECT_NE(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + q("resize " + std::to_string(held.id) + " " + size),
                      &out),
                  0)
            << out;
        EXPECT_EQ(sha(img), before);
        const int repaired = run(std::string(QVDRIVE_PATH) + " repair " + q(img), &out);
        if (!row.repairable) {
            EXPECT_NE(repaired, 0);
            EXPECT_NE(out.find("does not need repair"), std::string::npos) << out;
            EXPECT_EQ(sha(img), before);
            continue;
        }
        EXPECT_EQ(held.failedDuring.rfind("resize ", 0), 0u) << held.failedDuring;
        EXPECT_NE(held.reason.find("repair"), std::string::npos) << held.reason;
        ASSERT_EQ(repaired, 0) << out;
        const DriveView mended = driveView(dir, img);
        EXPECT_EQ(mended.repairState, 0);
        EXPECT_EQ(mended.valid, "True");
        EXPECT_GT(mended.minimum, 1u);
        EXPECT_LT(mended.minimum, mended.size);
        std::vector<uint8_t> bytes = readFile(img);
        EXPECT_EQ(hlsProblem(dir, bytes, mended.base, mended.size), "");
        save(bytes, dir.path("part.img"), mended.base, mended.size);
        EXPECT_EQ(run("fsstat " + q(dir.path("part.img")) + " >/dev/null 2>&1"), 0);
        EXPECT_EQ(lostFiles(dir, bytes, mended.base, mended.size, fx), "");

        // The volume takes a resize again.
        const std::string grown = std::to_string((mended.size + mended.size / 10) / 8 * 8);
        ASSERT_EQ(run(std::string(QVDRIVE_PATH) + " run " + q(img) + " --commit " + q("resize " + std::to_string(mended.id) + " " + grown),
                      &out),
                  0)
            << out;
        const DriveView after = driveView(dir, img);
        EXPECT_EQ(after.valid, "True");
        EXPECT_EQ(std::to_string(after.size), grown);
        bytes = readFile(img);
        EXPECT_EQ(hlsProblem(dir, bytes, after.base, after.size), "");
        EXPECT_EQ(lostFiles(dir, bytes, after.base, after.size, fx), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, HFSTornWrapper,
    ::testing::Values(TornRow{"xorriso_wrapped_grow_cut", false, "grow", nullptr, true},
                      TornRow{"ours_wrapped_grow_cut", true, "grow", nullptr, true},
                      TornRow{"xorriso_wrapper_catalog_header_zeroed", false, nullptr, zeroWrapperCatalogHeader, true},
                      TornRow{"xorriso_both_catalog_headers_zeroed", false, nullptr, zeroBothCatalogHeaders, false}),
    [](const ::testing::TestParamInfo<TornRow>& i) { return std::string(i.param.what); });
