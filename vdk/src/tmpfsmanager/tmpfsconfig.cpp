#include "vdk/tmpfsmanager/tmpfsconfig.h"

#include <cstdlib>

#include "jsonvalues.h"

namespace qv::vdk {

void TmpfsConfig::Init(const boost::json::object& root) {
  if (const boost::json::object* section = json::Section(root, "tmpfs")) {
    json::TakeString(*section, "path", path);
    json::TakeInt64(*section, "upperLimitPercent", upper_limit);
    json::TakeInt64(*section, "lowerLimitPercent", lower_limit);
    json::TakeNonNegative(*section, "degradeCamerasPercent", degrade_cameras_percent);
    // The key's spelling is what deployed configuration files carry.
    json::TakeNonNegative(*section, "degrdeCamerasInterval", degrade_cameras_interval);
    json::TakeNonNegative(*section, "resetCamerasInterval", reset_cameras_interval);
    json::TakeNonNegative(*section, "chunkRetryWindow", chunk_retry_window);
  }
  if (const char* env = std::getenv("KWEL_VDK_TMPFS_PATH")) path = env;
}

}  // namespace qv::vdk
