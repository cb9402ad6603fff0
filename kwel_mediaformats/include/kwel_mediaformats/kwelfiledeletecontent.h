#pragma once

// Removes the media of one wall-clock interval (inclusive, epoch ms) from one
// TZR file in place: partitions wholly inside become skip records; a
// partition covered in part loses the covered records (their bytes become
// skip records) and the seek-table entries of the removed key frames, its
// footer shrinking in place. The file keeps its size. One object per call, on
// the caller's thread, under the caller's locks (appender-cache lock and the
// inter-process file lock).

#include <cstdint>
#include <memory>
#include <string>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::mediaformats::internal {

// Inclusive range; -1/-1 when unset.
struct interval_t {
  int64_t _left = -1;
  int64_t _right = -1;

  bool IsValid() const { return _left >= 0 && _right >= 0 && _right >= _left; }
  int64_t Length() const { return IsValid() ? _right - _left + 1 : -1; }
  interval_t Intersect(const interval_t& other) const;
};

struct deleted_content_t {
  interval_t _frames;      // file bytes that become skip records
  interval_t _seekPoints;  // indexes of the seek-table entries to drop
};

struct partition_range_t {
  int64_t _offset = -1;
  int64_t _size = -1;
  int64_t _firstWallClockMillis = -1;
  int64_t _lastWallClockMillis = -1;
};

enum DeleteMode : int32_t {
  DELETE_MODE_HEAD = 0,
  DELETE_MODE_TAIL = 1,
  DELETE_MODE_MIDDLE = 2,
};

class KWELFileDeleteContent : public ReaderKWEL::Observer {
 public:
  KWELFileDeleteContent(const std::string& path, int64_t wallClockStartMillis, int64_t wallClockEndMillis,
                        int32_t fillWithZeroes);
  ~KWELFileDeleteContent() override;
  KWELFileDeleteContent(const KWELFileDeleteContent&) = delete;
  KWELFileDeleteContent& operator=(const KWELFileDeleteContent&) = delete;

  // 0 when the interval's media is gone and the file is synced; else a
  // result code, and the file may be partly edited.
  int32_t Work();

  int32_t SignalPacket(uint16_t tid, uint32_t kind, kwel::abstraction::DataSource* source, int64_t recordOffset,
                       int64_t recordSize, bool first, bool last) override;
  int32_t SignalSnapshotMeta(uint16_t tid, const kwel::media::dts_cts_t* timestamps, uint64_t value) override;

 private:
  int32_t DeletePartitionContents(const partition_range_t& row, int32_t mode, size_t index);
  int32_t PerformDeletePartitionContents(const partition_t& partition, const deleted_content_t& deleted);
  int32_t SavePartitionFooter(const partition_t& partition, int64_t evictedIndex, int64_t evictedCount);
  int32_t ComputeDeletedHead(ReaderKWEL* reader, const partition_t& partition, deleted_content_t& out);
  int32_t ComputeDeletedTail(ReaderKWEL* reader, const partition_t& partition, deleted_content_t& out);

  std::string path_;
  int64_t _wallClockStartMillis;
  int64_t _wallClockEndMillis;
  int32_t fillWithZeroes_;
  int fd_ = -1;
  bool trace_ = false;
  int64_t snapshotMetaOffset_ = -1;
  kwel::media::dts_cts_t snapshotMetaTimestamp_;
};

}  // namespace kwel::mediaformats::internal
