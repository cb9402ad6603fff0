// Wall-clock seeking of ReaderKWELImpl: a coarse step over the partitions'
// seek tables finds a start offset at or before the target, a fine step reads
// key frames forward from there and chooses one by the snap mode.

#include <algorithm>
#include <cstdint>
#include <deque>

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "readerkwelimpl.h"

namespace kwel::mediaformats::internal {

using kwel::abstraction::LOG_LEVEL_DEBUG;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using namespace kwel::media;
using namespace kwel::errors;

// Expands to an unfinished stream expression, so it fits only directly after a << in a log
// statement; __func__ then names the function that logs.
#define SEEK_FAILED_PREFIX "<-# ReaderKWELImpl::" << __func__
// The argument starts with a string literal and may chain further << parts; it is evaluated only
// while _trace is set, so it must have no side effects the code relies on.
#define SEEK_TRACE(text)                                                  \
  if (_trace) {                                                           \
    KWEL_LOG(LOG_LEVEL_INFO) << "    ReaderKWELImpl::" << __func__ << text; \
  }

namespace {

// A place to restart reading and the wall clock of the key frame found from there. The offset is a
// restart position, not necessarily the frame's own record; a negative offset means no candidate
// yet.
struct seek_candidate_t {
  int64_t _offset = -1;
  int64_t _wallClockMillis = -1;
};

}  // namespace

std::pair<int64_t, int32_t> ReaderKWELImpl::SeekToWallClock(int64_t wallClockMillis, uint32_t snapMode) {
  return Seek(wallClockMillis, snapMode, false);
}

std::pair<int64_t, int32_t> ReaderKWELImpl::SeekToVideoWallClock(int64_t wallClockMillis, uint32_t snapMode) {
  return Seek(wallClockMillis, snapMode, true);
}

std::pair<int64_t, int32_t> ReaderKWELImpl::Seek(int64_t wallClockMillis, uint32_t snapMode, bool videoOnly) {
  if (_trace) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> ReaderKWELImpl::" << (videoOnly ? "SeekToVideoWallClock" : "SeekToWallClock")
                             << " seekPointMillis=" << wallClockMillis << "ms snapMode=" << snapMode;
  }
  if (wallClockMillis < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " seekPointMillis=" << wallClockMillis << " invalid";
    return {0, KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS)};
  }
  // FindPartition scans from _partitionReadCursor, so it is set to the start of the data for the
  // search. It is put back before the result is checked, so a caller stepping through partitions
  // keeps its place even when the seek fails.
  const int64_t saved = _partitionReadCursor;
  _partitionReadCursor = _minCursor;
  const int64_t startOffset = FindPartition(wallClockMillis, videoOnly);
  _partitionReadCursor = saved;
  if (startOffset < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " startOffset < 0";
    return {0, static_cast<int32_t>(startOffset)};
  }
  // SeekToWallClockFromOffset takes no videoOnly argument, so a video seek goes straight to the
  // fine step.
  if (videoOnly) {
    return FineTuneSeekFromOffset(startOffset, wallClockMillis, snapMode, true);
  }
  return SeekToWallClockFromOffset(startOffset, wallClockMillis, snapMode);
}

// Skips the seek tables and relies on the caller's offset. Frames are only read forward from it,
// so key frames stored earlier are never candidates.
std::pair<int64_t, int32_t> ReaderKWELImpl::SeekToWallClockFromOffset(int64_t startOffset, int64_t wallClockMillis,
                                                                      uint32_t snapMode) {
  if (wallClockMillis < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " seekPointMillis=" << wallClockMillis << " invalid";
    return {0, KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS)};
  }
  return FineTuneSeekFromOffset(startOffset, wallClockMillis, snapMode);
}

