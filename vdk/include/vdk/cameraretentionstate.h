// Retention state of one camera set up by the housekeeper: its effective
// retentions and whether the current retention pass has handled it. Kept by
// the housekeeper on its thread only.
#pragma once

#include <cstdint>
#include <string>

namespace qv {

struct CameraRetentionState {
  std::string camera_id;
  std::string mac;
  int64_t retention_hq_ms = 0;   // 0 or less: none
  int64_t retention_lq_ms = -1;  // -1: none
  bool done = false;             // handled since the last trigger
};

}  // namespace qv
