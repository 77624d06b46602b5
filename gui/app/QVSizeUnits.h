// The main window's size units: the unit list every size field shares (the
// kit's two lists, picked by "sizesUseIECUnits") and the unit a size in
// bytes is shown in when nobody chose one. The automatic choice is the
// window's own, not the size formatter's: in powers of 1024 it keeps bytes
// up to 8,191 and switches to KB at 8,192.
#pragma once

#include <cstdint>

#include "gui/kit/UnitInformation.h"

namespace QVSizeUnits {

// The unit tags of the lists.
enum Tag : int {
    Blocks = 0,
    Bytes = 1,
    KB = 2, MB = 3, GB = 4, TB = 5,
    KB10 = 6, MB10 = 7, GB10 = 8, TB10 = 9,
};

// The list the preference picks (IEC names when `iecNames`).
UnitInformationRef unitInformation(bool iecNames);

// The tag to show `bytes` in; never the blocks unit.
int chooseUnitForValue(uint64_t bytes, bool base10);

}  // namespace QVSizeUnits
