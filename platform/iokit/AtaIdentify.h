// ATA IDENTIFY DEVICE data: the CHS geometry it reports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct HVAtaGeometry {
    uint32_t cylinders = 0, heads = 0, sectors = 0;
};

// Word 53 bit 0 set: current geometry (words 54, 55, 56); otherwise the
// default geometry (words 1, 3, 6). Fewer than 57 words give nothing.
std::optional<HVAtaGeometry> hv_ata_identify_geometry(const std::vector<uint16_t>& words);

// Parses the libata "id" attribute: 256 words written as 4 hex digits,
// separated by white space. Anything else gives nothing.
std::optional<std::vector<uint16_t>> hv_parse_ata_identify_text(const std::string& text);
