#include "platform/diskarbitration/DAStatus.h"

#include <cerrno>

uint32_t hv_da_status_for_errno(int err) {
    using namespace HVDAStatus;
    switch (err) {
        case 0: return Success;
        case EBUSY: return Busy;
        case EINVAL: return BadArgument;
        case ENOMEM:
        case ENOSPC:
        case EMFILE:
        case ENFILE: return NoResources;
        case ENOENT:
        case ENXIO:
        case ENODEV: return NotFound;
        case EPERM: return NotPermitted;
        case EACCES: return NotPrivileged;
        case EROFS: return NotWritable;
        case ENOTSUP: return Unsupported;
        case ENOMEDIUM:
        case EAGAIN: return NotReady;
        default: return Error;
    }
}

uint32_t hv_da_status_for_dbus_error(const std::string& name) {
    using namespace HVDAStatus;
    auto is = [&](const char* suffix) {
        std::string full = std::string("org.freedesktop.UDisks2.Error.") + suffix;
        return name.compare(0, full.size(), full) == 0;
    };
    if (is("DeviceBusy")) return Busy;
    if (is("NotAuthorized")) return NotPrivileged;  // also NotAuthorizedCanObtain, NotAuthorizedDismissed
    if (is("NotMounted")) return NotMounted;
    if (is("NotSupported")) return Unsupported;
    if (is("AlreadyMounted")) return Busy;
    if (is("Cancelled")) return NotPermitted;
    if (name == "org.freedesktop.DBus.Error.ServiceUnknown" || name == "org.freedesktop.DBus.Error.UnknownObject" ||
        name == "org.freedesktop.DBus.Error.UnknownMethod")
        return NotFound;
    if (name == "org.freedesktop.DBus.Error.AccessDenied") return NotPrivileged;
    return Error;
}
