/*
 * Deletes the media of a wall-clock interval from a file in place, by handing byte ranges to
 * KWELFileAppender::AddSkipPackets and leaving later data where it is. Work lists the partitions,
 * fits the interval to them, skips the fully covered ones in one span and passes the partitions at
 * the edges to DeletePartitionContents. There the ComputeDeleted methods turn times into a byte
 * range and a seek point index range, which PerformDeletePartitionContents applies, shrinking the
 * footer table when seek points go. Work adjusts the interval members before the helpers read
 * them, and the Signal callbacks fill the snapshot members while a reader reads a frame.
 */
#include "kwel_mediaformats/kwelfiledeletecontent.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"
#include "kwel_mediaformats/kwelfileappender.h"

namespace kwel::mediaformats::internal {

namespace errors = kwel::errors;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;
using kwel::abstraction::LOG_LEVEL_WARNING;

#define DELETE_FAILED "<-# KWELFileDeleteContent::" << __func__ << " "
// The switch and the closing else make the macro one statement that accepts more << operands and
// cannot capture an else of its caller. Those operands are not evaluated while trace_ is false.
#define DELETE_TRACE \
  switch (0)         \
  case 0:            \
  default:           \
    if (!trace_) {   \
    } else           \
      KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileDeleteContent::" << __func__

namespace {

// Room for 5000 footer entries of 16 bytes per write.
constexpr size_t kFooterBufferBytes = 80000;

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void PutBe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

void PutBe64(uint8_t* p, uint64_t v) {
  PutBe32(p, static_cast<uint32_t>(v >> 32));
  PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Succeeds only with the full length read. End of file is turned into EIO, so callers can report
// errno after any failure, and pread leaves the descriptor's position alone.
bool PreadAll(int fd, int64_t offset, void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::pread(fd, static_cast<uint8_t*>(buffer) + done, length - done, offset + done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Writes at the descriptor's current position and advances it; SavePartitionFooter relies on this
// to lay its pieces one after another. After a failure, part of the buffer may already be in the
// file.
bool WriteAll(int fd, const void* buffer, size_t length) {
  size_t done = 0;
  while (done < length) {
    const ssize_t n = ::write(fd, static_cast<const uint8_t*>(buffer) + done, length - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n == 0) {
      errno = EIO;
      return false;
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

std::string Text(const interval_t& i) {
  return std::string(i.IsValid() ? "Valid" : "Invalid") + "[" + std::to_string(i._left) + "-" +
         std::to_string(i._right) + "]";
}

std::string Bounds(int64_t offset, int64_t size) {
  return "OFF:" + std::to_string(offset) + "-" + std::to_string(offset + size) + " SZ:" + std::to_string(size);
}

// Without a clock sync the result is -1, which would compare as earlier than an ordinary start
// time, so ComputeDeletedTail tests clockSync before calling.
int64_t FrameWallClock(const kwel::media::media_frame_t& frame) {
  return frame.clockSync != nullptr ? frame.clockSync->ToWallClock(frame.timestamps, 1000) : -1;
}

}  // namespace

// Both ends are inclusive: 0-5 and 3-9 give 3-5. Ranges that do not meet, such as 0-2 and 5-9,
// would give 5-2 and are replaced by the default interval.
interval_t interval_t::Intersect(const interval_t& other) const {
  if (!IsValid() || !other.IsValid()) return {};
  interval_t out{std::max(_left, other._left), std::min(_right, other._right)};
  return out.IsValid() ? out : interval_t{};
}

// Touches no file; opening waits for Work. Tracing depends on the environment variable being
// present, whatever its value, and is fixed for the life of the object.
KWELFileDeleteContent::KWELFileDeleteContent(const std::string& path, int64_t wallClockStartMillis,
                                             int64_t wallClockEndMillis, int32_t fillWithZeroes)
    : path_(path),
      _wallClockStartMillis(wallClockStartMillis),
      _wallClockEndMillis(wallClockEndMillis),
      fillWithZeroes_(fillWithZeroes),
      trace_(std::getenv("QV_TZR_DELETE_TRACE") != nullptr) {
  // A negative value and a zero clock rate both mean that no snapshot time has been seen;
  // ComputeDeletedHead tests for both.
  snapshotMetaTimestamp_.dts.value = -1;
  snapshotMetaTimestamp_.dts.clockRate = 0;
}

KWELFileDeleteContent::~KWELFileDeleteContent() {
  // The descriptor opened by Work is closed here, which is why its many early returns do no
  // cleanup.
  if (fd_ >= 0) ::close(fd_);
}

// Called through the reader that DeletePartitionContents creates with this object. It notes where
// the latest snapshot metadata record began, so ComputeDeletedHead can check that the record it
// guessed at is really one.
int32_t KWELFileDeleteContent::SignalPacket(uint16_t tid, uint32_t, kwel::abstraction::DataSource*,
                                            int64_t recordOffset, int64_t, bool, bool) {
  if (tid == TZR_TID_SNAPSHOT_META) snapshotMetaOffset_ = recordOffset;
  return 0;
}

int32_t KWELFileDeleteContent::SignalSnapshotMeta(uint16_t, const kwel::media::dts_cts_t* timestamps, uint64_t) {
  // A null pointer leaves the previous time in place, so ComputeDeletedHead clears the member
  // before each read it wants to judge.
  if (timestamps != nullptr) snapshotMetaTimestamp_ = *timestamps;
  return 0;
}

int32_t KWELFileDeleteContent::Work() {
  DELETE_TRACE << " " << path_ << " [" << _wallClockStartMillis << ", " << _wallClockEndMillis << "]";
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(nullptr, path_.c_str(), 1, 0, -1, err);
  if (!reader) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! Cant create TZR reader for " << path_
                                        << ". err=" << err;
    return err;
  }
  // Opened for reading and writing because the same descriptor serves the footer and marker reads
  // as well as the changes made in place.
  fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd_ < 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! Cant open file " << path_ << ". errno=" << e;
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  std::vector<partition_range_t> rows;
  for (;;) {
    // A null partition with err still 0 is the normal end of the file.
    partition_t* p = reader->ReadPartition(1, err);
    if (p == nullptr) {
      if (err != 0) {
        KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! Cant read partition from " << path_
                                            << ". err=" << err;
        return err;
      }
      break;
    }
    // Without a seek point there is no first time to place the partition by, so it gets no row.
    if (p->_seekPointsCount == 0) {
      KWEL_LOG(LOG_LEVEL_WARNING) << DELETE_FAILED << path_ << " partition with no seek points. Skipping. "
                                  << p->ToString(true);
      continue;
    }
    rows.push_back({p->_headerOffset, p->_totalSize, p->_pSeekPoints[0]._wallClockMillis,
                    p->_lastFrameWallClockMillis});
    // The first partition starting at or after the end is still added before the loop stops, so
    // the checks below can see the gap in front of it.
    if (rows.back()._firstWallClockMillis >= _wallClockEndMillis) break;
  }
  reader.reset();
  if (trace_) {
    for (size_t i = 0; i < rows.size(); ++i) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    [" << i << "] " << rows[i]._firstWallClockMillis << " - "
                               << rows[i]._lastWallClockMillis << " " << Bounds(rows[i]._offset, rows[i]._size);
    }
  }
  if (rows.empty()) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileDeleteContent::Work " << path_ << " no partitions to delete";
    return 0;
  }
  // A start equal to the last frame's time still has something to delete, while an end equal to
  // the first time does not: the requested end is exclusive here.
  if (rows.back()._lastWallClockMillis < _wallClockStartMillis ||
      rows.front()._firstWallClockMillis >= _wallClockEndMillis) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileDeleteContent::Work " << path_ << " nothing to delete";
    return 0;
  }
  // Catches an interval lying wholly between two neighbours, such as 2100-2900 with rows 1000-2000
  // and 3000-4000. Past this point the interval is expected to touch a row.
  for (size_t i = 1; i < rows.size(); ++i) {
    if (rows[i - 1]._lastWallClockMillis < _wallClockStartMillis &&
        _wallClockEndMillis < rows[i]._firstWallClockMillis) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileDeleteContent::Work " << path_ << " nothing to delete";
      return 0;
    }
  }
  // Start row: a start before a row (or in the gap before it) moves to its
  // first seek point.
  size_t j = 0;
  // With rows 1000-2000 and 3000-4000, a start of 2500 becomes 3000 with j=1, while 1500 is kept
  // with j=0. The moved start equals the row's first time, which is what headCovered looks for.
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i == 0 && _wallClockStartMillis < rows[0]._firstWallClockMillis) {
      _wallClockStartMillis = rows[0]._firstWallClockMillis;
      j = 0;
      break;
    }
    if (i > 0 && _wallClockStartMillis > rows[i - 1]._lastWallClockMillis &&
        _wallClockStartMillis < rows[i]._firstWallClockMillis) {
      _wallClockStartMillis = rows[i]._firstWallClockMillis;
      j = i;
      break;
    }
    if (_wallClockStartMillis >= rows[i]._firstWallClockMillis &&
        _wallClockStartMillis <= rows[i]._lastWallClockMillis) {
      j = i;
      break;
    }
  }
  // End row. An end past a row's last frame (in the gap after it, or after
  // the last row) moves one past that frame, so the inclusive interval takes
  // media stamped exactly at the row's end too.
  size_t e = 0;
  const int64_t end = _wallClockEndMillis;
  // With the same rows, an end of 2500 gives e=0 and becomes 2001, 3500 gives e=1 unchanged, and
  // 5000 gives e=1 and becomes 4001.
  for (size_t k = 0; k < rows.size(); ++k) {
    if (k > 0 && end > rows[k - 1]._lastWallClockMillis && end < rows[k]._firstWallClockMillis) {
      e = k - 1;
      _wallClockEndMillis = rows[k - 1]._lastWallClockMillis + 1;
      break;
    }
    if (end >= rows[k]._firstWallClockMillis && end <= rows[k]._lastWallClockMillis) {
      e = k;
      break;
    }
    if (k + 1 == rows.size() && end > rows[k]._lastWallClockMillis) {
      e = k;
      _wallClockEndMillis = rows[k]._lastWallClockMillis + 1;
      break;
    }
  }
  // True when the start row goes whole and can join the middle span. It needs j < e, because a
  // single row must still be checked against the end. The end row never joins the span; it is
  // examined by itself even if the interval covers it.
  const bool headCovered = j < e && rows[j]._firstWallClockMillis >= _wallClockStartMillis;
  KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileDeleteContent::Work " << path_ << " [" << _wallClockStartMillis << "-"
                           << _wallClockEndMillis << "] headPartitionDeleted=" << headCovered << " start=" << j
                           << " end=" << e;
  if (j < e) {
    // For j=1 and e=4 the span is rows 1-3 when the head is covered and rows 2-3 when it is not.
    // With j=1 and e=2 and no covered head it is empty.
    const size_t from = headCovered ? j : j + 1;
    if (from < e) {
      const int64_t offset = rows[from]._offset;
      // One contiguous range runs from the first row's header to the last row's end, so a
      // partition between them that got no row is covered too.
      const int64_t length = rows[e - 1]._offset + rows[e - 1]._size - offset;
      KWEL_LOG(LOG_LEVEL_INFO) << "    Delete middle full partitions " << from << " to " << (e - 1) << " bounds=["
                               << Bounds(offset, length) << "]";
      const int32_t rc = KWELFileAppender::AddSkipPackets(fd_, offset, length, fillWithZeroes_ != 0);
      if (rc != 0) {
        KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << DELETE_FAILED << path_ << " AddSkipPackets() error=" << rc;
        return rc;
      }
    }
  }
  if (!headCovered) {
    // When start and end fall in the same row, one MIDDLE call handles both edges. Otherwise the
    // start row loses its tail here and the end row loses its head below.
    const int32_t rc = DeletePartitionContents(rows[j], j == e ? DELETE_MODE_MIDDLE : DELETE_MODE_TAIL, j);
    if (rc != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << DELETE_FAILED << path_ << " DeletePartitionContents() #1 error=" << rc;
      return rc;
    }
  }
  if (j != e) {
    const int32_t rc = DeletePartitionContents(rows[e], DELETE_MODE_HEAD, e);
    if (rc != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << DELETE_FAILED << path_ << " DeletePartitionContents() #2 error=" << rc;
      return rc;
    }
  }
  int rc;
  // Once changes have been made, success is reported only after they are flushed; a flush
  // interrupted by a signal is tried again.
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int e2 = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << path_ << " fsync() error=" << e2;
    return KWEL_MAKE_ERRNO_ERROR(e2);
  }
  return 0;
}

