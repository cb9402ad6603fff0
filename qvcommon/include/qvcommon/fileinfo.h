// The two records of a recording container file that the storage code and
// the database layer pass around: the handle (path, row id, size) and the
// recording-file row with its times, stream and flags.
#pragma once

#include <cstdint>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

// Handle of one recording file, as allocation and the free-file cache hand
// it out. An empty path means "no file".
struct FileInfo {
  std::string path;     // absolute path of the container file
  std::string file_id;  // "id" of its "recordingFiles" row
  int64_t size = 0;     // preallocated size in bytes
};

// One recording file with its row data.
struct FileInfoEx {
  std::string path;
  std::string file_id;
  int64_t start = 0;  // wall clock of the first content, ms since the epoch
  int64_t end = 0;    // wall clock of the last content, ms since the epoch
  StreamType type = StreamType::UNDEFINED;
  StreamChannel channel = StreamChannel::INVALID;
  std::string camera_id;  // empty when the row has none
  std::string mac;
  int64_t size = 0;
  bool active = false;  // a stream's still growing file
  bool locked = false;  // kept by a saved recording, never recycled
  std::string recording_path;  // the camera's recording path, only from queries that join "cameras"
};

}  // namespace qv
