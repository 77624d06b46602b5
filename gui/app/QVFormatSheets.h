// Which support classes have a format sheet, and opening it: the HFS sheet
// for HFS and HFSX partitions, the generic sheet for FAT and NTFS, and the
// generic sheet with the filesystem left to the user for Windows data
// partitions, whose type names none.
#pragma once

#include "shared/model/PartitionObj.h"

class PartitionSupportClass;
class QVMainController;

namespace QVFormatSheets {

bool hasFormatUI(const PartitionSupportClass* supportClass);
// Opens the class's format sheet for the partition; false when it has none.
bool runFormatUI(QVMainController& main, const PartitionSupportClass* supportClass, const PartitionObjRef& partition);

}  // namespace QVFormatSheets