// Reads the partition again from its row offset, works out what goes, and writes only after that.
// HEAD covers the contents up to the interval end, TAIL covers from the interval start onward, and
// MIDDLE combines the two. An error before the write step leaves the partition as it was.
int32_t KWELFileDeleteContent::DeletePartitionContents(const partition_range_t& row, int32_t mode, size_t index) {
  DELETE_TRACE << " mode=" << mode << " index=" << index;
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(this, path_.c_str(), 1, row._offset, -1, err);
  if (!reader) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << path_ << " ReaderKWEL::Create() error=" << err;
    return err;
  }
  partition_t* read = reader->ReadPartition(0, err);
  if (read == nullptr) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << path_
                                        << " Could not read first partition ReadPartition() error=" << err;
    return err;
  }
  const partition_t partition(*read);
  // The listing came from an earlier reader. Bounds that no longer match mean the computed offsets
  // could hit other data, so nothing is written.
  if (partition._headerOffset != row._offset || partition._totalSize != row._size) {
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! file " << path_ << " unexpected partition at offset "
                              << row._offset << ". Expected partition bounds=[" << Bounds(row._offset, row._size)
                              << "] but got [" << Bounds(partition._headerOffset, partition._totalSize) << "]";
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_DELETE_PARTITION);
  }
  deleted_content_t result;
  if (mode == DELETE_MODE_HEAD) {
    err = ComputeDeletedHead(reader.get(), partition, result);
    if (err != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! DELETE_MODE_HEAD file " << path_
                                          << " ComputeDeletedHead() error=" << err;
      return err;
    }
  } else if (mode == DELETE_MODE_TAIL) {
    err = ComputeDeletedTail(reader.get(), partition, result);
    if (err != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! DELETE_MODE_TAIL file " << path_
                                          << " ComputeDeletedTail() error=" << err;
      return err;
    }
  } else if (mode == DELETE_MODE_MIDDLE) {
    deleted_content_t head, tail;
    err = ComputeDeletedHead(reader.get(), partition, head);
    if (err != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! DELETE_MODE_MIDDLE file " << path_
                                          << " ComputeDeletedHead() error=" << err;
      return err;
    }
    err = ComputeDeletedTail(reader.get(), partition, tail);
    if (err != 0) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "DELETE_MODE_MIDDLE FAILED! file " << path_
                                          << " ComputeDeletedTail() error=" << err;
      return err;
    }
    if (!head._frames.IsValid()) {
      result = tail;
    } else if (!tail._frames.IsValid()) {
      result = head;
    } else {
      // A head of bytes 100-799 and a tail of 400-999 leave 400-799; seek points 0-4 and 2-9 leave
      // 2-4. The two are cut separately, so a valid byte range may come with no seek points when
      // the interval lies between two of them.
      result._frames = head._frames.Intersect(tail._frames);
      result._seekPoints = head._seekPoints.Intersect(tail._seekPoints);
    }
  } else {
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << path_ << " invalid delete mode " << mode;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_DELETE_MODE);
  }
  DELETE_TRACE << " frame offsets=" << Text(result._frames) << "; seek point indexes=" << Text(result._seekPoints);
  // The reader is closed before the bytes it was reading are changed; the partition copy made
  // above supplies what the write step needs.
  reader.reset();
  // The write step uses the left edge and length unchecked, so an invalid range must stop here.
  if (!result._frames.IsValid()) {
    DELETE_TRACE << " no frames to delete in partition " << index;
    return 0;
  }
  err = PerformDeletePartitionContents(partition, result);
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_WARNING, err) << DELETE_FAILED << "FAILED! file " << path_
                                          << " DeletePartitionContents() error=" << err;
  }
  return err;
}

