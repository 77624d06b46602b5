// The Apple map's record of a running group move, and the repair of a disk
// whose move was interrupted.
//
// The record lives in the entries: every entry is signed "Qv", each entry
// but the map's own holds its destination at offset 4, and the map's own
// entry holds the step counter at offset 8. The map's own entry is marked
// first and unmarked last (the writer writes it after the others, keeps
// every partition described by some counted entry while it rewrites them,
// and clears the old map's surplus entries only once it is unmarked), so
// every state a crash can leave reads either as the disk before the move or
// as a disk that needs repair. Each step's data reaches the medium before
// its counter does.
#include <cerrno>
#include <cstring>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libfsutils/hv_fd.h"
#include "shared/apple/ApplePartitionMap.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/mover/PartitionMover.h"
#include "shared/model/QVLog.h"

namespace {
constexpr size_t kEntry = Partition::kSize;

bool diskError(PartitionMover& m, int err) {
    m.setFailureReason(hv::format(HVLocalized("Disk error (errno %d, %s)"), err, std::strerror(err)));
    return false;
}
}  // namespace

std::shared_ptr<DataForPartitionMover> DataForPartitionMover::dataWithSectorLen(uint32_t sectorLen, uint64_t base,
                                                                                uint32_t offset) {
    if (sectorLen < kEntry || offset > sectorLen - kEntry) return nullptr;
    return std::make_shared<DataForPartitionMover>(sectorLen, base, offset);
}

DataForPartitionMover::DataForPartitionMover(uint32_t sectorLen, uint64_t base, uint32_t offset)
    : base_(base), offset_(offset), buffer_(sectorLen, 0) {}

bool ApplePartitionMap::willStartGroupMoveOperation(PartitionMover& M) {
    if (!M.mapsCanBeWritten()) return false;
    DiskCache& C = M.diskCache();
    const uint64_t B = f_.realBlockSize, r = ratio();
    // 1: the entries in map order, and the map's own among them.
    std::vector<PartitionObjRef> list;
    for (const auto& p : partitions())
        if (!p->isTemporary()) list.push_back(p);
    size_t own = list.size();
    for (size_t i = 0; i < list.size() && own == list.size(); i++)
        if (list[i]->type() == "Apple_partition_map") own = i;
    if (own == list.size()) {
        qv_log("Can't find the partition table entry");
        return false;
    }

    // Every entry must describe its partition before the first is marked; a
    // map whose model differs from the disk (free entries the reader added)
    // is written first.
    uint8_t buf[kEntry];
    auto matches = [&](bool* ok) {
        *ok = true;
        for (size_t i = 0; i < list.size(); i++) {
            if (!C.readFrom((i + 1) * B, buf, kEntry)) return false;
            const uint16_t sig = apm::get16(buf);
            if (sig != apm::kEntrySig && sig != apm::kMarkedSig) *ok = false;
            if (i != own && apm::get32(buf + 8) != list[i]->base() / r) *ok = false;
        }
        return true;
    };
    errno = 0;
    bool ok = false;
    if (!matches(&ok)) return diskError(M, errno ? errno : EIO);
    if (!ok && repairState() == 0) {
        if (!writePartitionMapWithDiskCache(&C) || !C.flush()) return diskError(M, errno ? errno : EIO);
        if (!matches(&ok)) return diskError(M, errno ? errno : EIO);
    }
    if (!ok) {
        qv_log("Inconsistency between disk and partitions");
        M.setFailureReason(HVLocalized("Inconsistency between disk and partitions"));
        return false;
    }

    // 2: the record: the sector that holds the map's own entry.
    const uint32_t sector = std::max<uint32_t>(C.sectorSize(), kEntry);
    const uint64_t o = (own + 1) * B;
    const uint64_t aligned = o - o % sector;
    auto record = DataForPartitionMover::dataWithSectorLen(sector, C.windowStart() + aligned,
                                                           static_cast<uint32_t>(o % sector));
    if (!record) return diskError(M, ENOMEM);

    // 3: the map's own entry, with the counter to resume from.
    uint8_t* entry = record->pmapPartEntry();
    if (!C.readFrom(o, entry, kEntry)) return diskError(M, errno ? errno : EIO);
    apm::put16(entry, apm::kMarkedSig);
    apm::put32(entry + 8, static_cast<uint32_t>(M.repairCounter()));
    if (!C.writeTo(o, entry, kEntry) || !C.flush()) return diskError(M, errno ? errno : EIO);
    M.setRecordKept(true);

    // 4: every other entry, with its destination.
    const PartitionMoves& moves = M.moves();
    for (size_t i = 0; i < list.size(); i++) {
        if (i == own) continue;
        if (!C.readFrom((i + 1) * B, buf, kEntry)) return diskError(M, errno ? errno : EIO);
        apm::put16(buf, apm::kMarkedSig);
        auto it = moves.bases.find(list[i]->partitionID());
        const uint64_t dest = it != moves.bases.end() ? it->second / r : apm::get32(buf + 8);
        if (dest > UINT32_MAX) return diskError(M, EINVAL);
        apm::put32(buf + 4, static_cast<uint32_t>(dest));
        if (!C.writeTo((i + 1) * B, buf, kEntry)) return diskError(M, errno ? errno : EIO);
    }
    // 5: a new move counts from 1 on the disk.
    if (M.repairCounter() == 0) {
        apm::put32(entry + 8, 1);
        if (!C.writeTo(o, entry, kEntry)) return diskError(M, errno ? errno : EIO);
    }
    // 6: the sector exactly as on the disk.
    if (!C.flush()) return diskError(M, errno ? errno : EIO);
    if (!C.readFrom(aligned, record->buffer(), sector)) return diskError(M, errno ? errno : EIO);
    // 7: the mover keeps the record and counts on from 1.
    M.saveUserData(record);
    M.setCounter(1);
    return true;
}

