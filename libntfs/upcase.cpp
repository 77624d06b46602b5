// The upper-case table written to new volumes.
#include <cstdint>

#include "libntfs/format.h"

namespace {

struct Pair {
    uint16_t code, upper;
};

const Pair kPairs[] = {
#include "libntfs/upcase_table.inc"
};

}  // namespace

void ntfs_upcase_generate(uint16_t* table) {
    for (uint32_t c = 0; c < 65536; ++c) table[c] = uint16_t(c);
    for (const Pair& p : kPairs) table[p.code] = p.upper;
}
