// The GUID map's record of a running group move, and the repair of a disk
// whose move was interrupted.
//
// Marking order: alternate header, primary header (counter, flags), primary
// entries, block 0, each flushed before the next, so that every state a
// crash can leave reads either as the disk before the move (only the
// alternate marked) or as a disk that needs repair.
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/Format.h"
#include "base/Localize.h"
#include "disk/DiskCache.h"
#include "libfsutils/hv_fd.h"
#include "shared/gpt/GPTBytes.h"
#include "shared/gpt/GPTLog.h"
#include "shared/gpt/GPTPartitionMap.h"
#include "shared/mover/GroupPartMoveOperation.h"
#include "shared/controller/PartMapController.h"
#include "shared/mover/PartitionMover.h"
#include "shared/model/QVLog.h"

namespace {
constexpr char kMark[8] = {'Q', 'u', 'o', 'r', 'v', 'a', 'n', 'e'};
// The header's reserved word (zero in every written header) holds, while the
// disk is marked, the inputs of the destination map that the moves alone do
// not give.
constexpr uint32_t kFlagsOffset = 20;
constexpr uint32_t kFlagsTag = 0x764D0000;
constexpr uint32_t kIgnoreReservedSpaces = 1;

bool diskError(PartitionMover& m, int err) {
    m.setFailureReason(hv::format(HVLocalized("Disk error (errno %d, %s)"), err, std::strerror(err)));
    return false;
}
}  // namespace

bool GPTPartitionMap::willStartGroupMoveOperation(PartitionMover& M) {
    if (!M.mapsCanBeWritten()) return false;
    DiskCache& C = M.diskCache();
    const uint32_t bs = f_.realBlockSize;
    const uint32_t r = ratio();
    // 1: both copies must be on the disk before they can be marked.
    if ((f_.status & 3) != 3) {
        if (!writePartitionMapWithDiskCache(&C) || !C.flush()) {
            const int err = errno;
            M.setFailureReason(hv::format(HVLocalized("Failed to write original partition map to disk (errno %d - %s)"),
                                          err, std::strerror(err)));
            return false;
        }
        if ((f_.status & 3) != 3) return true;  // no alternate copy: no record
    }
    errno = 0;
    // 2: the alternate header.
    {
        uint8_t alt[GPTHeader::kDefinedSize];
        const uint64_t at = (f_.realDiskBlocks - 1) * bs;
        if (!C.readFrom(at, alt, sizeof alt)) return diskError(M, errno);
        std::memcpy(alt, kMark, 8);
        if (!C.writeTo(at, alt, sizeof alt) || !C.flush()) return diskError(M, errno ? errno : EIO);
    }
    // 3: the primary header with the counter to resume from.
    const uint32_t sector = std::max<uint32_t>(C.sectorSize(), std::max<uint32_t>(bs, 512));
    auto header = std::make_shared<std::vector<uint8_t>>(sector);
    if (!C.readFrom(bs, header->data(), sector)) return diskError(M, errno);
    std::memcpy(header->data(), kMark, 8);
    gpt::put64(header->data() + 24, M.repairCounter());
    gpt::put32(header->data() + kFlagsOffset,
               kFlagsTag | (M.moves().ignoreReservedSpaces ? kIgnoreReservedSpaces : 0));
    const uint64_t arrayLBA = gpt::get64(header->data() + 72);
    if (!C.writeTo(bs, header->data(), sector) || !C.flush()) return diskError(M, errno ? errno : EIO);
    M.setRecordKept(true);
    // 4: the destinations into the primary entries, in the slots this map
    // holds now (its own write above may have moved entries between slots).
    // Each slot is the alternate's entry with its destination, whatever the
    // primary slot held before (a repair may mark again over a map written
    // in part), so that slot i of both arrays is always the same partition.
    std::vector<uint8_t> entry(f_.entrySize);
    for (const auto& z : M.destMap().partitions()) {
        if (z->isFree()) continue;
        auto mine = std::dynamic_pointer_cast<GPTPartitionObj>(partitionByID(z->partitionID()));
        if (!mine || !mine->hasMapIndex()) continue;
        const uint64_t slot = uint64_t(mine->mapIndex()) * f_.entrySize;
        if (!C.readFrom(f_.altHeaderArrayStart * bs + slot, entry.data(), f_.entrySize)) return diskError(M, errno);
        gpt::put64(entry.data() + 32, z->base() / r);
        if (!C.writeTo(arrayLBA * bs + slot, entry.data(), f_.entrySize)) return diskError(M, errno ? errno : EIO);
    }
    if (!C.flush()) return diskError(M, errno ? errno : EIO);
    // 5: block 0, so that no reader takes the disk for a PC disk.
    uint8_t mbr[512];
    if (!C.readFrom(0, mbr, sizeof mbr)) return diskError(M, errno);
    mbr[510] = 'Q';
    mbr[511] = 'v';
    if (!C.writeTo(0, mbr, sizeof mbr) || !C.flush()) return diskError(M, errno ? errno : EIO);
    // 6: the mover keeps the header and counts from 0.
    M.saveUserData(header);
    M.setCounter(0);
    return true;
}

