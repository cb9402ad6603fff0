/*
 * Works out the wall-clock span, in milliseconds, that a partitioned file covers. GetRange takes
 * the start from the first clock-sync record found in partition order, or failing that from the
 * first seek point. The end comes from the last seek point of the last partition that has one,
 * moved on to a later frame where one is found. The helpers return one int64_t in which a negative
 * value is an errno-style code and anything else a time, and MapFailure turns such codes into
 * module errors.
 */
#include "kwel_mediaformats/tzrioutils.h"

#include <cerrno>
#include <vector>

#include "kwel_abstraction/errors.h"
#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/tzrio.h"
#include "kwel_mediaformats/tzriofile.h"
#include "kwel_mediaformats/tzriopartition.h"

namespace kwel::mediaformats {

namespace errors = kwel::errors;
using internal::record_info_t;
using internal::TzrIo;
using internal::TzrIoFile;
using internal::TzrIoPartition;

namespace {

// Wall clock of the partition's first clock-sync record; -ENODATA when its
// content has none.
int64_t ScanPartitionForScToWc(TzrIoPartition& partition) {
  // The callback returns 0 on all its paths, so the outcome travels through this variable and the
  // start value survives when the scan runs off the end.
  int64_t result = -ENODATA;
  const int rc = partition.OpenContent([&](TzrIo& io, internal::bounds_t range) -> int {
    int64_t pos = range.offset;
    const int64_t end = range.End();
    while (pos < end) {
      record_info_t info;
      const int64_t next = io.ReadRecordHeaderSkippingSkips(pos, info);
      if (next < 0) {
        result = next;
        return 0;
      }
      // Skipping may land on a record beyond the content, which must not be taken for this
      // partition's clock.
      if (next == 0 || info.offset >= end) {
        return 0;
      }
      if (info.tid == TZR_TID_CLOCK_SYNC) {
        std::vector<uint8_t> payload;
        const int64_t r = io.ReadPayload(info, payload);
        if (r < 0) {
          result = r;
          return 0;
        }
        int64_t wc = -1;
        // An undecodable payload ends the scan with -EBADMSG instead of trying a later record.
        result = internal::DecodeClockSyncPayload(payload, wc) ? wc : -EBADMSG;
        return 0;
      }
      pos = next;
    }
    return 0;
  });
  return rc < 0 ? rc : result;
}

// A zero clock rate gives no time base to rescale from.
bool HasStamp(const internal::dts_cts_t& ts) { return ts.dts.clockRate != 0 && ts.dts.value >= 0; }

int64_t Millis(const internal::dts_cts_t& ts) { return kwel::media::RescaleTimestamp(ts.dts.value, ts.dts.clockRate, 1000); }

// Wall clock of the file's last frame; -ENODATA when no partition has seek
// points.
int64_t FindEndWc(TzrIoFile& file) {
  auto& partitions = file.Partitions();
  // Walks from the last partition backwards, so earlier seek points are loaded only while later
  // partitions have none.
  for (auto it = partitions.rbegin(); it != partitions.rend(); ++it) {
    TzrIoPartition& partition = *it;
    const int rc = partition.LoadSeekpoints();
    if (rc < 0) return rc;
    if (partition.SeekPoints().empty()) continue;
    const seek_point_t last = partition.SeekPoints().back();
    const internal::bounds_t content = partition.PartitionContent();
    // The offset comes from the file, so it is checked before a record is read there.
    if (last._offset < 0 || last._offset >= content.End()) return -EBADMSG;
    record_info_t at;
    int64_t result = 0;
    partition.OpenContent([&](TzrIo& io, internal::bounds_t) -> int {
      result = io.ReadRecordHeader(last._offset, at);
      return 0;
    });
    if (result < 0) return result;
    if (!HasStamp(at.timestamps)) return -EBADMSG;
    const int64_t dp = Millis(at.timestamps);
    record_info_t found;
    const int64_t r = partition.FindRecordBackwards(found, last._offset, false);
    if (r < 0) return r;
    if (r > 0 && HasStamp(found.timestamps)) {
      // Seek point at wall clock 10000 with dts 4000 ms, found frame at 5500 ms: 10000 + 5500 -
      // 4000 = 11500.
      return last._wallClockMillis + Millis(found.timestamps) - dp;
    }
    return last._wallClockMillis;
  }
  return -ENODATA;
}

int32_t MapFailure(int64_t err) {
  if (err == -EBADMSG || err == -ERANGE) return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_CONTENT);
  if (err == -ENODATA) return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NO_SYNC_NODE);
  // The file could not be read: the system's error stays in the trace, for
  // the lines that tell a failing disk from a process out of descriptors.
  return KWEL_CHAIN_ERROR(errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO, KWEL_MAKE_ERRNO_ERROR(static_cast<int>(err)));
}

}  // namespace

int32_t TzrIoUtils::GetRange(const std::string& path, int64_t& firstMillis, int64_t& lastMillis, bool prelocked) {
  TzrIoFile file("GetRange");
  const int64_t opened = file.Open(path, prelocked);
  if (opened < 0) return MapFailure(opened);
  if (opened == 0) return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_INVALID_FILE_SIZE);
  if (file.PartitionCount() == 0) return KWEL_MAKE_ERROR(errors::MEDIAFORMATS_ERR_NOT_PARTITIONED);
  file.AdviseRandom(0, 0);

  int64_t first = -ENODATA;
  for (auto& partition : file.Partitions()) {
    first = ScanPartitionForScToWc(partition);
    // Only -ENODATA moves on to the next partition; a real failure stops here and is not hidden by
    // the seek point fallback.
    if (first != -ENODATA) break;
  }
  if (first == -ENODATA) {
    for (auto& partition : file.Partitions()) {
      const int rc = partition.LoadSeekpoints();
      if (rc < 0) return MapFailure(rc);
      if (!partition.SeekPoints().empty()) {
        first = partition.SeekPoints().front()._wallClockMillis;
        break;
      }
    }
  }
  if (first < 0) return MapFailure(first);
  const int64_t last = FindEndWc(file);
  if (last < 0) return MapFailure(last);
  // Written only once both ends are known, so a failed call leaves the caller's values alone.
  firstMillis = first;
  lastMillis = last;
  return 0;
}

}  // namespace kwel::mediaformats
