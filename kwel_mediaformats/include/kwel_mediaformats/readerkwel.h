#pragma once

// The container reader: reads one TZR file, or a list of TZR files back to
// back as one stream, as partitions with their seek tables, as frames one at a
// time, and as observer notifications for every record; positions itself by
// byte offset or by wall clock. Single-threaded: the thread that creates a
// reader uses and destroys it. Frames and partitions handed out belong to the
// reader and stay valid until its next read or seek.

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/tzrformat.h"

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats {

// Snap modes of the wall-clock seek; other values position the reader at the
// search's last offset without choosing a key frame.
enum SnapMode : uint32_t {
  SNAP_MODE_BEFORE = 0,
  SNAP_MODE_AFTER = 1,
  SNAP_MODE_CLOSEST = 2,
};

// Kind of a track: how the reader handles its payloads.
enum TrackKind : uint32_t {
  TRACK_KIND_UNKNOWN = 0,
  TRACK_KIND_RESERVED_1 = 1,
  TRACK_KIND_AUDIO_AAC = 2,
  TRACK_KIND_VIDEO_H264_ALT = 3,
  TRACK_KIND_CLOCK_SYNC = 4,
  TRACK_KIND_RESERVED_5 = 5,
  TRACK_KIND_SKIP = 6,
  TRACK_KIND_VIDEO_H264 = 7,
  TRACK_KIND_PARTITION_HEADER = 9,
  TRACK_KIND_PARTITION_FOOTER = 10,
  TRACK_KIND_AUDIO_OPUS = 11,
  TRACK_KIND_VIDEO_H265 = 12,
  TRACK_KIND_IMAGE_JPEG = 13,
  TRACK_KIND_VIDEO_AV1 = 14,
  TRACK_KIND_SNAPSHOT_META = 15,
};

// Abstract root of the container readers; supplies "not implemented" defaults.
class BaseReader {
 public:
  virtual ~BaseReader() = default;

  // {wall clock of the chosen key frame in ms, result code}.
  virtual std::pair<int64_t, int32_t> SeekToWallClock(int64_t wallClockMillis, uint32_t snapMode) = 0;
  virtual int32_t SeekToRawOffset(int64_t offset) = 0;
  // Mode 0: header, footer and seek table; 1: also the last video or image
  // frame's wall clock; 2: every frame but audio; other: every frame. Null
  // with result 0 when no further partition follows.
  virtual partition_t* ReadPartition(int32_t mode, int32_t& result) = 0;
  virtual partition_t* ReadLastPartition(int32_t& result);
  virtual partition_t* ReadPreviousPartition(int32_t& result);
  virtual int32_t GetWallClockRange(int64_t& firstMillis, int64_t& lastMillis);
  // The next frame of a frame-producing track, or null (result 0 at the end
  // of the data or of the range, or when the next record is incomplete).
  virtual kwel::media::media_frame_t* ReadFrame(int32_t& result) = 0;
};

// The TZR reader interface.
class ReaderKWEL : public BaseReader {
 public:
  // Events of every record a reader reads. Every operation returns 0 to go
  // on; any other value fails the current read with
  // MEDIAFORMATS_ERR_READER_OBSERVER_FAILED. Called on the reader's thread.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Every record, before its payload is handled; the source may be read,
    // its position is restored afterwards.
    virtual int32_t SignalPacket(uint16_t /*tid*/, uint32_t /*kind*/, kwel::abstraction::DataSource* /*source*/,
                                 int64_t /*recordOffset*/, int64_t /*recordSize*/, bool /*first*/, bool /*last*/) {
      return 0;
    }
    virtual int32_t SignalSequenceGap(uint16_t /*tid*/, uint32_t /*kind*/, int64_t /*recordOffset*/,
                                      uint32_t /*previous*/, uint32_t /*expected*/, uint32_t /*found*/) {
      return 0;
    }
    virtual int32_t SignalPayloadDropped(uint16_t /*tid*/, uint32_t /*kind*/) { return 0; }
    virtual int32_t SignalPayloadUnknown(uint16_t /*tid*/, uint32_t /*kind*/, kwel::abstraction::DataSource* /*source*/,
                                         int64_t /*offset*/, const uint8_t* /*bytes*/, uint64_t /*size*/) {
      return 0;
    }
    virtual int32_t SignalReserved6() { return 0; }
    virtual int32_t SignalPayloadAudioAac(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) { return 0; }
    virtual int32_t SignalPayloadAudioOpus(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) { return 0; }
    virtual int32_t SignalPayloadVideoH264Alt(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) {
      return 0;
    }
    virtual int32_t SignalClockSync(const kwel::media::clock_sync_t* /*clockSync*/) { return 0; }
    virtual int32_t SignalPartitionHeader(uint16_t /*tid*/) { return 0; }
    virtual int32_t SignalPartitionFooter(uint16_t /*tid*/) { return 0; }
    virtual int32_t SignalTrack5(uint16_t /*tid*/) { return 0; }
    virtual int32_t SignalSkipPacket(uint16_t /*tid*/) { return 0; }
    virtual int32_t SignalPayloadVideoH264(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) { return 0; }
    virtual int32_t SignalPayloadVideoH265(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) { return 0; }
    virtual int32_t SignalPayloadVideoAv1(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) { return 0; }
    virtual int32_t SignalPayloadImageJpeg(uint16_t /*tid*/, const kwel::media::media_frame_t* /*frame*/) { return 0; }
    virtual int32_t SignalSnapshotMeta(uint16_t /*tid*/, const kwel::media::dts_cts_t* /*timestamps*/,
                                       uint64_t /*value*/) {
      return 0;
    }
  };

  // Continuous content within [from, to] in wall-clock ms.
  struct fragment_t {
    int64_t _firstMillis = -1;
    int64_t _lastMillis = -1;
  };

  ~ReaderKWEL() override = default;

  // Reads a list of files as one stream. mode goes to the multi-file data
  // source; start 0 or -1 is the beginning, length -1 (or 0) the whole data.
  // With stopAtFooter, ReadFrame at the end of the data repositions at the
  // last footer it passed and fails with MEDIAFORMATS_ERR_NEED_MORE_DATA.
  static std::unique_ptr<ReaderKWEL> Create(Observer* observer, const std::vector<std::string>& paths, int32_t mode,
                                            int64_t start, int64_t length, bool stopAtFooter, int32_t& result);
  static std::unique_ptr<ReaderKWEL> Create(Observer* observer, const std::vector<std::string>& paths, int32_t mode,
                                            int64_t start, int64_t length, int32_t& result);
  static std::unique_ptr<ReaderKWEL> Create(Observer* observer, const char* path, int32_t mode, int64_t start,
                                            int64_t length, int32_t& result);
  // A reader over bytes handed in with FeedData; the observer is required.
  static std::unique_ptr<ReaderKWEL> Create(Observer* observer, int32_t& result);

  virtual int32_t ListFragments(int64_t fromMillis, int64_t toMillis, std::vector<fragment_t>& fragments) = 0;
  virtual int32_t GetStartEndTimestamps(int64_t& startMillis, int64_t& endMillis) = 0;
  virtual int64_t GetCurrentFileIndex() { return -1; }
  virtual int64_t GetRemainingSize() = 0;
  virtual int64_t GetCursor() = 0;
  virtual int64_t FeedData(const uint8_t* bytes, uint64_t count) = 0;
  // Positions on the seek point of the current partition whose wall clock is
  // exactly the given one.
  virtual int32_t SeekToWc(int64_t wallClockMillis) = 0;
  virtual std::pair<bool, int32_t> HasPartitionHeaderAtMinCursor();
  virtual std::pair<int64_t, int32_t> SeekToWallClockFromOffset(int64_t startOffset, int64_t wallClockMillis,
                                                                uint32_t snapMode) {
    (void)startOffset;
    return SeekToWallClock(wallClockMillis, snapMode);
  }
  // SeekToWallClock for a reader of video: only video key frames are
  // starting points, so reading never starts at an image or audio record
  // stored among the video frames.
  virtual std::pair<int64_t, int32_t> SeekToVideoWallClock(int64_t wallClockMillis, uint32_t snapMode) = 0;
};

}  // namespace kwel::mediaformats
