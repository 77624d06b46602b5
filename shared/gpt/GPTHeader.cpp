#include "shared/gpt/GPTHeader.h"

#include "base/Format.h"
#include "shared/gpt/GPTLog.h"

GPTHeader GPTHeader::makeNew(uint32_t blockSize) {
    GPTHeader h;
    h.bytes_.assign(blockSize < kDefinedSize ? kDefinedSize : blockSize, 0);
    h.setSignatureNormal();
    gpt::put32(&h.bytes_[8], kRevision);
    const gpt::guid_bytes g = gpt::guid_random();
    std::memcpy(&h.bytes_[56], g.data(), 16);
    h.setArrayLBA(2);
    gpt::put32(&h.bytes_[12], static_cast<uint32_t>(h.bytes_.size()));
    return h;
}

gpt::guid_bytes GPTHeader::diskGUID() const {
    gpt::guid_bytes g;
    std::memcpy(g.data(), &bytes_[56], 16);
    return g;
}

GPTHeader::Check GPTHeader::check(const uint8_t* block, uint32_t blockSize, uint64_t L, GPTHeader& out) {
    if (blockSize < kDefinedSize) return Invalid;
    bool isMarked;
    if (std::memcmp(block, "Quorvane", 8) == 0)
        isMarked = true;
    else if (std::memcmp(block, "EFI PART", 8) == 0)
        isMarked = false;
    else
        return Invalid;

    const uint32_t h = gpt::get32(block + 12);
    if (h > blockSize) {
        gpt_log(hv::format("GUID Partition Header: size too big (%u)", h));
        return Invalid;
    }
    if (h < 20) {
        gpt_log(hv::format("GUID Partition Header: size too small (%u)", h));
        return Invalid;
    }
    // A short header is kept at the full defined length; its fields past the
    // recorded size are taken from the block as read.
    GPTHeader hdr;
    hdr.bytes_.assign(block, block + (h < kDefinedSize ? kDefinedSize : h));

    if (!isMarked) {
        std::vector<uint8_t> tmp(block, block + h);
        gpt::put32(&tmp[16], 0);
        if (gpt::crc32_of(tmp.data(), h) != gpt::get32(block + 16)) {
            gpt_log("GUID Partition Header: CRC mismatch");
            return Invalid;
        }
        if (hdr.myLBA() != L) {
            gpt_log(hv::format("GUID Partition Header: MyLBA field incorrect (%llu, %llu)", hdr.myLBA(), L));
            return Invalid;
        }
    }

    const uint32_t n = hdr.numEntries();
    if (n > kMaxEntries) {
        gpt_log(hv::format("GUID Partition Header: too many entries (%u)", n));
        return Invalid;
    }
    // 64-bit product: a 32-bit one wraps for large entry sizes.
    const uint64_t B = hdr.arrayBytes();
    if (B > kMaxArrayBytes) {
        gpt_log(hv::format("GUID Partition Header: entry array too big: %llu", B));
        return Invalid;
    }
    // Slots are read with the 128-byte layout.
    if (hdr.entrySize() < kMinEntrySize) {
        gpt_log(hv::format("GUID Partition Header: entry size too small (%u)", hdr.entrySize()));
        return Invalid;
    }

    const uint64_t F = hdr.firstUsableLBA(), U = hdr.lastUsableLBA(), S = hdr.arrayLBA();
    if (F > U) {
        gpt_log(hv::format("GUID Partition Header: usable range empty (%llu, %llu)", F, U));
        return Invalid;
    }
    const auto E = gpt::add(S, hdr.arrayBlocks(blockSize));
    const bool placed = E && !(F <= L && L <= U) && !(L < F && (S <= L || *E > F)) &&
                        !(L > U && (*E > L || S <= U));
    if (!placed) {
        gpt_log(hv::format("GUID Partition Header: invalid (%llu, %llu, %llu, %llu, %llu)", S,
                           E ? *E : UINT64_MAX, F, U, L));
        return Invalid;
    }
    out = std::move(hdr);
    return isMarked ? Marked : Valid;
}

bool GPTHeader::arrayCRCMatches(const std::vector<uint8_t>& array) const {
    return gpt::crc32_of(array.data(), array.size()) == arrayCRC();
}

void GPTHeader::seal(const std::vector<uint8_t>& array) {
    gpt::put32(&bytes_[12], static_cast<uint32_t>(bytes_.size()));
    gpt::put32(&bytes_[88], gpt::crc32_of(array.data(), array.size()));
    gpt::put32(&bytes_[16], 0);
    gpt::put32(&bytes_[16], gpt::crc32_of(bytes_.data(), bytes_.size()));
}
