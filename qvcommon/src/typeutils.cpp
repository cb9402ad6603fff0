/*
 * Translates stream types, channels and recording modes between enums, names, letters and wire
 * numbers, and keeps lists of time intervals merged. The enum conversions are stateless and map
 * unknown values to a fallback. Both wire forms use 1 to 4, but a channel is shifted by one while
 * a stream type keeps its number. AddInterval relies on a list already in ascending order and
 * leaves it so.
 */
#include "qvcommon/typeutils.h"

#include <algorithm>
#include <iterator>
#include <limits>

namespace qv {

const std::string kStreamTypeNameRotating = "rotating";
const std::string kStreamTypeNameTimelapse = "timelapse";
const std::string kStreamTypeNameThumbnails = "thumbnails";
const std::string kStreamTypeNameSavedThumbnails = "savedthumbnails";

std::string StreamTypeToName(StreamType type) {
  switch (type) {
    case StreamType::ROTATING:
      return kStreamTypeNameRotating;
    case StreamType::TIMELAPSE:
      return kStreamTypeNameTimelapse;
    case StreamType::THUMBNAILS:
      return kStreamTypeNameThumbnails;
    case StreamType::SAVED_THUMBNAILS:
      return kStreamTypeNameSavedThumbnails;
    default:
      return "undefined " + std::to_string(static_cast<int32_t>(type));
  }
}

// Matches exactly, case included. The "undefined N" text StreamTypeToName gives for other values
// comes back as UNDEFINED, so N is lost.
StreamType StreamTypeFromName(const std::string& name) {
  if (name == kStreamTypeNameRotating) return StreamType::ROTATING;
  if (name == kStreamTypeNameTimelapse) return StreamType::TIMELAPSE;
  if (name == kStreamTypeNameThumbnails) return StreamType::THUMBNAILS;
  if (name == kStreamTypeNameSavedThumbnails) return StreamType::SAVED_THUMBNAILS;
  return StreamType::UNDEFINED;
}

char StreamTypeToLetter(StreamType type) {
  switch (type) {
    case StreamType::ROTATING:
      return 'r';
    case StreamType::TIMELAPSE:
      return 't';
    case StreamType::THUMBNAILS:
      return 'j';
    case StreamType::SAVED_THUMBNAILS:
      return 's';
    default:
      return 'u';
  }
}

StreamType FromProtoStreamType(int32_t wire) {
  if (wire >= 1 && wire <= 4) return static_cast<StreamType>(wire);
  return StreamType::UNDEFINED;
}

int32_t ToProtoStreamType(StreamType type) {
  const int32_t v = static_cast<int32_t>(type);
  if (v >= 1 && v <= 4) return v;
  return kProtoStreamTypeUnspecified;
}

StreamChannel FromProtoStreamChannel(int32_t wire) {
  // Wire 1 becomes channel 0 and wire 4 channel 3, which leaves wire 0 free to fall through to
  // INVALID.
  if (wire >= 1 && wire <= 4) return static_cast<StreamChannel>(wire - 1);
  return StreamChannel::INVALID;
}

int32_t ToProtoStreamChannel(StreamChannel channel) {
  const int32_t v = static_cast<int32_t>(channel);
  if (v >= 0 && v <= 3) return v + 1;
  return kProtoStreamChannelUnspecified;
}

StreamChannel StreamChannelFromIndex(uint64_t index) {
  if (index < 4) return static_cast<StreamChannel>(index);
  return StreamChannel::INVALID;
}

// Throws what std::stoi throws: invalid_argument for text with no leading number, out_of_range for
// one beyond int. Trailing characters are ignored, so "2x" gives channel 2.
StreamChannel ParseStreamChannel(const std::string& text) {
  // Taken as unsigned so that negative numbers fall out with the large ones.
  const auto value = static_cast<uint32_t>(std::stoi(text));
  if (value < 4) return static_cast<StreamChannel>(value);
  return StreamChannel::INVALID;
}

std::string ToString(StreamChannel channel) {
  return std::to_string(static_cast<int32_t>(channel));
}

std::string RecordingModeToLetter(RecordingMode mode) {
  switch (mode) {
    case RecordingMode::NEVER:
      return "n";
    case RecordingMode::DETECTIONS:
      return "e";
    case RecordingMode::ALWAYS:
      return "c";
    case RecordingMode::SCHEDULE:
      return "s";
    case RecordingMode::ADAPTIVE:
      return "a";
    default:
      return "u";
  }
}

RecordingMode RecordingModeFromInt(uint32_t value) {
  if (value <= 4) return static_cast<RecordingMode>(value);
  return RecordingMode::UNKNOWN;
}

namespace {

// [es, ee] overlaps [ns, ne] widened by t; the widened start stops at 0 so a
// tolerance never reaches back before the epoch, the widened end at the
// largest value so that it never wraps round.
bool Overlaps(const Interval& e, int64_t ns, int64_t ne, int32_t tolerance) {
  const int64_t t = std::max<int64_t>(tolerance, 0);
  const int64_t lo = ns > t ? ns - t : 0;
  // Compares against max - t before adding, because ne + t itself could overflow.
  const int64_t hi = ne > std::numeric_limits<int64_t>::max() - t ? std::numeric_limits<int64_t>::max() : ne + t;
  return e.first <= hi && e.second >= lo;
}

void Merge(Interval& e, int64_t ns, int64_t ne) {
  if (ns < e.first) e.first = ns;
  if (ne > e.second) e.second = ne;
}

}  // namespace

// Works in one pass over the ascending list. With tolerance 5, adding [10, 20] to [22, 30] widens
// it to [5, 25], which reaches 22, so the element becomes [10, 30]. The tolerance decides only
// whether to merge and is not stored.
void AddInterval(IntervalList& list, int64_t start, int64_t end, int32_t tolerance) {
  for (auto it = list.begin(); it != list.end(); ++it) {
    if (Overlaps(*it, start, end, tolerance)) {
      Merge(*it, start, end);
      // The grown element may now reach its successors.
      auto next = std::next(it);
      while (next != list.end() && Overlaps(*it, next->first, next->second, tolerance)) {
        Merge(*it, next->first, next->second);
        next = list.erase(next);
      }
      return;
    }
    // The new interval ends before this element and touched none before it, so inserting here
    // keeps the order.
    if (end < it->first) {
      list.insert(it, Interval(start, end));
      return;
    }
  }
  list.emplace_back(start, end);
}

}  // namespace qv
