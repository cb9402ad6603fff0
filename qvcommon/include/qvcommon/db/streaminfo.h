// Identity of one recorded stream and its key text, which names the stream
// in the database, in file names and at the start of its log lines.
#pragma once

#include <cstdint>
#include <string>

#include "qvcommon/typeutils.h"

namespace qv {

// Codec tag of a stream whose codec is not known yet (video, "UNK").
inline constexpr uint64_t kStreamInfoUnknownVideoCodec = 0x56554E4B00000000ULL;

struct StreamInfo {
  // Builds the key: "savedsnapshots" for SAVED_THUMBNAILS, else
  // "<mac>-<channel number>-<type letter>".
  StreamInfo(std::string camera_id, StreamChannel channel, StreamType type, std::string stream_name, std::string mac);

  std::string camera_id;
  StreamType type;
  std::string stream_name;  // as the RPC request carries it
  StreamChannel channel;
  uint64_t codec = kStreamInfoUnknownVideoCodec;  // codec tag, filled in by the owner
  std::string mac;
  std::string key;
};

}  // namespace qv