// Moves the frame cursor and leaves it there, so the caller has to seek again before reading on;
// FineTuneSeekFromOffset does so first. An offset out of range, a failed seek or a failed read all
// count as no.
bool ReaderKWELImpl::VideoKeyFrameAt(int64_t offset) {
  if (offset < _minCursor || offset > _maxCursor || SeekToRawOffset(offset) != 0) {
    return false;
  }
  // A clock sync met here must not stand for the frames read from an
  // earlier point next.
  const clock_sync_t clockSync = _clockSync;
  int32_t res = 0;
  const media_frame_t* frame = ReadFrame(res);
  const bool video = frame != nullptr && frame->keyFrame && IsVideoCodec(frame->codec);
  _clockSync = clockSync;
  return video;
}

// Walks the partitions from _partitionReadCursor, which the caller must have set, and advances it
// through ReadPartition. Offsets and error codes share the return value: a negative one is an
// error.
int64_t ReaderKWELImpl::FindPartition(int64_t wallClockMillis, bool videoOnly) {
  SEEK_TRACE(" seekPointMillis=" << wallClockMillis << "ms _partitionReadCursor=" << _partitionReadCursor);
  if (_source->Seek(_partitionReadCursor) != _partitionReadCursor) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " Cursor _partitionReadCursor=" << _partitionReadCursor
                              << " failed";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
  }
  uint8_t probe[3];
  if (_source->ReadBuffer(probe, sizeof(probe)) != static_cast<int64_t>(sizeof(probe))) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " ReadBuffer() failed 3 bytes";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_OFFSET);
  }
  // The track id is the second and third byte, high byte first: 0x01 then 0x02 gives 0x0102.
  const uint16_t tid = static_cast<uint16_t>((probe[1] << 8) | probe[2]);
  if (tid != _partHeader->Tid()) {
    // Unpartitioned data: the fine step reads frames from the beginning.
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " _partHeader._tid=" << _partHeader->Tid() << " tid=" << tid
                              << " failed";
    return _minCursor;
  }
  int64_t start = -1;
  // Images stored among the frames have seek points too: for a video seek,
  // the last points before the target, each checked from the latest back.
  constexpr size_t kVideoCandidates = 256;
  // A sliding window: once it is full, each new point pushes out the oldest. With 300 points
  // before the target, the last 256 remain, which bounds the number of trial reads below.
  std::deque<int64_t> below;
  SEEK_TRACE(" startOffset=" << start << " _minCursor=" << _minCursor << " _maxCursor=" << _maxCursor);
  // Between turns, start holds the last seek point of the latest partition passed, or -1 if none
  // had points. With tables covering 1000 to 5000 and 9000 to 12000 and a target of 7000, the
  // first turn stores the point at 5000 and the second stops without replacing it.
  for (uint64_t count = 0;; ++count) {
    int32_t res = 0;
    partition_t* partition = ReadPartition(0, res);
    if (partition == nullptr) {
      if (res != 0) {
        KWEL_LOG_CODE(LOG_LEVEL_ERROR, res) << SEEK_FAILED_PREFIX << " FAILED! ReadPartition() cnt=" << count
                                            << " err=" << res;
        return res;
      }
      SEEK_TRACE(" ReadPartition() no more");
      break;
    }
    const uint64_t points = partition->_seekPointsCount;
    if (points == 0) {
      SEEK_TRACE(" ReadPartition() zero seek points");
      continue;
    }
    const seek_point_t* table = partition->_pSeekPoints.get();
    if (videoOnly) {
      // Must run before the exits below, so that points of the partition holding the target are
      // collected too. Stopping at the first later point relies on the table being in ascending
      // wall-clock order.
      for (uint64_t i = 0; i < points && table[i]._wallClockMillis < wallClockMillis; ++i) {
        below.push_back(table[i]._offset);
        if (below.size() > kVideoCandidates) below.pop_front();
      }
    }
    SEEK_TRACE(" partition " << count << " _seekPointsCount=" << points << " _pSeekPoints[0]._wallClockMillis="
                             << table[0]._wallClockMillis << " _pSeekPoints[" << points - 1
                             << "]._wallClockMillis=" << table[points - 1]._wallClockMillis);
    if (wallClockMillis < table[0]._wallClockMillis) {
      // Before this partition: keep the last key frame of an earlier one, so
      // a target in a gap starts from the key frame before the gap.
      if (start < 0) {
        start = table[0]._offset;
      }
      break;
    }
    // The target lies inside this table: take the last point strictly before it, or the first
    // point if the target equals that one. For points 1000, 3000 and 5000 and a target of 3000,
    // the start is the point at 1000, and the fine step reads on to 3000.
    if (wallClockMillis <= table[points - 1]._wallClockMillis) {
      start = table[0]._offset;
      for (uint64_t i = 0; i < points && table[i]._wallClockMillis < wallClockMillis; ++i) {
        start = table[i]._offset;
      }
      break;
    }
    // The target is later than this whole table. If no further partition follows, this last point
    // remains the start.
    start = table[points - 1]._offset;
  }
  // The latest point that passes replaces the coarse start; if none does, the coarse start stands.
  // For other seeks the window is empty and nothing is read here.
  for (auto point = below.rbegin(); point != below.rend(); ++point) {
    if (VideoKeyFrameAt(*point)) {
      start = *point;
      break;
    }
  }
  SEEK_TRACE(" startOffset=" << start << " _minCursor=" << _minCursor << " _maxCursor=" << _maxCursor);
  // Offsets taken from the tables are checked against the data range before they are returned as a
  // success.
  if (start >= _minCursor && start <= _maxCursor) {
    return start;
  }
  return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS);
}

