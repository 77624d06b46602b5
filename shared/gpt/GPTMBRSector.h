// Block 0 of a GUID disk: boot code, disk signature, four 16-byte records at
// byte 446 and the 0x55 0xAA signature; protective or hybrid.
#pragma once

#include <array>
#include <cstdint>

#include "shared/gpt/CHSGeometry.h"

struct MBRRecord {
    uint8_t status = 0;
    chs_bytes startCHS{};
    uint8_t type = 0;
    chs_bytes endCHS{};
    uint32_t startLBA = 0;
    uint32_t blockCount = 0;
    bool operator==(const MBRRecord&) const = default;
};

class GPTMBRSector {
public:
    static constexpr size_t kSize = 512;
    static constexpr size_t kBootCodeSize = 440;
    static constexpr size_t kSignatureOffset = 440;
    static constexpr size_t kRecordsOffset = 446;
    static constexpr uint8_t kProtectiveType = 0xEE;

    GPTMBRSector() = default;
    explicit GPTMBRSector(const uint8_t* sector512);

    const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
    // 0x55 0xAA, or the move-safety mark "Qv", at bytes 510-511.
    bool hasValidSignature() const;
    uint32_t diskSignature() const;
    MBRRecord record(int k) const;
    void setRecord(int k, const MBRRecord& r);

    // Keeps bytes 0-445 (boot code, disk signature, 444-445) when the sector
    // carried a signature, zeroes them otherwise; clears all four records
    // and sets 0x55 0xAA.
    void prepareForRewrite();

    // The protective record of slot 0: the whole disk when `lowestVisible` is
    // 0, else the space before the first visible partition (on-disk block).
    static MBRRecord protectiveRecord(uint64_t realDiskBlocks, uint64_t lowestVisibleBlock,
                                      const chs_triple& geometry);

private:
    std::array<uint8_t, kSize> bytes_{};
};