namespace {
// Writes the record's sector straight to the device: the step's data first
// reaches the medium, then the sector, then the sector reaches the medium.
bool writeRecord(PartitionMover& M, DataForPartitionMover& record) {
    DiskCache& C = M.diskCache();
    errno = 0;
    if (!C.flush()) return diskError(M, errno ? errno : EIO);
    C.invalidate();
    hv_fd* fd = C.fileDescriptor();
    if (!fd) return diskError(M, EBADF);
    if (hv_fd_sync(fd) != 0) return diskError(M, errno ? errno : EIO);
    errno = 0;
    const ssize_t n = hv_fd_pwrite(fd, record.buffer(), record.length(), record.base());
    if (n != static_cast<ssize_t>(record.length())) return diskError(M, errno ? errno : EIO);
    if (hv_fd_sync(fd) != 0) return diskError(M, errno ? errno : EIO);
    return true;
}
}  // namespace

bool ApplePartitionMap::updateCounterForGroupMoveOperation(PartitionMover& M) {
    // 1: a repair does not rewrite steps the disk already records.
    if (M.counter() <= M.repairCounter()) return true;
    auto record = std::static_pointer_cast<DataForPartitionMover>(M.userData());
    if (!record) return true;
    // 2-5: the step counter into the map's entry, written through to the medium.
    apm::put32(record->pmapPartEntry() + 8, static_cast<uint32_t>(M.counter()));
    return writeRecord(M, *record);
}

bool ApplePartitionMap::finishedGroupMoveOperation(PartitionMover& M) {
    // A move that ran to its end is recorded as complete, so that a crash
    // while the new map is written reads every partition at its destination.
    auto record = std::static_pointer_cast<DataForPartitionMover>(M.userData());
    if (!record || M.failureReason() || M.runningWithoutSafety()) return true;
    apm::put32(record->pmapPartEntry() + 8, kMoveComplete);
    return writeRecord(M, *record);
}

void ApplePartitionMap::makeRepairOperation() {
    const uint64_t counter = f_.repairCounter;
    std::shared_ptr<GroupPartMoveOperation> op;
    if (counter < 2 || counter == kMoveComplete) {
        // No step had finished, or every step had.
        op = GroupPartMoveOperation::groupMoveOperationForDevice(device(), PartitionMoves{});
    } else {
        PartitionMoves moves;
        moves.bases = f_.pendingMoves;
        op = GroupPartMoveOperation::groupMoveOperationForDevice(device(), moves);
        op->setRepairCounter(counter);
    }
    f_.repairOperation = op;
    // The operation's map before is this map as read; a copy, since this map
    // holds the operation.
    auto before = std::static_pointer_cast<ApplePartitionMap>(copy());
    before->f_.repairOperation.reset();
    op->setPartitionMapBefore(PartMapValue::of(before));
    op->cacheDescriptiveDetails(PartMapValue::of(before));
    qv_log(hv::format("Disk needs repairing, failed during: %@, counter %lld", op->command(),
                      static_cast<long long>(op->repairCounter())));
}

bool ApplePartitionMap::repairDiskWithDiskCache(DiskCache* cache, PartOperationDelegate* delegate) {
    if (!cache || !f_.repairOperation) return false;
    return f_.repairOperation->commitRepair(*cache, delegate);
}

std::optional<std::string> ApplePartitionMap::repairFailureReason() const {
    if (!f_.repairOperation) return std::nullopt;
    const std::string reason = f_.repairOperation->failureReason();
    if (reason.empty()) return std::nullopt;
    return reason;
}
