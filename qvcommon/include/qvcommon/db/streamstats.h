// What the recordingFiles table holds per stream and volume, as the stream
// statistics queries of qv::Db summarise it, and one row of the playback
// listing. Plain records copied by value between the heavy-task handlers,
// the housekeeper, the request handlers and the dispatcher.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

struct VolumeStats {
  uint64_t start = 0;  // ms since the epoch
  uint64_t end = 0;
  uint64_t size = 0;  // bytes
  uint64_t locked_size = 0;
};

struct StreamStats {
  std::string camera_id;
  std::string mac;  // empty when the table has no "mac" column
  StreamChannel channel = StreamChannel::INVALID;
  StreamType type = StreamType::UNDEFINED;
  uint64_t start = 0;  // oldest start of the stream's non-free files, ms
  uint64_t end = 0;    // newest end, ms
  uint64_t size = 0;   // files x file size, bytes
  uint64_t locked_size = 0;
  uint64_t continuous_start = 0;               // filled by the stream manager
  bool dirty = false;                          // changed since last reported
  std::map<std::string, VolumeStats> volumes;  // by volume path
};

// One file of Db::GetPlaybacks.
struct PlaybackFile {
  std::string path;
  std::string file_id;
  int64_t start = 0;  // ms since the epoch
  int64_t end = 0;
  StreamType type = StreamType::UNDEFINED;
  StreamChannel channel = StreamChannel::INVALID;
  bool active = false;
};

}  // namespace qv
