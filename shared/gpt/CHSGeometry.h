// Cylinder-head-sector addresses of MBR and EBR records: the disk geometry
// they are computed from and the conversions between block numbers, CHS
// triples and the three packed bytes a record stores. Block numbers are
// device blocks.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

struct chs_triple {
    uint32_t cylinder = 0;
    uint32_t head = 0;
    uint32_t sector = 0;
    bool operator==(const chs_triple&) const = default;
};

using chs_bytes = std::array<uint8_t, 3>;

// The largest disk a CHS geometry describes: 1024 x 255 x 63 blocks.
inline constexpr uint64_t kCHSMaxBlocks = 0xFB0400;

// Geometry from what a disk reports: its ATA geometry when it has one (a
// triple with no zero member), else its size in bytes and block size.
chs_triple pc_disk_geometry(const std::optional<chs_triple>& ataGeometry, uint64_t mediaSize,
                            uint32_t mediaBlockSize);

chs_triple lba_to_chs(uint64_t block, const chs_triple& geometry);
chs_bytes chs_encode(const chs_triple& chs);
chs_triple chs_decode(const chs_bytes& bytes);
chs_triple chs_add(const chs_triple& a, const chs_triple& b, const chs_triple& geometry);