bool GPTPartitionMap::updateCounterForGroupMoveOperation(PartitionMover& M) {
    if (M.counter() <= M.repairCounter()) return true;
    auto header = std::static_pointer_cast<std::vector<uint8_t>>(M.userData());
    if (!header) return true;  // the move keeps no record (no alternate copy)
    DiskCache& C = M.diskCache();
    gpt::put64(header->data() + 24, M.counter());
    // The step's data on the medium first, then the counter, then the
    // counter on the medium.
    errno = 0;
    if (!C.flush()) return diskError(M, errno ? errno : EIO);
    C.invalidate();
    hv_fd* fd = C.fileDescriptor();
    if (!fd) return diskError(M, EBADF);
    errno = 0;
    const ssize_t n = hv_fd_pwrite(fd, header->data(), static_cast<uint32_t>(header->size()), f_.realBlockSize);
    if (n != static_cast<ssize_t>(header->size())) return diskError(M, errno ? errno : EIO);
    if (hv_fd_sync(fd) != 0) return diskError(M, errno ? errno : EIO);
    return true;
}

bool GPTPartitionMap::finishedGroupMoveOperation(PartitionMover&) { return true; }

void GPTPartitionMap::makeRepairOperation(DiskCache* cache) {
    uint64_t counter = 0;
    uint32_t flags = 0;
    std::vector<uint8_t> header(std::max<uint32_t>(f_.realBlockSize, 512));
    // A moved map written up to block 0 has nothing left to move.
    if (!f_.movedMapUnfinished && f_.recordWithoutDestination.empty() &&
        cache->readFrom(f_.realBlockSize, header.data(), static_cast<uint32_t>(header.size()))) {
        counter = gpt::get64(header.data() + 24);
        const uint32_t word = gpt::get32(header.data() + kFlagsOffset);
        if ((word & 0xFFFF0000u) == kFlagsTag) flags = word & 0xFFFFu;
    }
    std::shared_ptr<GroupPartMoveOperation> op;
    if (counter != 0) {
        PartitionMoves moves;
        moves.bases = f_.pendingMoves;
        moves.ignoreReservedSpaces = (flags & kIgnoreReservedSpaces) != 0;
        op = GroupPartMoveOperation::groupMoveOperationForDevice(device(), moves);
        op->setRepairCounter(counter);
    } else {
        op = GroupPartMoveOperation::groupMoveOperationForDevice(device(), PartitionMoves{});
    }
    f_.repairOperation = op;
    // The operation's map before is this map as read; a copy, since this map
    // holds the operation.
    auto before = std::static_pointer_cast<GPTPartitionMap>(copy());
    before->f_.repairOperation.reset();
    op->setPartitionMapBefore(PartMapValue::of(before));
    op->cacheDescriptiveDetails(PartMapValue::of(before));
    qv_log(hv::format("Disk needs repairing, failed during: %@, counter %lld", op->command(),
                      static_cast<long long>(op->repairCounter())));
}

bool GPTPartitionMap::repairDiskWithDiskCache(DiskCache* cache, PartOperationDelegate* delegate) {
    if (!cache || !f_.repairOperation) return false;
    if (!f_.recordWithoutDestination.empty()) {
        std::string names;
        for (const auto& n : f_.recordWithoutDestination) names += (names.empty() ? "" : ", ") + n;
        f_.repairOperation->setFailureReason(
            hv::format(HVLocalized("The record of the interrupted move gives no new place for %@, so the move "
                                   "cannot be finished safely. Nothing was written."),
                       names));
        return false;
    }
    return f_.repairOperation->commitRepair(*cache, delegate);
}

std::optional<std::string> GPTPartitionMap::repairFailureReason() const {
    if (!f_.repairOperation) return std::nullopt;
    const std::string reason = f_.repairOperation->failureReason();
    if (reason.empty()) return std::nullopt;
    return reason;
}
