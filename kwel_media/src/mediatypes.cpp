/*
 * Converts media times between clock rates, maps stream time to wall-clock time, and turns codecs,
 * timestamps and frames into text. Conversions go through RescaleTimestamp, except for GetCts,
 * which repeats its rounding in 64 bits. A dts_cts_t keeps a decode time with its clock rate plus
 * an unsigned distance to the presentation time in the same ticks. A clock_sync_t pairs one stream
 * time with one wall time, and MediaFrameToString uses it to print a frame's wall clock. A time
 * that cannot be converted comes out as -1, so callers must test for negative results before
 * calculating with them.
 */
#include "kwel_media/mediatypes.h"

#include <cinttypes>
#include <cstdio>

#include "common/textutils.h"

namespace kwel::media {

namespace {

struct codec_name_t {
  const char* name;
  codec_type_t codec;
};

// Lookup order of CodecTypeFromString; "vp9" shares the VP8 tag.
constexpr codec_name_t kCodecNames[] = {
    {"h264", CODEC_VIDEO_H264},    {"h265", CODEC_VIDEO_H265},   {"av1", CODEC_VIDEO_AV1},
    {"vp8", CODEC_VIDEO_VP8},      {"vp9", CODEC_VIDEO_VP8},     {"mjpeg", CODEC_VIDEO_MJPEG},
    {"pcm", CODEC_AUDIO_PCM},      {"mp3", CODEC_AUDIO_MP3},     {"aac", CODEC_AUDIO_AAC},
    {"g711a", CODEC_AUDIO_G711A},  {"g711u", CODEC_AUDIO_G711U}, {"speex", CODEC_AUDIO_SPEEX},
    {"opus", CODEC_AUDIO_OPUS},    {"ac3", CODEC_AUDIO_AC3},     {"srt", CODEC_SUBTITLE_SRT},
    {"sub", CODEC_SUBTITLE_SUB},   {"jpeg", CODEC_IMAGE_JPEG},
};

// a + b in two's complement without signed overflow.
int64_t WrappingAdd(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + b); }

}  // namespace

std::string CodecTypeToString(codec_type_t codec) {
  // The first entry of a tag is its text name (vp8 comes before vp9).
  for (const auto& entry : kCodecNames) {
    if (entry.codec == codec) {
      return entry.name;
    }
  }
  return "unknown";
}

// The match is exact and case-sensitive: "H264" gives CODEC_UNKNOWN. "vp9" does not survive a
// round trip, as it comes back from CodecTypeToString as "vp8".
codec_type_t CodecTypeFromString(const std::string& text) {
  for (const auto& entry : kCodecNames) {
    if (text == entry.name) {
      return entry.codec;
    }
  }
  return CODEC_UNKNOWN;
}

// Rounds to the nearest tick, halves up, by adding half the source rate before dividing: 3050 at
// 90000 to 1000 is (3050000 + 45000) / 90000 = 34. Negative values are refused even when the rates
// are equal.
int64_t RescaleTimestamp(int64_t value, uint32_t sourceRate, uint32_t targetRate) {
  if (targetRate == 0 || sourceRate == 0 || value < 0) {
    return -1;
  }
  if (sourceRate == targetRate) {
    return value;
  }
  // 128 bits: value x rate overflows 64 bits for real values such as epoch
  // nanoseconds or epoch milliseconds rescaled to 1 GHz.
  const unsigned __int128 scaled =
      static_cast<unsigned __int128>(static_cast<uint64_t>(value)) * targetRate + sourceRate / 2;
  return static_cast<int64_t>(scaled / sourceRate);
}

int64_t stream_timestamp_t::Rescale(uint32_t targetRate) const {
  if (targetRate == 0 || !IsValid()) {
    return -1;
  }
  return RescaleTimestamp(value, clockRate, targetRate);
}

std::string stream_timestamp_t::ToString() const {
  char text[96];
  std::snprintf(text, sizeof(text), "%" PRId64 "@%u(%" PRId64 "ms)", value, clockRate,
                Rescale(1000));
  return text;
}

int64_t dts_cts_t::GetDts(uint32_t targetRate) const {
  if (dts.value < 0 || targetRate == 0 || dts.clockRate == 0) {
    return -1;
  }
  return RescaleTimestamp(dts.value, dts.clockRate, targetRate);
}

// Adds before rescaling, so rounding happens once. With dts and cts both 45 at 90000, the result
// at 1000 is 1, while GetDts and GetCts each give 1 and would add up to 2. A zero clock rate, or a
// sum that wraps to negative, gives -1 through RescaleTimestamp.
int64_t dts_cts_t::GetPts(uint32_t targetRate) const {
  if (dts.value < 0 || targetRate == 0) {
    return -1;
  }
  return RescaleTimestamp(WrappingAdd(dts.value, cts), dts.clockRate, targetRate);
}

