// Result codes and event ids shared by the service library's periphery: the
// configuration setting, the statistics centre, the IPC event manager and the
// access-right manager. Results are signed 64-bit, 0 for success.
#pragma once

#include <cstdint>

namespace qv {

// A null argument, malformed input, an unsupported request or an internal
// failure.
inline constexpr int64_t kErrFailed = -65535;
// A refused permission, or one that could not be decided.
inline constexpr int64_t kErrNotPermitted = -65532;

// IPC event: a user's permissions changed.
inline constexpr uint64_t kIPCEventUserPermissionChanged = 1;

}  // namespace qv