// Reads forward, keeping the latest eligible key frame not after the target and stopping at the
// first one after it. Returns the chosen frame's wall clock with the result code, and leaves the
// frame cursor at the restart offset.
std::pair<int64_t, int32_t> ReaderKWELImpl::FineTuneSeekFromOffset(int64_t startOffset, int64_t wallClockMillis,
                                                                   uint32_t snapMode, bool videoOnly) {
  if (wallClockMillis < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " seekPointMillis=" << wallClockMillis << " invalid";
    return {0, KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_INVALID_PARAMETERS)};
  }
  int32_t res = SeekToRawOffset(startOffset);
  if (res != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, res) << SEEK_FAILED_PREFIX << " SeekToRawOffset() failed for startOffset="
                                        << startOffset;
    return {0, res};
  }
  seek_candidate_t before;
  seek_candidate_t after;
  int64_t position = startOffset;
  for (;;) {
    media_frame_t* frame = ReadFrame(res);
    if (frame == nullptr) {
      if (res != 0) {
        return {0, res};
      }
      // The data ended with no key frame after the target, so SNAP_MODE_AFTER falls back to the
      // last one before it. If there was none either, both stay empty and the check after the loop
      // reports it.
      after = before;
      break;
    }
    // A frame without a valid clock sync cannot be placed on the wall clock. An ordinary seek
    // rules out only audio, so image key frames count as well; a video seek accepts video codecs
    // alone.
    if (frame->clockSync == nullptr || !frame->clockSync->IsValid() || !frame->keyFrame ||
        (videoOnly ? !IsVideoCodec(frame->codec) : IsAudioCodec(frame->codec))) {
      continue;
    }
    const int64_t wc = frame->clockSync->ToWallClock(frame->timestamps.dts, 1000);
    SEEK_TRACE(" " << frame->clockSync->ToString() << " dts=" << frame->timestamps.dts.value << " wc=" << wc);
    if (wc < 0) {
      continue;
    }
    // Reading must restart at the clock sync in force to get this frame with
    // a valid clock sync. One that lies past the frame was left by a read
    // further on (the frame's own sync comes before the start offset).
    if (frame->clockSync->offset <= _lastFrameRecordOffset) {
      // The position never moves back, not even for a sync before the start offset. From 1000, a
      // sync at 5000 with its frame at 5200 moves it to 5000; later key frames under the same sync
      // share that restart offset.
      position = std::max(position, frame->clockSync->offset);
    }
    if (wc > wallClockMillis) {
      after = seek_candidate_t{position, wc};
      // With nothing at or before the target, SNAP_MODE_BEFORE also gets this first later key
      // frame instead of failing.
      if (before._offset < 0) {
        before = after;
      }
      SEEK_TRACE(" seekPointMillis=" << wallClockMillis << " wallClock=" << wc << " DONE");
      break;
    }
    before = seek_candidate_t{position, wc};
    if (wc == wallClockMillis) {
      // On an exact match both candidates are the same, so the three named snap modes agree.
      after = before;
      SEEK_TRACE(" EXACT MATCH. DONE");
      break;
    }
  }
  if (before._offset < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " FAILED! (before._offset < 0) " << before._offset;
    return {0, KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_WALL_CLOCK_NOT_FOUND)};
  }
  seek_candidate_t chosen;
  switch (snapMode) {
    case SNAP_MODE_BEFORE:
      chosen = before;
      SEEK_TRACE(" BEFORE seekWc=" << chosen._wallClockMillis << " startOffset=" << chosen._offset);
      break;
    case SNAP_MODE_AFTER:
      chosen = after;
      SEEK_TRACE(" AFTER seekWc=" << chosen._wallClockMillis << " startOffset=" << chosen._offset);
      break;
    case SNAP_MODE_CLOSEST:
      // Within 30 s of the key frame before, on either side, that one wins.
      if (static_cast<uint64_t>(wallClockMillis) - static_cast<uint64_t>(before._wallClockMillis) + 29999 < 59999) {
        chosen = before;
        SEEK_TRACE(" CLOSEST BEFORE seekWc=" << chosen._wallClockMillis << " startOffset=" << chosen._offset);
      } else {
        chosen = after;
        SEEK_TRACE(" CLOSEST AFTER seekWc=" << chosen._wallClockMillis << " startOffset=" << chosen._offset);
      }
      break;
    default:
      // An unknown snap mode goes to the last restart position reached and reports -1 as the wall
      // clock.
      chosen = seek_candidate_t{position, -1};
      break;
  }
  // The search has read past the chosen place, so the frame cursor must be set back to it.
  res = SeekToRawOffset(chosen._offset);
  return {chosen._wallClockMillis, res};
}

