// Small value types shared by the whole service code: stream type, channel,
// quality selector and recording mode with their text and wire forms, and the
// interval list that merges as it grows.
//
// Wire values are the numbers of the RPC schema's enums (StreamType and
// StreamChannel of the types package); they travel here as plain integers so
// that this header does not depend on generated code. The generated enums
// convert to them implicitly; results are cast back by the caller.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <utility>

namespace qv {

enum class StreamType : int32_t {
  UNDEFINED = 0,
  ROTATING = 1,
  TIMELAPSE = 2,
  THUMBNAILS = 3,
  SAVED_THUMBNAILS = 4,
};

// Channel numbers used in log lines, file names and the database; the wire
// enum counts one higher and uses 0 for "unspecified".
enum class StreamChannel : int32_t {
  HQ = 0,
  AQ = 1,
  LQ = 2,
  PACKAGE = 3,
  INVALID = 100,
};

// Which recording files an interval query selects (applied by the database
// layer): UQ everything, HQ channel 0 rotating files, LQ channels 2 and 3 or
// thumbnails.
enum class StreamQuality : int32_t {
  UQ = 0,
  HQ = 1,
  LQ = 2,
};

enum class RecordingMode : int32_t {
  NEVER = 0,
  DETECTIONS = 1,
  ALWAYS = 2,
  SCHEDULE = 3,
  ADAPTIVE = 4,
  UNKNOWN = 100,
};

// Wire numbers of the RPC schema's "unspecified" values.
inline constexpr int32_t kProtoStreamTypeUnspecified = 0;
inline constexpr int32_t kProtoStreamChannelUnspecified = 0;

// Folder names on the volumes and values of the "type" column.
extern const std::string kStreamTypeNameRotating;
extern const std::string kStreamTypeNameTimelapse;
extern const std::string kStreamTypeNameThumbnails;
extern const std::string kStreamTypeNameSavedThumbnails;

// "rotating", "timelapse", "thumbnails", "savedthumbnails"; any other value v
// gives "undefined v".
std::string StreamTypeToName(StreamType type);
// Exact, case-sensitive match of the four names; anything else UNDEFINED.
StreamType StreamTypeFromName(const std::string& name);
// 'r', 't', 'j', 's'; 'u' for anything else.
char StreamTypeToLetter(StreamType type);
StreamType FromProtoStreamType(int32_t wire);
int32_t ToProtoStreamType(StreamType type);

StreamChannel FromProtoStreamChannel(int32_t wire);
int32_t ToProtoStreamChannel(StreamChannel channel);
StreamChannel StreamChannelFromIndex(uint64_t index);
// Decimal text with std::stoi semantics; throws std::invalid_argument or
// std::out_of_range like std::stoi does, the caller handles them.
StreamChannel ParseStreamChannel(const std::string& text);
std::string ToString(StreamChannel channel);

// "n", "e", "c", "s", "a"; "u" for anything else.
std::string RecordingModeToLetter(RecordingMode mode);
RecordingMode RecordingModeFromInt(uint32_t value);

// Sorted list of [start, end] intervals without overlaps (within the
// tolerance used to fill it). Owned by one thread.
using Interval = std::pair<int64_t, int64_t>;
using IntervalList = std::list<Interval>;

// Inserts [start, end] in order, merging it with every element it overlaps
// once widened by the tolerance on both sides (the widened start never goes
// below 0). Merged elements keep the unwidened bounds.
void AddInterval(IntervalList& list, int64_t start, int64_t end, int32_t tolerance);

}  // namespace qv
