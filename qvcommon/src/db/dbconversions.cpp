/*
 * Translates between database values and the enums for stream channel, stream type and recording
 * mode; channel numbers and mode words outside the known sets become INVALID, -1 or UNKNOWN.
 */
#include "qvcommon/db/dbconversions.h"

namespace qv {

StreamChannel StreamChannelFromInt(int64_t value) {
  if (value >= 0 && value <= 3) {
    return static_cast<StreamChannel>(value);
  }
  return StreamChannel::INVALID;
}

int64_t StreamChannelToInt(StreamChannel channel) {
  const auto value = static_cast<int64_t>(channel);
  // An enum value outside 0 to 3 is written as -1, which StreamChannelFromInt reads back as
  // INVALID.
  return value >= 0 && value <= 3 ? value : -1;
}

StreamType ParseStreamType(const std::string& text) { return StreamTypeFromName(text); }

std::string StreamTypeName(StreamType type) {
  switch (type) {
    case StreamType::ROTATING:
    case StreamType::TIMELAPSE:
    case StreamType::THUMBNAILS:
    case StreamType::SAVED_THUMBNAILS:
      return StreamTypeToName(type);
    default:
      return "undefined";
  }
}

RecordingMode ParseRecordingMode(const std::string& text) {
  // The jsonb settings deliver strings in their JSON form, with quotes.
  std::string word = text;
  // The size check keeps a lone quote from counting as both ends. The quoted form "motion" loses
  // its quotes and then maps to DETECTIONS.
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') {
    word = word.substr(1, word.size() - 2);
  }
  if (word == "never") return RecordingMode::NEVER;
  if (word == "always") return RecordingMode::ALWAYS;
  if (word == "schedule") return RecordingMode::SCHEDULE;
  if (word == "detections" || word == "motion" || word == "smartDetect") return RecordingMode::DETECTIONS;
  if (word == "adaptive") return RecordingMode::ADAPTIVE;
  return RecordingMode::UNKNOWN;
}

}  // namespace qv
