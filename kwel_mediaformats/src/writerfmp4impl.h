#pragma once

// The fragmented MP4 writer behind WriterFMP4: its per-track state, the
// fragment policy, how timestamps become sample durations, composition
// offsets and decode times, and the order in which the bytes leave. The box
// builders (BuildAtom*) live in fmp4boxes.cpp. The initialisation segment,
// the moof header and each track's traf box are built once and afterwards
// only patched in place.

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/datasource.h"
#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/writerfmp4.h"

namespace kwel::mediaformats::internal {

// Owns an in-memory DataSource.
struct DataSourceReleaser {
  void operator()(kwel::abstraction::DataSource* source) const { kwel::abstraction::DataSource::Release(source); }
};
using MemoryBuffer = std::unique_ptr<kwel::abstraction::DataSource, DataSourceReleaser>;

// One track of the writer (video or audio). _id 0: the track is absent and
// every per-track step does nothing and succeeds.
struct TrackContext {
  TrackContext();

  // Completes the previous trun entry with the decode-time distance to t
  // (with sample durations only).
  bool UpdateLastTrunEntry(const kwel::media::dts_cts_t& t);

  uint32_t _id = 0;
  bool _isAudio = false;
  bool sampleDurations = false;
  bool fragmentOnKeyFrames = false;
  int64_t lastSampleDecodeTime = -1;  // of the last trun entry, in the timescale
  uint32_t trunEntrySize = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t timescale = 0;
  uint32_t defaultSampleDuration = 0;
  uint32_t sampleCount = 0;  // of the open fragment
  int64_t fragmentDuration = 0;  // in the timescale
  uint32_t trafSize = 0;
  uint32_t trunSize = 0;
  kwel::media::dts_cts_t firstSample;  // rebased, in the timescale; dts -1: none
  kwel::media::stream_timestamp_t startOffset;  // in the timescale; invalid: no rebasing
  kwel::media::stream_timestamp_t firstDecodeTime;  // first seen, when rebasing
  int64_t lastDecodeTime = -1;  // last sample's, before rebasing, in the timescale
  uint32_t tfdtPosition = 0;  // of the decode time inside the traf buffer
  uint32_t trunPosition = 0;  // of the trun box inside the traf buffer
  MemoryBuffer codecBytes;
  MemoryBuffer traf;
  MemoryBuffer trunEntries;
  kwel::media::codec_type_t _codecType = kwel::media::CODEC_UNKNOWN;
  uint32_t keyFrameTimesFlag = 0;
  std::vector<int64_t> keyFrameTimes;  // milliseconds: fragment start, latest, then each key frame
  MemoryBuffer samples;  // payloads of the open fragment (stream mode)
};

// An audio frame held back until the segment has started.
struct BufferedAudio {
  int32_t Init(const uint8_t* bytes, uint64_t length, const kwel::media::dts_cts_t& ts);

  MemoryBuffer buffer;
  kwel::media::dts_cts_t timestamps;
  const uint8_t* data = nullptr;
  uint64_t size = 0;
};

class WriterFMP4Impl : public WriterFMP4 {
 public:
  WriterFMP4Impl(const std::string& name);
  ~WriterFMP4Impl() override;
  WriterFMP4Impl(const WriterFMP4Impl&) = delete;
  WriterFMP4Impl& operator=(const WriterFMP4Impl&) = delete;

  int32_t Initialize(const track_info_t* audio, const track_info_t* video, bool chunked,
                     const kwel::media::stream_timestamp_t& fragmentDuration, bool keyFrameMode, bool clockSync,
                     Observer* observer);

