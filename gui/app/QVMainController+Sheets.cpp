// The operation sheets the window's forwarding actions open (new partition,
// new partition map, change of scheme) and the format sheets of the
// filesystem support classes, made once at start-up:
//   setSheetRunners({...}) names what createPartition(), createPartitionMap()
//   and changePartitionScheme() open for the selected disk;
//   QVFormatUIRegistry::shared().add(className, run) gives a support class
//   its format sheet (the Format command is offered only for those).
#include "gui/app/QVFormatUIRegistry.h"
#include "gui/app/QVMainController.h"

void QVMainController::makeSheetControllers() {}