// Cuts at a seek point, so that what is kept starts at one. With seek points at 1000, 2000 and
// 3000 and an end of 2500, i stops at 2: seek points 0-1 go, and the bytes up to the one before
// the third point's offset. The scan relies on seek points being in time order.
int32_t KWELFileDeleteContent::ComputeDeletedHead(ReaderKWEL* reader, const partition_t& p, deleted_content_t& out) {
  out = deleted_content_t{};
  const int64_t contentEnd = p._contents._offset + p._contents._size;
  uint64_t i = 0;
  while (i < p._seekPointsCount && p._pSeekPoints[i]._wallClockMillis < _wallClockEndMillis) ++i;
  // No seek point is left to resume from at or after the end, so the head range takes the whole
  // contents.
  if (i == p._seekPointsCount) {
    out._frames = {p._contents._offset, contentEnd - 1};
    out._seekPoints = {0, static_cast<int64_t>(p._seekPointsCount) - 1};
    return 0;
  }
  const int64_t keptOffset = p._pSeekPoints[i]._offset;
  out._seekPoints = i == 0 ? interval_t{} : interval_t{0, static_cast<int64_t>(i) - 1};
  out._frames = {p._contents._offset, keptOffset - 1};
  // A snapshot-metadata record right before the first kept seek point
  // belongs to the snapshot kept there, which is stamped at or after the end;
  // one stamped before the end describes deleted content and goes with it.
  uint8_t marker[4];
  // The four bytes before the kept seek point are read as the size of the preceding record, not
  // counting the marker itself. With a kept offset of 5000 and a marker of 96, the record starts
  // at 4900. Failing to read it is no error; the plain cut at the seek point stands.
  if (keptOffset - 4 < p._contents._offset || !PreadAll(fd_, keptOffset - 4, marker, 4)) {
    DELETE_TRACE << " Could not read size marker. err=" << std::strerror(errno);
    return 0;
  }
  const uint32_t m = Be32(marker);
  // The bytes may belong to a record of another kind, so the size is just a candidate: 96 passes,
  // 98 and 2000 do not. The frame read below has to confirm it.
  if (m < 4 || m > 1020 || m % 4 != 0) {
    DELETE_TRACE << " Size marker is not correct";
    return 0;
  }
  const int64_t recordStart = keptOffset - 4 - m;
  if (recordStart < p._contents._offset) return 0;
  const int64_t cursor = reader->GetCursor();
  // Cleared so that values left from an earlier frame cannot pass the checks that follow.
  snapshotMetaOffset_ = -1;
  snapshotMetaTimestamp_ = kwel::media::dts_cts_t{};
  int32_t err = reader->SeekToRawOffset(recordStart);
  kwel::media::media_frame_t* frame = err == 0 ? reader->ReadFrame(err) : nullptr;
  // ReadFrame drives the Signal callbacks. The cut moves back only if a snapshot metadata record
  // began exactly at recordStart and its time, converted with this frame's clock sync, is at or
  // after the end. In the example above the last deleted byte becomes 4899 instead of 4999.
  if (frame != nullptr && frame->clockSync != nullptr && snapshotMetaTimestamp_.dts.clockRate != 0 &&
      snapshotMetaTimestamp_.dts.value >= 0 && snapshotMetaOffset_ == recordStart &&
      frame->clockSync->ToWallClock(snapshotMetaTimestamp_, 1000) >= _wallClockEndMillis) {
    out._frames._right = recordStart - 1;
  } else {
    DELETE_TRACE << " Frame can not be used err=" << err;
  }
  reader->SeekToRawOffset(cursor);
  return 0;
}

