// Settings of the tmpfs chunk area: where it is and when the tmpfs manager
// degrades and releases cameras. Made with its defaults and filled once by
// RecordingService::Init (the "tmpfs" section, then KWEL_VDK_TMPFS_PATH);
// read-only afterwards, from any thread, through a shared pointer.
#pragma once

#include <boost/json/object.hpp>

#include <cstdint>
#include <string>

namespace qv::vdk {

struct TmpfsConfig {
  // "tmpfs" keys: "path" (string), "upperLimitPercent" and
  // "lowerLimitPercent" (integers, negative taken as they are),
  // "degradeCamerasPercent", "degrdeCamerasInterval", "resetCamerasInterval"
  // and "chunkRetryWindow" (integers that are not negative). A value of
  // another kind keeps the default silently. A set KWEL_VDK_TMPFS_PATH then
  // replaces the path, whether or not the section exists. The path is kept
  // in its one spelling (NormalPath), whichever way it was written.
  void Init(const boost::json::object& root);

  // The one spelling of a path in the area, or of the area itself: runs of
  // "/" made one and no trailing "/" (the root stays "/"). Chunk paths,
  // markers and the start-up's kept paths are compared in it.
  static std::string NormalPath(const std::string& path);

  std::string path = "/var/opt/qv/tmp";
  int64_t upper_limit = 90;                 // % used at or above which cameras are degraded
  int64_t lower_limit = 80;                 // % used below which degraded cameras are reset
  uint64_t degrade_cameras_percent = 20;    // share of the cameras one step may change
  uint64_t degrade_cameras_interval = 30000;  // ms between degrade steps, and per promote stage
  uint64_t reset_cameras_interval = 10000;    // ms a camera stays in a stage before a reset
  // ms the stream receiver goes on sending a chunk file it has written: the
  // start-up keeps files this recent for it, and removes them this long
  // after their last change when no call has named them.
  uint64_t chunk_retry_window = 60000;
};

}  // namespace qv::vdk
