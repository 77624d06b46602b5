// One 512-byte entry of an Apple Partition Map and the driver descriptor
// block at block 0, in host order. All fields on disk are big-endian.
#pragma once

#include <array>
#include <cstdint>
#include <string>

// A map entry, field for field as on disk.
struct Partition {
    static constexpr size_t kSize = 512;
    static constexpr size_t kPadSize = 376;

    uint16_t pmSig = 0;
    uint16_t pmSigPad = 0;
    uint32_t pmMapBlkCnt = 0;
    uint32_t pmPyPartStart = 0;
    uint32_t pmPartBlkCnt = 0;
    std::array<uint8_t, 32> pmPartName{};
    std::array<uint8_t, 32> pmParType{};
    uint32_t pmLgDataStart = 0;
    uint32_t pmDataCnt = 0;
    uint32_t pmPartStatus = 0;
    uint32_t pmLgBootStart = 0;
    uint32_t pmBootSize = 0;
    uint32_t pmBootAddr = 0;
    uint32_t pmBootAddr2 = 0;
    uint32_t pmBootEntry = 0;
    uint32_t pmBootEntry2 = 0;
    uint32_t pmBootCksum = 0;
    std::array<uint8_t, 16> pmProcessor{};
    std::array<uint8_t, kPadSize> pmPad{};  // 188 big-endian words, kept as bytes

    static Partition fromBytes(const uint8_t* b);
    void toBytes(uint8_t* b) const;
};

namespace apm {

constexpr uint16_t kEntrySig = 0x504D;      // "PM"
constexpr uint16_t kMarkedSig = 0x5176;     // "Qv": entry rewritten while partitions move
constexpr uint16_t kDriverDescSig = 0x4552;  // "ER"

uint16_t get16(const uint8_t* p);
uint32_t get32(const uint8_t* p);
void put16(uint8_t* p, uint16_t v);
void put32(uint8_t* p, uint32_t v);

// A NUL-padded text field: the bytes up to the first NUL (at most the
// field's length), as UTF-8. Bytes that are not UTF-8 are taken as Latin-1.
std::string textFromField(const uint8_t* field, size_t length);
// Copies the text's bytes into the field, NUL-padded, without a terminator
// when the text fills it.
void textToField(const std::string& text, uint8_t* field, size_t length);

}  // namespace apm