int32_t KWELFileDeleteContent::ComputeDeletedTail(ReaderKWEL* reader, const partition_t& p, deleted_content_t& out) {
  out = deleted_content_t{};
  const int64_t count = static_cast<int64_t>(p._seekPointsCount);
  const int64_t contentEnd = p._contents._offset + p._contents._size;
  int64_t g = 0;
  // g ends as the last seek point before the start, or 0 if there is none, and before tells these
  // apart. With points at 1000, 2000 and 3000, a start of 2500 gives g=1 and a=2, so point 1 stays
  // and frames are scanned from it. A start of 1000 gives g=0 and a=0.
  for (int64_t i = 0; i < count && p._pSeekPoints[i]._wallClockMillis < _wallClockStartMillis; ++i) g = i;
  const bool before = p._pSeekPoints[g]._wallClockMillis < _wallClockStartMillis;
  const int64_t a = before ? g + 1 : g;
  out._seekPoints = a < count ? interval_t{a, count - 1} : interval_t{};
  out._frames._right = contentEnd - 1;
  // No left edge is set when the start is not past the first seek point. Work chooses TAIL only
  // for a row that begins before the start, so this return belongs to MIDDLE.
  if (!before) return 0;
  int32_t err = reader->SeekToRawOffset(p._pSeekPoints[g]._offset);
  if (err != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! SeekToRawOffset() to first_delete_seekpoint="
                                        << g << " offset=" << p._pSeekPoints[g]._offset << " error=" << err;
    return err;
  }
  for (;;) {
    // Taken before each read, so the deleted range begins where reading of the matching frame
    // began, not after it.
    const int64_t left = reader->GetCursor();
    if (left < 0) {
      KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! result._frames._left=" << left;
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_DELETE_OFFSET);
    }
    // The contents ended with no matching frame. Clearing the result also drops the seek point
    // range set earlier.
    if (left >= contentEnd) {
      out = deleted_content_t{};
      return 0;
    }
    kwel::media::media_frame_t* frame = reader->ReadFrame(err);
    if (frame == nullptr) {
      if (err != 0) {
        KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << DELETE_FAILED << "FAILED! ReadFrame() returned err=" << err;
        return err;
      }
      out = deleted_content_t{};
      return 0;
    }
    const char kind = kwel::media::CodecKind(frame->codec);
    // Frames of other kinds never set the edge, and are passed over before the clock sync test, so
    // a missing sync on them is not an error.
    if (kind != 'V' && kind != 'I') continue;
    if (frame->clockSync == nullptr) {
      KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! Clock sync missing";
      return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NO_SYNC_NODE);
    }
    if (FrameWallClock(*frame) < _wallClockStartMillis) continue;
    out._frames._left = left;
    return 0;
  }
}

