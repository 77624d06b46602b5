/*
 * Hands out the kit's unit list and picks a display unit for a byte count by comparing it with
 * fixed limits.
 */
#include "gui/app/QVSizeUnits.h"

namespace QVSizeUnits {

UnitInformationRef unitInformation(bool iecNames) { return sizeUnitInformation(iecNames); }

int chooseUnitForValue(uint64_t v, bool base10) {
    if (base10) {
        // 7,999 stays in bytes; 8,000 already shows in KB10.
        if (v < 8000) return Bytes;
        if (v <= 999'999ull) return KB10;
        if (v <= 999'999'999ull) return MB10;
        if (v <= 999'999'999'999ull) return GB10;
        return TB10;
    }
    if (v < 8192) return Bytes;
    if (v <= 1'048'575ull) return KB;
    if (v <= 1'073'741'823ull) return MB;
    if (v < 1'099'511'627'776ull) return GB;
    return TB;
}

}  // namespace QVSizeUnits
