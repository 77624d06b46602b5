// The entry array of a GUID partition table: numEntries slots of entrySize
// bytes, with the 128-byte slot layout at the start of each slot. Bytes past
// offset 127 of a larger slot are carried unchanged.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "shared/gpt/GPTBytes.h"

class GPTEntryArray {
public:
    static constexpr uint32_t kTypeOffset = 0, kUniqueOffset = 16, kFirstOffset = 32,
                              kLastOffset = 40, kAttrOffset = 48, kNameOffset = 56;
    static constexpr uint32_t kNameUnits = 36;
    static constexpr uint32_t kSlotLayoutSize = 128;

    GPTEntryArray() = default;
    // Zero slots.
    GPTEntryArray(uint32_t numEntries, uint32_t entrySize);
    // Adopts bytes read from disk; entrySize must be at least 128 and the
    // buffer hold numEntries x entrySize bytes.
    GPTEntryArray(std::vector<uint8_t> bytes, uint32_t numEntries, uint32_t entrySize);

    uint32_t numEntries() const { return numEntries_; }
    uint32_t entrySize() const { return entrySize_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

    uint8_t* slot(uint32_t i) { return &bytes_[size_t(i) * entrySize_]; }
    const uint8_t* slot(uint32_t i) const { return &bytes_[size_t(i) * entrySize_]; }

    // Type GUID all zero and every byte from offset 32 to the slot's end zero.
    bool isEmpty(uint32_t i) const;
    // A slot whose type GUID is zero holds no partition, whatever its other
    // bytes say.
    bool isUnused(uint32_t i) const;
    // Bytes 0-15 and 32 to the end become zero; the unique GUID stays.
    void clear(uint32_t i);
    void swap(uint32_t i, uint32_t j);

    gpt::guid_bytes typeGUID(uint32_t i) const { return guidAt(i, kTypeOffset); }
    gpt::guid_bytes uniqueGUID(uint32_t i) const { return guidAt(i, kUniqueOffset); }
    uint64_t firstLBA(uint32_t i) const { return gpt::get64(slot(i) + kFirstOffset); }
    uint64_t lastLBA(uint32_t i) const { return gpt::get64(slot(i) + kLastOffset); }
    std::array<uint8_t, 8> attributes(uint32_t i) const;
    // The name up to the first zero unit, at most 36 units, as UTF-8.
    std::string name(uint32_t i) const;

    void setTypeGUID(uint32_t i, const gpt::guid_bytes& g) { setGUIDAt(i, kTypeOffset, g); }
    void setUniqueGUID(uint32_t i, const gpt::guid_bytes& g) { setGUIDAt(i, kUniqueOffset, g); }
    void setFirstLBA(uint32_t i, uint64_t v) { gpt::put64(slot(i) + kFirstOffset, v); }
    void setLastLBA(uint32_t i, uint64_t v) { gpt::put64(slot(i) + kLastOffset, v); }
    void setAttributes(uint32_t i, const std::array<uint8_t, 8>& a);
    // Zeroes the 72 name bytes, then stores at most 36 UTF-16 units (a
    // surrogate pair is never cut in half).
    void setName(uint32_t i, const std::string& utf8);

    // Every slot whose unique GUID is all zero gets a new random one.
    void fillMissingUniqueGUIDs();

    bool operator==(const GPTEntryArray&) const = default;

private:
    gpt::guid_bytes guidAt(uint32_t i, uint32_t off) const;
    void setGUIDAt(uint32_t i, uint32_t off, const gpt::guid_bytes& g);

    std::vector<uint8_t> bytes_;
    uint32_t numEntries_ = 0;
    uint32_t entrySize_ = kSlotLayoutSize;
};

// UTF-16LE <-> UTF-8 for slot names; invalid sequences become U+FFFD.
std::string gpt_utf16le_to_utf8(const uint8_t* units, size_t count);
std::vector<uint16_t> gpt_utf8_to_utf16(const std::string& utf8);
