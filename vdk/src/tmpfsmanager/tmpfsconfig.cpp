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
  // "/var/opt/qv/tmp/" names the same area as "/var/opt/qv/tmp"; paths
  // built from both spellings must still compare equal.
  path = NormalPath(path);
}

std::string TmpfsConfig::NormalPath(const std::string& path) {
  std::string normal;
  normal.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !normal.empty() && normal.back() == '/') continue;
    normal += c;
  }
  if (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

}  // namespace qv::vdk