uint32_t dts_cts_t::GetCts(uint32_t targetRate) const {
  if (dts.value < 0 || targetRate == 0) {
    return 0;
  }
  // An unknown clock rate gives the 32-bit form of -1, unlike the 0 returned for an invalid dts.
  if (dts.clockRate == 0) {
    return 0xFFFFFFFFu;
  }
  if (targetRate == dts.clockRate) {
    return cts;
  }
  // The largest 32-bit product plus the rounding term still fits in 64 bits; only the cast of the
  // quotient below can drop high bits.
  const uint64_t scaled =
      (static_cast<uint64_t>(cts) * targetRate + dts.clockRate / 2) / dts.clockRate;
  return static_cast<uint32_t>(scaled);
}

std::string dts_cts_t::ToString() const {
  const bool valid = dts.value >= 0;
  const uint32_t rate = valid ? dts.clockRate : 0;
  const int64_t dtsMillis =
      (!valid || dts.clockRate == 0) ? -1 : RescaleTimestamp(dts.value, dts.clockRate, 1000);
  // With a valid dts but a zero clock rate, the -1 from RescaleTimestamp prints as 4294967295.
  const uint32_t ctsMillis =
      valid ? static_cast<uint32_t>(RescaleTimestamp(cts, dts.clockRate, 1000)) : 0;
  const int64_t pts = valid ? WrappingAdd(dts.value, cts) : -1;
  const int64_t ptsMillis = valid ? RescaleTimestamp(pts, dts.clockRate, 1000) : -1;
  char text[160];
  std::snprintf(text, sizeof(text),
                "CR: %6u; DTS: %12" PRId64 "/%-12" PRId64 "; CTS: %4u/%-4u; PTS: %12" PRId64
                "/%-12" PRId64,
                rate, dts.value, dtsMillis, cts, ctsMillis, pts, ptsMillis);
  return text;
}

// Only the decode times form the pair; the cts of both arguments is not used.
clock_sync_t::clock_sync_t(const dts_cts_t& stream, const dts_cts_t& wall)
    : offset(-1), sc(stream.dts), wc(wall.dts) {}

void clock_sync_t::Reset() {
  sc = stream_timestamp_t{};
  wc = stream_timestamp_t{};
}

bool clock_sync_t::IsValid() const {
  return wc.clockRate != 0 && sc.clockRate != 0 && wc.value >= 0 && sc.value >= 0;
}

// Computes wall + value - stream at the target rate. With wall 5000 at 1000, stream 90000 at 90000
// and value 180000 at 90000, the result at 1000 is 5000 + 2000 - 1000 = 6000. A value far enough
// before the stream time gives a negative result.
int64_t clock_sync_t::ToWallClock(int64_t value, uint32_t clockRate, uint32_t targetRate) const {
  if (!IsValid() || clockRate == 0 || value < 0) {
    return -1;
  }
  // Rescaled per term, so rounding happens per term. Values read from files
  // may be extreme: the sum wraps instead of overflowing.
  return WrappingAdd(WrappingAdd(wc.Rescale(targetRate),
                                 static_cast<uint64_t>(RescaleTimestamp(value, clockRate, targetRate))),
                     -static_cast<uint64_t>(sc.Rescale(targetRate)));
}

int64_t clock_sync_t::ToWallClock(const stream_timestamp_t& ts, uint32_t targetRate) const {
  return ToWallClock(ts.value, ts.clockRate, targetRate);
}

std::string clock_sync_t::ToString() const {
  return "SC: " + sc.ToString() + " -> WC: " + wc.ToString();
}

std::string MediaFrameToString(const media_frame_t& frame, uint32_t clockRate, int64_t baseTime,
                               bool wallClockMillis) {
  const char kind = CodecKind(frame.codec);
  const char letter = (kind == 'V' || kind == 'A' || kind == 'I') ? kind : 'U';
  const int64_t dts = frame.timestamps.GetDts(clockRate);
  // baseTime counts in clockRate ticks; an invalid dts stays -1 instead of being shifted by it.
  const int64_t relative = dts < 0 ? -1 : dts - baseTime;
  std::string text = formatString("%c tid=%u key=%d off=%" PRIu64 " size=%" PRIu64 " dts=%" PRId64 " cts=%u", letter,
                                  frame.tid, frame.keyFrame ? 1 : 0, frame.offset, frame.size, relative,
                                  frame.timestamps.cts);
  if (wallClockMillis) {
    const int64_t wc = frame.clockSync != nullptr ? frame.clockSync->ToWallClock(frame.timestamps.dts, 1000) : -1;
    text += " wc=" + (wc < 0 ? std::string("-1") : TimeMillisToString(wc, true, true));
  } else {
    const int64_t wc = frame.clockSync != nullptr ? frame.clockSync->ToWallClock(frame.timestamps.dts, clockRate) : -1;
    text += formatString(" wc=%" PRId64, wc);
  }
  return text;
}

std::string MediaFrameToString(const media_frame_t& frame) { return MediaFrameToString(frame, 1000, 0, true); }

}  // namespace kwel::media
