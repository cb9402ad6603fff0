// Transcoding parameters of the snapshot operations: the open parameters
// of their image transcoder with the recording to read.
#pragma once

#include <cstdint>
#include <string>

#include "qvcommon/typeutils.h"
#include "transcoder/basetranscoder.h"

namespace qv::vdk {

// Largest width or height a client may ask for, of a target, of a crop and
// of a size derived from them.
inline constexpr uint64_t kMaxSnapshotSide = 8192;

struct GenerationParams : TranscoderOpenParams {
  std::string camera_id;
  qv::StreamChannel channel = static_cast<qv::StreamChannel>(2);
  qv::StreamType stream_type = static_cast<qv::StreamType>(1);
  std::string file_path;  // filled by the operation from the database
  bool key_frames_only = false;
};

struct ImageParams : GenerationParams {
  int64_t time = 0;  // wall-clock ms of the wanted frame
};

struct AnimationParams : GenerationParams {
  int64_t start = 0;  // wall-clock ms
  int64_t end = 0;
};

}  // namespace qv::vdk
