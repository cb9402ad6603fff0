// Conversions between the shared enums and the values of the database's
// "channel" and "type" columns and the recording-mode texts of the camera
// settings.
#pragma once

#include <cstdint>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

// 0 to 3 unchanged; anything else INVALID.
StreamChannel StreamChannelFromInt(int64_t value);
// 0 to 3 unchanged; anything else -1.
int64_t StreamChannelToInt(StreamChannel channel);
// "rotating", "timelapse", "thumbnails", "savedthumbnails"; anything else UNDEFINED.
StreamType ParseStreamType(const std::string& text);
// The four names; anything else "undefined".
std::string StreamTypeName(StreamType type);
// Exact, case-sensitive; each word bare or in double quotes (its JSON form):
// "never", "always", "schedule", "detections"/"motion"/"smartDetect",
// "adaptive"; anything else UNKNOWN.
RecordingMode ParseRecordingMode(const std::string& text);

}  // namespace qv
