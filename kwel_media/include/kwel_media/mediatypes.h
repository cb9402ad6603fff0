#pragma once

// Small value types shared by every media component: codec tags, stream
// timestamps with their single rescaling rule, the stream-clock to wall-clock
// mapping, and the frame record in which the container reader hands out one
// frame. All are plain values, used on the caller's thread.

#include <cstdint>
#include <string>

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::media {

// Up to eight ASCII letters from the most significant byte down; the first
// letter is the kind (V video, A audio, I image, S subtitle). Tags live in
// memory only: files identify codecs by track id, text interfaces by the
// names of CodecTypeToString.
using codec_type_t = uint64_t;

constexpr codec_type_t CODEC_UNKNOWN = 0x554E4B0000000000ULL;        // UNK
constexpr codec_type_t CODEC_VIDEO_UNKNOWN = 0x56554E4B00000000ULL;  // VUNK
constexpr codec_type_t CODEC_VIDEO_H264 = 0x5648323634000000ULL;     // VH264
constexpr codec_type_t CODEC_VIDEO_H265 = 0x5648323635000000ULL;     // VH265
constexpr codec_type_t CODEC_VIDEO_AV1 = 0x5641563100000000ULL;      // VAV1
constexpr codec_type_t CODEC_VIDEO_VP8 = 0x5656503600000000ULL;      // VVP6 (sic)
constexpr codec_type_t CODEC_VIDEO_MJPEG = 0x564A504547000000ULL;    // VJPEG
constexpr codec_type_t CODEC_AUDIO_AAC = 0x4141414300000000ULL;      // AAAC
constexpr codec_type_t CODEC_AUDIO_AC3 = 0x4143330000000000ULL;      // AC3, no kind letter
constexpr codec_type_t CODEC_AUDIO_G711A = 0x4147373131410000ULL;    // AG711A
constexpr codec_type_t CODEC_AUDIO_G711U = 0x4147373131550000ULL;    // AG711U
constexpr codec_type_t CODEC_AUDIO_MP3 = 0x414D503300000000ULL;      // AMP3
constexpr codec_type_t CODEC_AUDIO_OPUS = 0x414F505553000000ULL;     // AOPUS
constexpr codec_type_t CODEC_AUDIO_PCM = 0x4150434D4C450000ULL;      // APCMLE
constexpr codec_type_t CODEC_AUDIO_SPEEX = 0x4153504545580000ULL;    // ASPEEX
constexpr codec_type_t CODEC_IMAGE_JPEG = 0x494A504547000000ULL;     // IJPEG
constexpr codec_type_t CODEC_SUBTITLE_SRT = 0x5353525400000000ULL;   // SSRT
constexpr codec_type_t CODEC_SUBTITLE_SUB = 0x5353554200000000ULL;   // SSUB

constexpr codec_type_t CODEC_KIND_MASK = 0xFF00000000000000ULL;

// Kind letter of a tag (its top byte).
constexpr char CodecKind(codec_type_t codec) { return static_cast<char>(codec >> 56); }
constexpr bool IsVideoCodec(codec_type_t codec) { return CodecKind(codec) == 'V'; }
constexpr bool IsAudioCodec(codec_type_t codec) { return CodecKind(codec) == 'A'; }
constexpr bool IsImageCodec(codec_type_t codec) { return CodecKind(codec) == 'I'; }

// Text name of a tag; "unknown" for every tag without one.
std::string CodecTypeToString(codec_type_t codec);
// Tag of an exact (case-sensitive) text name; CODEC_UNKNOWN for any other text.
codec_type_t CodecTypeFromString(const std::string& text);

// value rescaled from sourceRate to targetRate, rounded half up; -1 when a rate
// is 0 or the value is negative. Computed through a 128-bit intermediate so
// that nanosecond clocks and epoch milliseconds at 1 GHz do not overflow.
int64_t RescaleTimestamp(int64_t value, uint32_t sourceRate, uint32_t targetRate);

// A time value in its own clock; mirrors the RPC message StreamTimestamp.
struct stream_timestamp_t {
  int64_t value = -1;      // ticks; negative: no value
  uint32_t clockRate = 0;  // ticks per second; 0: no clock

  bool IsValid() const { return value >= 0 && clockRate != 0; }
  // -1 when the target rate is 0 or the timestamp is invalid.
  int64_t Rescale(uint32_t targetRate) const;
  std::string ToString() const;
};

// Timestamps of one frame; mirrors the RPC message DtsCts.
struct dts_cts_t {
  stream_timestamp_t dts;  // decoding time with its clock rate
  uint32_t cts = 0;        // composition offset in the same clock

  int64_t GetDts(uint32_t targetRate) const;
  int64_t GetPts(uint32_t targetRate) const;
  uint32_t GetCts(uint32_t targetRate) const;
  std::string ToString() const;
};

// Mapping between a stream's clock and the wall clock, as established by a
// clock-sync record of a container file.
struct clock_sync_t {
  int64_t offset = -1;    // file offset of the record that set it; -1 none
  stream_timestamp_t sc;  // an instant of the stream clock
  stream_timestamp_t wc;  // the matching wall-clock instant (rate 1000: epoch ms)

  clock_sync_t() = default;
  clock_sync_t(const dts_cts_t& stream, const dts_cts_t& wall);

  // Invalidates both instants; the offset stays.
  void Reset();
  bool IsValid() const;
  // Wall clock of a stream timestamp in targetRate; -1 when the mapping or the
  // timestamp is invalid. Each term is rescaled before the sum.
  int64_t ToWallClock(const stream_timestamp_t& ts, uint32_t targetRate) const;
  int64_t ToWallClock(int64_t value, uint32_t clockRate, uint32_t targetRate) const;
  int64_t ToWallClock(const dts_cts_t& ts, uint32_t targetRate) const {
    return ToWallClock(ts.dts, targetRate);
  }
  std::string ToString() const;
};

// One frame as a producer (the container reader) signals it. Owns nothing:
// every pointer refers to the producer's storage and stays valid only until
// the producer moves on.
struct media_frame_t {
  uint16_t tid = 0;  // track id of the container record
  codec_type_t codec = CODEC_UNKNOWN;
  bool keyFrame = false;
  const clock_sync_t* clockSync = nullptr;  // in force for the track; null: none
  dts_cts_t timestamps;
  const uint8_t* data = nullptr;  // in-memory payload; null when it stays in source
  kwel::abstraction::DataSource* source = nullptr;  // holds the payload at offset
  const uint8_t* extraData = nullptr;  // out-of-band codec configuration
  uint64_t extraSize = 0;
  uint64_t offset = 0;  // payload position in source, or from data (always 0)
  uint64_t size = 0;    // payload length
};

// Diagnostic one-line text of a frame: kind letter (V, A, I, else U), track
// id, key flag, payload offset and size, decoding time minus baseTime in
// clockRate, composition offset, then the wall clock: in milliseconds with
// its UTC time of day when wallClockMillis is set, else in clockRate.
std::string MediaFrameToString(const media_frame_t& frame, uint32_t clockRate, int64_t baseTime,
                               bool wallClockMillis);
// The same in milliseconds, without a base.
std::string MediaFrameToString(const media_frame_t& frame);

}  // namespace kwel::media
