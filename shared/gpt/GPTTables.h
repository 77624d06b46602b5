// Both copies of a disk's GUID partition table: reads and checks the primary
// header at block 1 and the alternate at the disk's last block with their
// entry arrays, and decides which copy the map is built from.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "shared/gpt/GPTEntryArray.h"
#include "shared/gpt/GPTHeader.h"

class GPTTables {
public:
    // Reads `len` bytes at byte `offset`; false on failure.
    using ReadFn = std::function<bool(uint64_t offset, uint8_t* buf, size_t len)>;

    // Answers of readTable(), as the one-copy reader gives them.
    enum TableResult : int { TableValid = 0, TableInvalid = 1, TableUnreadable = 2, TableMarked = 3 };

    struct Table {
        GPTHeader header;
        GPTEntryArray array;
    };

    // Reads and checks one header at on-disk block `lba` and its array.
    static TableResult readTable(const ReadFn& read, uint32_t realBlockSize, uint64_t lba, Table& out);

    using WriteFn = std::function<bool(uint64_t offset, const uint8_t* buf, size_t len)>;
    using FlushFn = std::function<bool()>;

    // Writes the array and header at block 1, then, when the usable area
    // ends before the alternate array, the alternate array and header at the
    // disk's last block. `header` is completed (signature, usable range,
    // entries, CRCs). Answers false after logging the failed write; what was
    // written before stays written. Sets status bits 0 and 1. With
    // `betweenCopies`, the primary is flushed and then betweenCopies() runs
    // before the alternate is written; its false answers false.
    bool write(const WriteFn& write, const FlushFn& flush, GPTHeader& header, const GPTEntryArray& array,
               uint64_t firstUsableLBA, uint64_t lastUsableLBA, const FlushFn& betweenCopies = {});

    // Reads both copies of a disk of `windowEnd` bytes. The answer is 0 when a
    // copy was chosen, otherwise what the map reader answers (1 not a GUID
    // disk, 2 read error, 3 marked primary without a usable alternate).
    int read(const ReadFn& read, uint32_t realBlockSize, uint64_t windowEnd);

    int primaryResult = TableInvalid;
    int alternateResult = TableInvalid;
    bool repair = false;         // both copies marked: rebuilt from the alternate
    uint32_t status = 0;         // bit 0 primary on disk, bit 1 alternate on disk (as a copy of the map)
    uint32_t realBlockSize = 512;
    uint64_t diskBlocks = 0;      // 512-byte blocks
    uint64_t realDiskBlocks = 0;  // on-disk blocks
    uint64_t primaryHeaderArrayStart = 2;
    uint64_t altHeaderArrayStart = 0;
    Table kept;                      // the copy the map is built from
    std::optional<Table> primary;   // the primary as read, when valid or marked
    std::optional<Table> alternate; // the alternate as read, when valid or marked
};
