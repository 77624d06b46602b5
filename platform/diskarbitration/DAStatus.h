// Status codes of disk requests, with the disk-arbitration service's values.
#pragma once

#include <cstdint>
#include <string>

namespace HVDAStatus {
inline constexpr uint32_t Success = 0;
inline constexpr uint32_t Error = 0xF8DA0001;
inline constexpr uint32_t Busy = 0xF8DA0002;
inline constexpr uint32_t BadArgument = 0xF8DA0003;
inline constexpr uint32_t ExclusiveAccess = 0xF8DA0004;
inline constexpr uint32_t NoResources = 0xF8DA0005;
inline constexpr uint32_t NotFound = 0xF8DA0006;
inline constexpr uint32_t NotMounted = 0xF8DA0007;
inline constexpr uint32_t NotPermitted = 0xF8DA0008;
inline constexpr uint32_t NotPrivileged = 0xF8DA0009;
inline constexpr uint32_t NotReady = 0xF8DA000A;
inline constexpr uint32_t NotWritable = 0xF8DA000B;
inline constexpr uint32_t Unsupported = 0xF8DA000C;
}  // namespace HVDAStatus

// The status for a failed system call's errno.
uint32_t hv_da_status_for_errno(int err);
// The status for a D-Bus error name from udisks2.
uint32_t hv_da_status_for_dbus_error(const std::string& name);
