#pragma once

// The one implementation of ReaderKWEL. Created only by the ReaderKWEL
// factories; single-threaded, holds no lock. Two positions advance
// independently: the partition read cursor (ReadPartition) and the frame
// cursor (ReadFrame and the seeks).

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/readerkwel.h"
#include "kwel_mediaformats/tzrformat.h"
#include "tzrtrack.h"

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats::internal {

class ReaderKWELImpl : public ReaderKWEL {
 public:
  ReaderKWELImpl();
  ~ReaderKWELImpl() override;

  int32_t Initialize(Observer* observer, const std::vector<std::string>& paths, int32_t mode, int64_t start,
                     int64_t length, bool stopAtFooter);
  // Fed form: an empty in-memory source that FeedData fills.
  int32_t InitializeFed(Observer* observer);

  std::pair<int64_t, int32_t> SeekToWallClock(int64_t wallClockMillis, uint32_t snapMode) override;
  int32_t SeekToRawOffset(int64_t offset) override;
  partition_t* ReadPartition(int32_t mode, int32_t& result) override;
  partition_t* ReadLastPartition(int32_t& result) override;
  partition_t* ReadPreviousPartition(int32_t& result) override;
  int32_t GetWallClockRange(int64_t& firstMillis, int64_t& lastMillis) override;
  kwel::media::media_frame_t* ReadFrame(int32_t& result) override;
  int32_t ListFragments(int64_t fromMillis, int64_t toMillis, std::vector<fragment_t>& fragments) override;
  int32_t GetStartEndTimestamps(int64_t& startMillis, int64_t& endMillis) override;
  int64_t GetCurrentFileIndex() override;
  int64_t GetRemainingSize() override;
  int64_t GetCursor() override;
  int64_t FeedData(const uint8_t* bytes, uint64_t count) override;
  int32_t SeekToWc(int64_t wallClockMillis) override;
  std::pair<bool, int32_t> HasPartitionHeaderAtMinCursor() override;
  std::pair<int64_t, int32_t> SeekToWallClockFromOffset(int64_t startOffset, int64_t wallClockMillis,
                                                        uint32_t snapMode) override;
  std::pair<int64_t, int32_t> SeekToVideoWallClock(int64_t wallClockMillis, uint32_t snapMode) override;

  // Reads the partition header record at offset without moving the reader;
  // null with the bare MEDIAFORMATS_ERR_NO_MORE_PARTITIONS at the end of the
  // data or at a media record.
  const partition_header_info_t* ReadPartitionHeader(int64_t offset, int32_t& result);

  // Start offset of the wall-clock search, or a negative result code. With
  // videoOnly the offset is that of a seek point at which a video key frame
  // starts, where the seek tables name one before the target.
  int64_t FindPartition(int64_t wallClockMillis, bool videoOnly = false);
  // With videoOnly only video key frames are candidates.
  std::pair<int64_t, int32_t> FineTuneSeekFromOffset(int64_t startOffset, int64_t wallClockMillis,
                                                     uint32_t snapMode, bool videoOnly = false);

 private:
  static constexpr size_t kTrackCount = 15;

  std::pair<int64_t, int32_t> Seek(int64_t wallClockMillis, uint32_t snapMode, bool videoOnly);
  // Whether the first frame read from the offset is a video key frame.
  bool VideoKeyFrameAt(int64_t offset);
  tzr_track_t* TrackFor(uint16_t tid);
  static bool IsFrameTrack(uint16_t tid);
  int32_t IgnoreSkipPackets();
  int32_t ReadPartitionPacket(tzr_track_t* track, bool& end);
  int32_t OpenPartitionContentSize(int64_t contentStart, int64_t& contentSize);
  int32_t ScanLastFrame(int32_t mode);
  int32_t ListFragmentsFull(int64_t fromMillis, int64_t toMillis, std::vector<fragment_t>& fragments);

  kwel::abstraction::DataSource* _source = nullptr;  // owned
  int64_t _cursor = 0;                               // frame cursor
  int64_t _minCursor = -1;
  int64_t _maxCursor = -1;
  Observer* _observer = nullptr;
  kwel::media::clock_sync_t _clockSync;
  tzr_track_t _tracks[kTrackCount];
  tzr_track_t* _partHeader = nullptr;
  tzr_track_t* _partFooter = nullptr;
  tzr_track_t* _skipTrack = nullptr;
  tzr_track_t* _catchAll = nullptr;
  partition_t _partition;
  int64_t _partitionReadCursor = -1;
  bool _stopAtFooter = false;
  int64_t _lastFooterOffset = -1;
  bool _trace = false;
  int64_t _lastFrameRecordOffset = -1;  // record of the frame ReadFrame returned last
  bool _fed = false;
};

}  // namespace kwel::mediaformats::internal
