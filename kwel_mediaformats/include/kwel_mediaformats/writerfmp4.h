#pragma once

// Fragmented MP4 writer: turns timestamped H.264, H.265 or AV1 video frames
// and AAC audio frames into one initialisation segment (ftyp + moov) and then
// movie fragments (moof + mdat). Everything is assembled in memory and handed
// to the caller's Observer; the writer never touches a file. The live
// timelapse stream creates one per output stream; it is used by one thread at
// a time and holds no lock.

#include <cstdint>
#include <memory>
#include <string>

#include "kwel_media/mediatypes.h"
#include "kwel_mediaformats/basewriter.h"
#include "kwel_mediaformats/trackinfo.h"

namespace kwel::mediaformats {

class WriterFMP4 : public BaseWriter {
 public:
  // Kinds of OnProgressiveData.
  static constexpr uint8_t kProgressiveInitSegment = 1;
  static constexpr uint8_t kProgressiveFragment = 2;

  // Kinds of OnChunk (chunked output). The receiver rebuilds a fragment as
  // its kMoof pieces, the kMdatHeader, all video then all audio payloads.
  static constexpr uint8_t kChunkKeyFrameTimes = 247;  // big-endian 64-bit milliseconds
  static constexpr uint8_t kChunkCodecs = 248;         // "avc1...,mp4a..." before the init segment
  static constexpr uint8_t kChunkBegin = 249;          // a fragment opened, no bytes
  static constexpr uint8_t kChunkMoov = 250;           // the initialisation segment
  static constexpr uint8_t kChunkMoof = 251;           // a piece of the closing fragment's moof
  static constexpr uint8_t kChunkVideoBuffer = 252;    // one video sample payload
  static constexpr uint8_t kChunkAudioBuffer = 253;    // one audio sample payload
  static constexpr uint8_t kChunkMdatHeader = 254;     // the 8-byte mdat header
  static constexpr uint8_t kChunkEnd = 255;            // the fragment is complete, no bytes

  // Receives the output on the writer's thread. Every call returns false to
  // refuse, which fails the writer's current operation.
  class Observer {
   public:
    virtual ~Observer() = default;
    // Stream mode: before the initialisation segment.
    virtual bool OnProgressiveStart() = 0;
    // Stream mode: after it; the offset of the mvhd duration field inside
    // it, and a value that is always 0.
    virtual bool OnInitSegmentDone(uint64_t durationOffset, uint64_t reserved) = 0;
    // Stream mode: around each fragment's bytes (milliseconds).
    virtual bool OnFragmentStart(int64_t startMillis) = 0;
    virtual bool OnFragmentEnd(int64_t endMillis) = 0;
    // Chunked mode: every piece, kinds kChunk*.
    virtual bool OnChunk(uint8_t kind, const uint8_t* data, uint64_t size) = 0;
    // Stream mode: every piece of the one contiguous stream.
    virtual bool OnProgressiveData(uint8_t kind, const uint8_t* data, uint64_t size) = 0;
  };

  // Either track may be null, not both. chunked: typed pieces instead of one
  // stream. fragmentDuration: a fragment closes once this much has passed
  // since its first sample. keyFrameMode: fragments start at video key
  // frames. clockSync: fragment decode times become wall-clock times once a
  // clock sync was written. Null with *error set on failure.
  static std::unique_ptr<WriterFMP4> Create(const std::string& name, const track_info_t* audio,
                                            const track_info_t* video, bool chunked,
                                            const kwel::media::stream_timestamp_t* fragmentDuration,
                                            bool keyFrameMode, bool clockSync, Observer* observer, int32_t* error);

  ~WriterFMP4() override = default;

  // Closes the open fragment at the latest presentation time written and
  // emits it; the non-null outputs receive each track's fragment end in its
  // timescale. The destructor does not do this: without it the samples of
  // the last fragment are dropped.
  virtual bool CloseFragment(kwel::media::stream_timestamp_t* audioEnd, kwel::media::stream_timestamp_t* videoEnd) = 0;

  // "BEGIN", "MOOV", ... for the chunk kinds that have a name, else "0x%02x".
  static std::string ChunkKindName(uint8_t kind);
};

}  // namespace kwel::mediaformats
