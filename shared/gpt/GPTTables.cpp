#include "shared/gpt/GPTTables.h"

#include <cerrno>
#include <vector>

#include "base/Format.h"

#include "shared/gpt/GPTLog.h"

GPTTables::TableResult GPTTables::readTable(const ReadFn& read, uint32_t bs, uint64_t L, Table& out) {
    const auto at = gpt::mul(L, bs);
    std::vector<uint8_t> block(bs);
    if (!at || !read(*at, block.data(), bs)) return TableUnreadable;
    GPTHeader h;
    const GPTHeader::Check c = GPTHeader::check(block.data(), bs, L, h);
    if (c == GPTHeader::Invalid) return TableInvalid;

    const uint64_t B = h.arrayBytes();  // at most 1 MiB after check()
    const auto arrayAt = gpt::mul(h.arrayLBA(), bs);
    std::vector<uint8_t> array(B);
    if (!arrayAt || (B > 0 && !read(*arrayAt, array.data(), B))) return TableInvalid;
    if (c == GPTHeader::Valid && !h.arrayCRCMatches(array)) {
        gpt_log("GUID Partition Header: array CRC mismatch");
        return TableInvalid;
    }
    out.array = GPTEntryArray(std::move(array), h.numEntries(), h.entrySize());
    out.header = std::move(h);
    return c == GPTHeader::Marked ? TableMarked : TableValid;
}

int GPTTables::read(const ReadFn& rd, uint32_t bs, uint64_t windowEnd) {
    realBlockSize = bs;
    const uint32_t r = bs / 512;
    diskBlocks = windowEnd / 512;
    realDiskBlocks = windowEnd / bs;
    status = 0;
    repair = false;
    primary.reset();
    alternate.reset();

    Table p, a;
    primaryResult = readTable(rd, bs, 1, p);
    if (primaryResult == TableUnreadable) return 2;
    const uint64_t altLBA = diskBlocks / r;
    alternateResult = altLBA > 0 ? readTable(rd, bs, altLBA - 1, a) : TableInvalid;

    if (primaryResult == TableValid && alternateResult == TableValid &&
        p.array.bytes() != a.array.bytes())
        alternateResult = TableInvalid;
    if (primaryResult != TableValid && alternateResult != TableValid &&
        !(primaryResult == TableMarked && alternateResult == TableMarked))
        return primaryResult;

    if (primaryResult == TableValid) {
        if (alternateResult != TableValid) gpt_log("Invalid alternate GUID partition header");
    } else if (alternateResult == TableMarked) {
        repair = true;
    } else {
        gpt_log("Invalid primary GUID partition header");
    }
    const bool pOnDisk = primaryResult == TableValid || primaryResult == TableMarked;
    const bool aOnDisk = alternateResult == TableValid || alternateResult == TableMarked;
    // A marked alternate beside a whole primary is the leftover of a map
    // write cut between its copies (or of a record cut before the primary
    // was marked): its array may hold positions of an earlier map, so it
    // does not count as a copy, and the next write (or a move's start)
    // writes it again before anything is marked over it.
    const bool aIsCopy = alternateResult == TableValid || (alternateResult == TableMarked && repair);
    status = (pOnDisk ? 1u : 0u) | (aIsCopy ? 2u : 0u);

    const uint64_t arrayBlocks = (primaryResult == TableValid ? p : a).header.arrayBlocks(bs);
    primaryHeaderArrayStart = pOnDisk ? p.header.arrayLBA() : 2;
    altHeaderArrayStart = aOnDisk ? a.header.arrayLBA()
                                  : (realDiskBlocks > arrayBlocks ? realDiskBlocks - arrayBlocks - 1 : 0);
    if (pOnDisk) primary = p;
    if (aOnDisk) alternate = a;
    kept = primaryResult == TableValid ? std::move(p) : std::move(a);
    return 0;
}

bool GPTTables::write(const WriteFn& wr, const FlushFn& flush, GPTHeader& h, const GPTEntryArray& array,
                      uint64_t firstUsable, uint64_t lastUsable, const FlushFn& betweenCopies) {
    const uint32_t bs = realBlockSize;
    h.setSignatureNormal();
    h.setFirstUsableLBA(firstUsable);
    h.setLastUsableLBA(lastUsable);
    h.setNumEntries(array.numEntries());
    h.setEntrySize(array.entrySize());
    h.setArrayLBA(primaryHeaderArrayStart);
    const std::vector<uint8_t>& a = array.bytes();

    const auto primaryAt = gpt::mul(primaryHeaderArrayStart, bs);
    errno = 0;
    if (!primaryAt || (!a.empty() && !wr(*primaryAt, a.data(), a.size()))) {
        gpt_log(hv::format("Error %d when trying to write partition array", errno));
        return false;
    }
    // The array reaches the disk before the header that seals it, so a
    // crash never leaves a header whose array does not match.
    if (!flush()) {
        gpt_log(hv::format("Error %d when trying to write partition array", errno));
        return false;
    }
    const bool withAlternate = lastUsable < altHeaderArrayStart;
    h.setMyLBA(1);
    h.setAlternateLBA(withAlternate ? realDiskBlocks - 1 : 0);
    h.seal(a);
    if (!wr(bs, h.bytes().data(), h.bytes().size())) {
        gpt_log("failed to write primary GPT\n");
        return false;
    }
    status |= 1;
    if (betweenCopies && (!flush() || !betweenCopies())) return false;
    if (!withAlternate) {
        status &= ~2u;
        return true;
    }
    const auto altAt = gpt::mul(altHeaderArrayStart, bs);
    errno = 0;
    if (!flush() || !altAt || (!a.empty() && !wr(*altAt, a.data(), a.size()))) {
        gpt_log(hv::format("Error %d writing array for alternative partition table", errno));
        return false;
    }
    h.setAlternateLBA(1);
    h.setMyLBA(realDiskBlocks - 1);
    h.setArrayLBA(altHeaderArrayStart);
    h.seal(a);
    const auto hdrAt = gpt::mul(realDiskBlocks - 1, bs);
    if (!hdrAt || !wr(*hdrAt, h.bytes().data(), h.bytes().size())) {
        gpt_log("write failed whilst trying to write alternate GPT\n");
        return false;
    }
    status |= 2;
    // The kept header stays in its primary form.
    h.setAlternateLBA(realDiskBlocks - 1);
    h.setMyLBA(1);
    h.setArrayLBA(primaryHeaderArrayStart);
    h.seal(a);
    return true;
}