int32_t KWELFileDeleteContent::PerformDeletePartitionContents(const partition_t& p, const deleted_content_t& d) {
  const bool zero = fillWithZeroes_ != 0;
  // The range is inclusive, so contents of size 900 at offset 100 match the range 100-999. The
  // whole partition then goes in one piece, header and footer included, and no footer rewrite is
  // needed.
  if (d._frames.Length() == p._contents._size) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileDeleteContent::" << __func__
                             << " full partition delete because all frames in it were deleted AddSkipPacket() [offset="
                             << p._headerOffset << " size=" << p._totalSize << "]";
    return KWELFileAppender::AddSkipPackets(fd_, p._headerOffset, p._totalSize, zero);
  }
  int32_t rc = KWELFileAppender::AddSkipPackets(fd_, d._frames._left, d._frames.Length(), zero);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << DELETE_FAILED << path_ << " FAILED! AddSkipPackets() returned err=" << rc;
    return rc;
  }
  // If no seek point was deleted, the table still describes what is kept and the footer stays
  // unchanged.
  if (d._seekPoints.IsValid()) {
    rc = SavePartitionFooter(p, d._seekPoints._left, d._seekPoints.Length());
    if (rc != 0 && rc != errors::MEDIAFORMATS_ERR_NOT_ENOUGH_SPACE) {
      KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << DELETE_FAILED << path_ << " FAILED! SavePartitionFooter() returned err="
                                         << rc;
    }
  }
  return rc;
}