  int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                         bool keyFrame) override;
  int64_t WriteVideoData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps, bool keyFrame,
                         kwel::media::codec_type_t codec) override;
  int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps) override;
  int64_t WriteAudioData(const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t* timestamps,
                         kwel::media::codec_type_t codec) override;
  int64_t WriteClockSync(const kwel::media::clock_sync_t* clockSync) override;
  int64_t WriteImageJpeg(const uint8_t*, uint64_t, const kwel::media::dts_cts_t*) override { return 0; }
  int64_t WriteSnapshotMeta(const kwel::media::dts_cts_t*, uint64_t) override { return 0; }
  int64_t WriteSkipPacket(uint64_t, const kwel::media::dts_cts_t*) override { return -1; }
  bool CloseFragment(kwel::media::stream_timestamp_t* audioEnd, kwel::media::stream_timestamp_t* videoEnd) override;

 private:
  int32_t InitializeVideo(const track_info_t& video);
  int32_t InitializeAudio(const track_info_t& audio, bool haveVideo);
  bool WriteData(TrackContext& track, const uint8_t* data, uint64_t size, const kwel::media::dts_cts_t& ts,
                 bool keyFrame);
  bool ShouldCloseFragment(const TrackContext& track, const kwel::media::dts_cts_t& t,
                           const kwel::media::dts_cts_t& ts, bool keyFrame) const;
  bool OpenSegment();
  bool OpenFragment();
  bool CloseFragment(const kwel::media::dts_cts_t& closing, kwel::media::stream_timestamp_t* audioEnd,
                     kwel::media::stream_timestamp_t* videoEnd);
  bool CloseFragmentTrack(TrackContext& track, const kwel::media::dts_cts_t& closing, uint32_t moofSize,
                          uint64_t videoPayloadBytes);
  bool WriteTrackBuffers(TrackContext& track);
  bool AddTrunEntry(TrackContext& track, const kwel::media::dts_cts_t& t, uint64_t size, bool keyFrame,
                    bool closed);
  uint64_t PayloadBytes(const TrackContext& track) const;
  // One piece of a closing fragment: OnProgressiveData in stream mode,
  // OnChunk of chunkKind in chunked mode. Empty pieces are skipped.
  bool Emit(uint8_t chunkKind, kwel::abstraction::DataSource* buffer);
  bool Emit(uint8_t chunkKind, const uint8_t* data, uint64_t size);

  // Box builders (fmp4boxes.cpp). Each appends one box to out and returns
  // false after logging what failed; a box of an absent track is skipped.
  bool BuildAtomFTYP(kwel::abstraction::DataSource* out);
  bool BuildAtomMOOV(kwel::abstraction::DataSource* out);
  bool BuildAtomMVHD(kwel::abstraction::DataSource* out);
  bool BuildAtomMVEX(kwel::abstraction::DataSource* out);
  bool BuildAtomTREX(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomTRAK(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomTKHD(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomEDTS(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomELST(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomMDIA(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomMDHD(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomHDLR(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomMINF(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomVMHD(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSMHD(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomDINF(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomDREF(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomURL(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSTBL(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSTSD(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSTTS(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSTSC(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSTSZ(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomSTCO(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomAVC1(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomAVCC(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomHVC1(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomHVCC(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomAV01(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomAV1C(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomMP4A(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomESDS(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomMOOF(kwel::abstraction::DataSource* out);
  bool BuildAtomMFHD(kwel::abstraction::DataSource* out);
  bool BuildAtomTRAF(kwel::abstraction::DataSource* out, TrackContext& track);
  bool BuildAtomTFHD(kwel::abstraction::DataSource* out, const TrackContext& track);
  bool BuildAtomTFDT(kwel::abstraction::DataSource* out, TrackContext& track);
  bool BuildAtomTRUN(kwel::abstraction::DataSource* out, TrackContext& track);
  // The visual sample entry shared by avc1, hvc1 and av01, up to its
  // configuration box.
  bool AppendVisualSampleEntry(kwel::abstraction::DataSource* out, const TrackContext& track);
  // The configuration box: its type and the track's codec bytes.
  bool BuildCodecConfiguration(kwel::abstraction::DataSource* out, const TrackContext& track, const char* type);
  uint32_t Mp4Time() const;

  std::string _name;
  Observer* _observer = nullptr;
  uint32_t _creationTime = 0;  // seconds since the epoch
  std::string _codecs;
  MemoryBuffer _initSegment;
  MemoryBuffer _moofHeader;
  uint32_t _sequenceNumber = 0;
  uint32_t _mfhdSequencePosition = 0;
  uint32_t _mvhdDurationPosition = 0;
  uint8_t _mdatHeader[8] = {};
  bool _segmentStarted = false;
  bool _fragmentOpen = false;
  TrackContext _audio;
  TrackContext _video;
  bool _chunked = false;
  uint64_t _audioChunkBytes = 0;
  uint64_t _videoChunkBytes = 0;
  kwel::media::dts_cts_t _latestPresentation;
  std::deque<BufferedAudio> _bufferedAudio;
  kwel::media::stream_timestamp_t _fragmentDuration;
  bool _keyFrameMode = false;
  int32_t _lastError = 0;
  kwel::media::clock_sync_t _currentClockSync;
  kwel::media::clock_sync_t _latestClockSync;
  bool _clockSync = false;
  bool _trace = false;
  std::vector<uint8_t> _strippedAv1;
};

}  // namespace kwel::mediaformats::internal
