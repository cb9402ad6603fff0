// Names the calling thread for log lines and /proc (the kernel keeps the
// first 15 bytes).
#pragma once

#include <sys/prctl.h>

#include <string>

namespace qv::detail {

inline void SetCurrentThreadName(const std::string& name) {
  ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
}

}  // namespace qv::detail
