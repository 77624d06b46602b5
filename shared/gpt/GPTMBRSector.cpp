#include "shared/gpt/GPTMBRSector.h"

#include <cstring>

#include "shared/gpt/GPTBytes.h"

GPTMBRSector::GPTMBRSector(const uint8_t* s) { std::memcpy(bytes_.data(), s, kSize); }

bool GPTMBRSector::hasValidSignature() const {
    return (bytes_[510] == 0x55 && bytes_[511] == 0xAA) || (bytes_[510] == 'Q' && bytes_[511] == 'v');
}

uint32_t GPTMBRSector::diskSignature() const { return gpt::get32(&bytes_[kSignatureOffset]); }

MBRRecord GPTMBRSector::record(int k) const {
    const uint8_t* p = &bytes_[kRecordsOffset + 16 * size_t(k)];
    MBRRecord r;
    r.status = p[0];
    std::memcpy(r.startCHS.data(), p + 1, 3);
    r.type = p[4];
    std::memcpy(r.endCHS.data(), p + 5, 3);
    r.startLBA = gpt::get32(p + 8);
    r.blockCount = gpt::get32(p + 12);
    return r;
}

void GPTMBRSector::setRecord(int k, const MBRRecord& r) {
    uint8_t* p = &bytes_[kRecordsOffset + 16 * size_t(k)];
    p[0] = r.status;
    std::memcpy(p + 1, r.startCHS.data(), 3);
    p[4] = r.type;
    std::memcpy(p + 5, r.endCHS.data(), 3);
    gpt::put32(p + 8, r.startLBA);
    gpt::put32(p + 12, r.blockCount);
}

void GPTMBRSector::prepareForRewrite() {
    if (!hasValidSignature()) bytes_.fill(0);
    std::memset(&bytes_[kRecordsOffset], 0, 64);
    bytes_[510] = 0x55;
    bytes_[511] = 0xAA;
}

MBRRecord GPTMBRSector::protectiveRecord(uint64_t realDiskBlocks, uint64_t lowest, const chs_triple& g) {
    MBRRecord r;
    r.type = kProtectiveType;
    r.startLBA = 1;
    if (lowest == 0) {
        r.startCHS = {0xFF, 0xFF, 0xFF};
        r.endCHS = {0xFF, 0xFF, 0xFF};
        r.blockCount = realDiskBlocks >= (uint64_t(1) << 32) ? 0xFFFFFFFFu
                                                            : static_cast<uint32_t>(realDiskBlocks - 1);
    } else {
        r.startCHS = {0x00, 0x02, 0x00};
        r.endCHS = chs_encode(lba_to_chs(lowest - 1, g));
        r.blockCount = static_cast<uint32_t>(lowest - 1);
    }
    return r;
}
