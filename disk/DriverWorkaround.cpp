#include "disk/DriverWorkaround.h"

#include "base/Value.h"
#include "libfsutils/hv_fd.h"

void HVApplyDriverWorkaroundVersions(const Value& info) {
    if (!info.isDict()) return;
    const Value* v = info.get(kHVAHCIDriverBugWorkaroundVersions);
    if (!v || !v->isString()) return;
    hv_fd_set_ahci_workaround_versions(v->string().c_str());
}
