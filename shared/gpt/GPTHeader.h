// One GUID partition table header: the first header-size bytes of its block,
// checked on reading and completed (fields, CRC) for writing.
#pragma once

#include <cstdint>
#include <vector>

#include "shared/gpt/GPTBytes.h"

class GPTHeader {
public:
    // Results of check(), matching the one-copy reader's answers.
    enum Check : int { Valid = 0, Invalid = 1, Marked = 3 };

    static constexpr uint32_t kDefinedSize = 92;
    // As many 128-byte entries as the 1 MiB array limit holds: tables that
    // fill the usual 1 MiB before the first partition are read.
    static constexpr uint32_t kMaxEntries = 8192;
    static constexpr uint64_t kMaxArrayBytes = 1048576;
    static constexpr uint32_t kMinEntrySize = 128;
    static constexpr uint32_t kRevision = 0x00010000;

    GPTHeader() = default;

    // A new header of a fresh map: blockSize zero bytes, revision 1.0, a new
    // random disk GUID and the entry array at block 2.
    static GPTHeader makeNew(uint32_t blockSize);

    // Checks the block read from on-disk block `lba` (blockSize bytes) on its
    // own: signature, header size, CRC and MyLBA (unmarked headers), entry
    // limits and placement. Logs what is wrong. On Valid or Marked `out`
    // holds the header.
    static Check check(const uint8_t* block, uint32_t blockSize, uint64_t lba, GPTHeader& out);

    // The array's CRC against the header's (unmarked headers only).
    bool arrayCRCMatches(const std::vector<uint8_t>& array) const;

    bool marked() const { return std::memcmp(bytes_.data(), "Quorvane", 8) == 0; }

    // The kept bytes: the recorded header size, at least the 92 defined bytes.
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    uint32_t headerSize() const { return gpt::get32(&bytes_[12]); }
    uint64_t myLBA() const { return gpt::get64(&bytes_[24]); }
    uint64_t alternateLBA() const { return gpt::get64(&bytes_[32]); }
    uint64_t firstUsableLBA() const { return gpt::get64(&bytes_[40]); }
    uint64_t lastUsableLBA() const { return gpt::get64(&bytes_[48]); }
    gpt::guid_bytes diskGUID() const;
    uint64_t arrayLBA() const { return gpt::get64(&bytes_[72]); }
    uint32_t numEntries() const { return gpt::get32(&bytes_[80]); }
    uint32_t entrySize() const { return gpt::get32(&bytes_[84]); }
    uint32_t arrayCRC() const { return gpt::get32(&bytes_[88]); }
    uint64_t arrayBytes() const { return uint64_t(numEntries()) * entrySize(); }
    // Blocks the entry array covers.
    uint64_t arrayBlocks(uint32_t blockSize) const { return (arrayBytes() + blockSize - 1) / blockSize; }

    void setSignatureNormal() { std::memcpy(bytes_.data(), "EFI PART", 8); }
    void setSignatureMarked() { std::memcpy(bytes_.data(), "Quorvane", 8); }
    void setMyLBA(uint64_t v) { gpt::put64(&bytes_[24], v); }
    void setAlternateLBA(uint64_t v) { gpt::put64(&bytes_[32], v); }
    void setFirstUsableLBA(uint64_t v) { gpt::put64(&bytes_[40], v); }
    void setLastUsableLBA(uint64_t v) { gpt::put64(&bytes_[48], v); }
    void setArrayLBA(uint64_t v) { gpt::put64(&bytes_[72], v); }
    void setNumEntries(uint32_t v) { gpt::put32(&bytes_[80], v); }
    void setEntrySize(uint32_t v) { gpt::put32(&bytes_[84], v); }
    // Header size := the kept length, array CRC := CRC of `array`, then the
    // header CRC over the header size.
    void seal(const std::vector<uint8_t>& array);

private:
    std::vector<uint8_t> bytes_ = std::vector<uint8_t>(kDefinedSize, 0);
};
