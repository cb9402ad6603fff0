// Records of the saved-recording statements of qv::Db: one saved recording
// (document) as the interval queries return it, and the bytes of one camera
// stream on one volume that changed lock state when a saved recording was
// added or removed.
#pragma once

#include <cstdint>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

struct SavedRecordingInfo {
  std::string id;
  uint64_t start = 0;  // milliseconds; 0 when the column is NULL
  uint64_t end = 0;    // milliseconds; 0 when the column is NULL
};

struct StreamVolumeSize {
  std::string camera_id;
  StreamChannel channel = StreamChannel::INVALID;
  StreamType type = StreamType::UNDEFINED;
  uint64_t size = 0;   // bytes
  std::string volume;  // the volume path holding the files, empty when none of the given ones
};

}  // namespace qv
