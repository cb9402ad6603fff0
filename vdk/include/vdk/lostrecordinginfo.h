// LostRecordingInfo: the lost wall-clock intervals of one stream, as the
// stream managers collect them and the request dispatcher sends them to its
// subscribers. A plain record, copied or moved between threads.
#pragma once

#include <string>

#include "qvcommon/typeutils.h"

namespace qv::vdk {

struct LostRecordingInfo {
  std::string camera_id;
  std::string mac;
  qv::StreamChannel channel = qv::StreamChannel::INVALID;
  qv::StreamType type = qv::StreamType::UNDEFINED;
  qv::IntervalList intervals;  // [start, end] in ms since the epoch, sorted, merged
};

}  // namespace qv::vdk
