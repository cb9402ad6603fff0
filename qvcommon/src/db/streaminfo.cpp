/*
 * Fills in the description of one stream and derives its key from MAC, channel and type letter,
 * except that all saved thumbnails share one fixed key.
 */
#include "qvcommon/db/streaminfo.h"

#include <utility>

#include "common/textutils.h"

namespace qv {

StreamInfo::StreamInfo(std::string camera_id_in, StreamChannel channel_in, StreamType type_in,
                       std::string stream_name_in, std::string mac_in)
    : camera_id(std::move(camera_id_in)),
      type(type_in),
      stream_name(std::move(stream_name_in)),
      channel(channel_in),
      mac(std::move(mac_in)) {
  // Uses the members, since the string parameters have already been moved from.
  if (type == StreamType::SAVED_THUMBNAILS) {
    key = "savedsnapshots";
  } else {
    key = formatString("%s-%u-%c", mac.c_str(), static_cast<unsigned>(channel), StreamTypeToLetter(type));
  }
}

}  // namespace qv