// Searches only the seek table currently held in _partition and accepts only an exact wall clock;
// there is no snapping to a neighbour. The table must be in ascending order.
int32_t ReaderKWELImpl::SeekToWc(int64_t wallClockMillis) {
  const uint64_t count = _partition._seekPointsCount;
  if (count == 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << SEEK_FAILED_PREFIX << " FAILED! No seek points";
    return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
  }
  const seek_point_t* table = _partition._pSeekPoints.get();
  uint64_t low = 0;
  uint64_t high = count;
  // The range still open is low up to but not including high. For points 1000, 3000 and 5000, a
  // target of 4000 moves low to 2, then high to 2, and the loop ends without a match.
  while (low < high) {
    const uint64_t middle = low + (high - low) / 2;
    const int64_t wc = table[middle]._wallClockMillis;
    if (wc == wallClockMillis) {
      KWEL_LOG(LOG_LEVEL_DEBUG) << "    ReaderKWELImpl::" << "SeekToWc" << " Found wall clock " << wallClockMillis
                                << " at offset " << table[middle]._offset;
      return SeekToRawOffset(table[middle]._offset);
    }
    if (wc < wallClockMillis) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  KWEL_LOG(LOG_LEVEL_INFO) << SEEK_FAILED_PREFIX << " FAILED! Unable to seek to wall clock " << wallClockMillis
                           << " left=" << low << " right=" << high;
  return KWEL_MAKE_ERROR(MEDIAFORMATS_ERR_SEEK_FAILED);
}

}  // namespace kwel::mediaformats::internal
