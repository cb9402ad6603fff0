/*
 * Rebuilds the seek-point tables in partition footers from the key frames that follow clock syncs.
 * Reindex walks the partitions with one reader and opens a second reader for each, with this
 * object as its observer, so that clock syncs arrive in pending_ while ReadFrame runs. The points
 * found go to UpdatePartitionSeekPoints, which compares them with the stored table and overwrites
 * it in place only when the count agrees and report-only mode is off.
 */
#include "kwel_mediaformats/kwelfilereindex.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/platform.h"
#include "kwel_abstraction/errors.h"
#include "kwel_abstraction/log.h"

namespace kwel::mediaformats::internal {

namespace errors = kwel::errors;
using kwel::abstraction::LOG_LEVEL_ERROR;
using kwel::abstraction::LOG_LEVEL_INFO;

#define REINDEX_FAILED "<-# KWELFileReindex::" << __func__ << " FAILED! "

namespace {

// Most significant byte first: 0x0102 gives six zero bytes, then 01 and 02.
void AppendBe64(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

KWELFileReindex::KWELFileReindex(const std::string& path)
    : path_(path), trace_(std::getenv("QV_TZR_REINDEX_TRACE") != nullptr) {}

int32_t KWELFileReindex::SignalClockSync(const kwel::media::clock_sync_t* clockSync) {
  // Only the latest sync is kept, so a seek point names the sync nearest before its key frame.
  if (clockSync != nullptr) pending_ = *clockSync;
  return 0;
}

int32_t KWELFileReindex::Reindex(bool reportOnly) {
  const uint64_t t0 = getMonotonicMicros();
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileReindex::Reindex " << path_;
  }
  int32_t err = 0;
  auto reader = ReaderKWEL::Create(nullptr, path_.c_str(), 1, 0, -1, err);
  if (!reader) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << REINDEX_FAILED << "ReaderKWEL::Create for " << path_ << "  err=" << err;
    return err;
  }
  int32_t firstFailure = 0;
  while (partition_t* p = reader->ReadPartition(0, err)) {
    // The pointer leads to the reader's single partition object, which its next ReadPartition
    // overwrites.
    const partition_t copy(*p);
    const int32_t rc = ReindexPartition(copy, reportOnly);
    // One bad partition does not stop the others; its code is kept and wins over the walk's own
    // err on return.
    if (rc != 0 && firstFailure == 0) firstFailure = rc;
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "<-# KWELFileReindex::Reindex " << path_ << " in "
                             << (getMonotonicMicros() - t0) / 1000 << "ms";
  }
  return firstFailure != 0 ? firstFailure : err;
}

int32_t KWELFileReindex::ReindexPartition(const partition_t& partition, bool reportOnly) {
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "#-> KWELFileReindex::ReindexPartition " << partition._headerOffset;
  }
  // A clock sync of an earlier partition never indexes this one's frames.
  pending_ = kwel::media::clock_sync_t();
  int32_t err = 0;
  // Length -1 lets this reader run to the end of the data, so the loop below must stop at the
  // partition's end itself.
  auto reader = ReaderKWEL::Create(this, path_.c_str(), 1, partition._headerOffset, -1, err);
  if (!reader) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << REINDEX_FAILED << "Can't open TZR reader for " << path_ << ". err=" << err;
    return err;
  }
  const int64_t end = partition._headerOffset + partition._totalSize;
  std::vector<seek_point_t> derived;
  for (;;) {
    kwel::media::media_frame_t* frame = reader->ReadFrame(err);
    if (frame == nullptr) {
      if (err != 0) {
        KWEL_LOG_CODE(LOG_LEVEL_ERROR, err) << REINDEX_FAILED << "ReadFrame() error=" << err;
      }
      break;
    }
    // The payload lies inside its record, so a payload at or past the end
    // means a record past the partition.
    if (static_cast<int64_t>(frame->offset) >= end) break;
    if (kwel::media::CodecKind(frame->codec) != 'V' || !frame->keyFrame) continue;
    // A negative offset means that no sync is waiting. Key frames without a new sync since the
    // last seek point add none.
    if (pending_.offset < 0 || frame->clockSync == nullptr) continue;
    // The point holds the offset of the sync, not of the frame, so that reading from there meets
    // the clock before the picture.
    derived.push_back({pending_.offset, frame->clockSync->ToWallClock(frame->timestamps, 1000)});
    // Used up: a second key frame under the same sync would otherwise repeat its offset.
    pending_ = kwel::media::clock_sync_t();
  }
  if (trace_) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileReindex::ReindexPartition Found " << derived.size()
                                         << " seek points in partition";
  }
  if (derived.empty()) {
    if (trace_) {
      KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileReindex::ReindexPartition No seek points in partition; skipping";
    }
    // Without derived points the stored table stays as it is, and this counts as success.
    return 0;
  }
  const int32_t rc = UpdatePartitionSeekPoints(partition, derived, reportOnly);
  if (rc != 0) {
    KWEL_LOG_CODE(LOG_LEVEL_ERROR, rc) << REINDEX_FAILED << "UpdatePartitionSeekPoints() returned error";
  }
  return rc;
}

