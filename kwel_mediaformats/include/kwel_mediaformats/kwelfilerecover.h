#pragma once

// Repair of a TZR file whose end cannot be read (after an append or a
// content deletion that failed half-way): keeps the partitions that read,
// rebuilds the seek table and footer of the last partition whose header
// reads from the frames it really holds, turns everything after the new
// footer into skip records and describes the last partition. The file keeps
// its size. One object per call, on the caller's thread, under the caller's
// locks.
//
// Only content that was read and found unusable is cut: a read that the
// system failed (EIO, ENOMEM...) says nothing of the bytes it did not give,
// so the repair stops there, before it writes anything, with that error.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"
#include "kwel_mediaformats/writerkwel.h"

namespace kwel::mediaformats {

// The last partition of a recovered file; the caller sets offset and size to
// -1 before the call.
struct last_partition_info_t {
  int64_t _offset = -1;
  int64_t _size = -1;
  fixed_metadata_t _fixedMetadata;
  int64_t _firstWallClockMillis = -1;
  int64_t _videoWallClockEndMillis = -1;
};

namespace internal {

class KWELFileRecover : public ReaderKWEL::Observer, public WriterKWEL::Observer {
 public:
  KWELFileRecover(const std::string& path, last_partition_info_t* info);
  ~KWELFileRecover() override;
  KWELFileRecover(const KWELFileRecover&) = delete;
  KWELFileRecover& operator=(const KWELFileRecover&) = delete;

  int32_t Recover();
  // 0 when every partition reads, else the code that stopped the scan.
  int32_t Check();

  int32_t SignalClockSync(const kwel::media::clock_sync_t* clockSync) override;
  bool WriteKWELData(const io_list_t& list) override;

 private:
  int32_t OpenReader(ReaderKWEL::Observer* observer, int64_t start, int64_t length);
  int32_t DetectIssuesOffset();
  int32_t CorrectIssues();
  int32_t RebuildPartition(int64_t offset, bool& rebuilt);
  int32_t SavePartitionFooter();
  int32_t GetLastPartInfo();
  // Moves offset past the free-space skip records there; 0, or the code of
  // a read that failed.
  int32_t SkipSkipRecords(int64_t& offset) const;
  // Whether the frame read from [from, end) is whole, its size marker and
  // record start checked; false with failure set when a read failed.
  bool IsCompleteRecord(int64_t from, int64_t end, const kwel::media::media_frame_t& frame,
                        int32_t& failure) const;

  std::string path_;
  last_partition_info_t* info_;
  std::unique_ptr<ReaderKWEL> reader_;
  std::unique_ptr<WriterKWEL> writer_;
  int fd_ = -1;
  int64_t headerOffset_ = -1;
  int64_t headerSize_ = -1;
  int64_t contentLength_ = -1;
  int64_t contentLengthOffset_ = -1;
  int64_t contentsStart_ = -1;
  int64_t measuredLength_ = -1;
  std::vector<uint8_t> seekTable_;
  kwel::media::clock_sync_t pending_;
  kwel::media::dts_cts_t lastTimestamp_;
  int64_t _lastPartitionOffset = 0;
  int64_t lastGoodEnd_ = -1;  // end of the last partition that reads; -1 none
  int64_t lastGoodOffset_ = -1;
  int32_t scanResult_ = 0;
};

}  // namespace internal
}  // namespace kwel::mediaformats