// Removes c seek points from index b and closes the gap. The footer's last 16n+20 bytes are a
// 4-byte size, 8 bytes left alone, n entries of 16 bytes and two 4-byte sizes. With e=10000, n=10
// and c=3, the size is at 9820 and the table at 9832; the seven kept entries end at 9944, the two
// sizes at 9952, and the last 48 bytes are freed.
int32_t KWELFileDeleteContent::SavePartitionFooter(const partition_t& p, int64_t b, int64_t c) {
  const int64_t e = p._headerOffset + p._totalSize;
  const int64_t n = static_cast<int64_t>(p._seekPointsCount);
  const int64_t payloadAt = e - 16 * n - 20;
  uint8_t payloadBe[4], tail[8];
  // Both ends are read before anything is written, so a failed read leaves the footer as it was.
  if (!PreadAll(fd_, payloadAt, payloadBe, 4) || !PreadAll(fd_, e - 8, tail, 8)) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! lseek() #1 returned errno=" << err << " "
                              << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  const uint32_t freed = static_cast<uint32_t>(16 * c);
  // The three sizes shrink by the same 16 bytes per removed entry. The last two are held in
  // memory, because they are written again at an earlier offset.
  PutBe32(payloadBe, Be32(payloadBe) - freed);
  PutBe32(tail, Be32(tail) - freed);
  PutBe32(tail + 4, Be32(tail + 4) - freed);
  // After the 4-byte size, the relative seek steps over the 8 unchanged bytes to the first table
  // entry. A wrong position need not set errno, hence EIO as the fallback.
  if (::lseek(fd_, payloadAt, SEEK_SET) != payloadAt || !WriteAll(fd_, payloadBe, 4) ||
      ::lseek(fd_, 8, SEEK_CUR) != e - 16 * n - 8) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! lseek() #2 returned errno=" << err << " "
                              << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err != 0 ? err : EIO);
  }
  std::vector<uint8_t> buffer;
  buffer.reserve(kFooterBufferBytes);
  // Entries come from the partition in memory rather than from the file, so overwriting the table
  // in place cannot spoil ones still to be copied.
  for (int64_t i = 0; i < n; ++i) {
    if (i >= b && i < b + c) continue;
    if (buffer.size() + 16 > kFooterBufferBytes) {
      if (!WriteAll(fd_, buffer.data(), buffer.size())) {
        const int err = errno;
        KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! write() #1 returned errno=" << err << " "
                                  << std::strerror(err);
        return KWEL_MAKE_ERRNO_ERROR(err);
      }
      buffer.clear();
    }
    uint8_t entry[16];
    PutBe64(entry, static_cast<uint64_t>(p._pSeekPoints[i]._offset));
    PutBe64(entry + 8, static_cast<uint64_t>(p._pSeekPoints[i]._wallClockMillis));
    buffer.insert(buffer.end(), entry, entry + 16);
  }
  if (!buffer.empty() && !WriteAll(fd_, buffer.data(), buffer.size())) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! write() #2 returned errno=" << err << " "
                              << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  // The position is now just past the last kept entry, which is where the two trailing sizes
  // belong.
  if (!WriteAll(fd_, tail, 8)) {
    const int err = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << DELETE_FAILED << "FAILED! write() tableSize/endPacketSize returned errno=" << err
                              << " " << std::strerror(err);
    return KWEL_MAKE_ERRNO_ERROR(err);
  }
  // The bytes freed at the old end become skip data, so the partition that follows keeps its
  // offset.
  return KWELFileAppender::AddSkipPackets(fd_, e - 16 * c, 16 * c, fillWithZeroes_ != 0);
}

}  // namespace kwel::mediaformats::internal