int32_t KWELFileReindex::UpdatePartitionSeekPoints(const partition_t& partition,
                                                   const std::vector<seek_point_t>& derived, bool reportOnly) {
  const uint64_t n = partition._seekPointsCount;
  const uint64_t m = derived.size();
  KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileReindex::UpdatePartitionSeekPoints    partition=OFF:"
                           << partition._headerOffset << "-" << (partition._headerOffset + partition._totalSize)
                           << " SZ:" << partition._totalSize << " seek_points=" << m
                           << " vs partition->_seekPointsCount=" << n;
  if (m != n) {
    // The footer's size is fixed: a table of another length cannot be
    // written without losing or inventing entries.
    KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileReindex::UpdatePartitionSeekPoints Count differs, " << m
                             << " derived vs " << n << " stored seek points; table left as it is";
    return 0;
  }
  uint64_t changes = 0;
  std::vector<uint8_t> table;
  for (uint64_t j = 0; j < n; ++j) {
    const seek_point_t& stored = partition._pSeekPoints[j];
    const seek_point_t& want = derived[j];
    if (stored._offset != want._offset || stored._wallClockMillis != want._wallClockMillis) {
      KWEL_LOG(LOG_LEVEL_INFO) << "        Old: offset=" << stored._offset << " wallclock=" << stored._wallClockMillis
                               << " New: offset=" << want._offset << " wallclock=" << want._wallClockMillis;
      ++changes;
    }
    // Unchanged entries go in too, because the table is written as one block of 16 bytes per
    // point.
    AppendBe64(table, static_cast<uint64_t>(want._offset));
    AppendBe64(table, static_cast<uint64_t>(want._wallClockMillis));
  }
  if (reportOnly || changes == 0) {
    KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileReindex::UpdatePartitionSeekPoints"
                             << (reportOnly ? " Would update " : " No change, ") << changes << " seek points";
    return 0;
  }
  // Neither O_CREAT nor O_TRUNC: the file must exist and keeps its other bytes.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    KWEL_LOG(LOG_LEVEL_ERROR) << REINDEX_FAILED << "open() failed for " << path_ << " err=" << errno;
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  // The table ends 8 bytes before the partition does, ahead of two 4-byte size words. With header
  // offset 0, total size 1000 and 3 points it starts at 1000 - 8 - 48 = 944.
  const int64_t at = partition._headerOffset + partition._totalSize - 8 - static_cast<int64_t>(16 * n);
  if (::lseek(fd, at, SEEK_SET) != at) {
    // Saved first, since logging and close may change errno.
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << REINDEX_FAILED << "lseek() returned errno=" << e << " " << std::strerror(e);
    ::close(fd);
    return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  }
  size_t done = 0;
  while (done < table.size()) {
    // A write may take fewer bytes than asked; done marks where the next one goes on.
    const ssize_t w = ::write(fd, table.data() + done, table.size() - done);
    if (w > 0) {
      done += static_cast<size_t>(w);
    } else if (w < 0 && errno == EINTR) {
      continue;
    } else {
      // A write of 0 bytes sets no errno, so EIO stands in and the caller still gets an error.
      const int e = w < 0 ? errno : EIO;
      KWEL_LOG(LOG_LEVEL_ERROR) << REINDEX_FAILED << "write() returned errno=" << e << " " << std::strerror(e);
      ::close(fd);
      return KWEL_MAKE_ERRNO_ERROR(e);
    }
  }
  int s;
  do {
    // Success is reported only once the new table has been flushed; an interrupted flush is
    // repeated.
    s = ::fsync(fd);
  } while (s != 0 && errno == EINTR);
  if (s != 0) {
    const int e = errno;
    KWEL_LOG(LOG_LEVEL_ERROR) << REINDEX_FAILED << "fsync() returned errno=" << e << " " << std::strerror(e);
    ::close(fd);
    return KWEL_MAKE_ERRNO_ERROR(e);
  }
  ::close(fd);
  KWEL_LOG(LOG_LEVEL_INFO) << "    KWELFileReindex::UpdatePartitionSeekPoints Updated " << changes << " seek points";
  return 0;
}

}  // namespace kwel::mediaformats::internal
