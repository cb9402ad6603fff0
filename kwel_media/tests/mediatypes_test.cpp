/*
 * Checks the media value types: codec tags and their names, timestamp rescaling, decode and
 * presentation times, the mapping from stream time to wall clock, and the text forms. The types
 * build on each other: a value with its clock rate sits inside a pair with a composition offset,
 * two such pairs make a clock sync, and a frame points to a sync. A value of -1 means no time and
 * a rate of 0 means no clock; most tests follow how these two pass through each layer.
 */
#include "kwel_media/mediatypes.h"

#include <gtest/gtest.h>

#include <vector>

namespace kwel::media {
namespace {

struct codec_case_t {
  // The characters fill the 64 bits from the top, with zeros behind them.
  codec_type_t codec;
  const char* name;
};

// Every tag with its text name; VP8's letters spell VVP6 and AC3 has no kind letter.
const std::vector<codec_case_t> kCodecTable = {
    {0x5648323634000000ULL, "h264"},  {0x5648323635000000ULL, "h265"},
    {0x5641563100000000ULL, "av1"},   {0x5656503600000000ULL, "vp8"},
    {0x564A504547000000ULL, "mjpeg"}, {0x4141414300000000ULL, "aac"},
    {0x4143330000000000ULL, "ac3"},   {0x4147373131410000ULL, "g711a"},
    {0x4147373131550000ULL, "g711u"}, {0x414D503300000000ULL, "mp3"},
    {0x414F505553000000ULL, "opus"},  {0x4150434D4C450000ULL, "pcm"},
    {0x4153504545580000ULL, "speex"}, {0x494A504547000000ULL, "jpeg"},
    {0x5353525400000000ULL, "srt"},   {0x5353554200000000ULL, "sub"},
};

TEST(CodecType, NamesRoundTripThroughTheTable) {
  // The reverse lookup needs one name per tag, so "vp9" cannot be listed here and has its own
  // test.
  for (const auto& c : kCodecTable) {
    EXPECT_EQ(CodecTypeToString(c.codec), c.name) << c.name;
    EXPECT_EQ(CodecTypeFromString(c.name), c.codec) << c.name;
  }
}

TEST(CodecType, Vp9SharesTheVp8Tag) {
  EXPECT_EQ(CodecTypeFromString("vp9"), 0x5656503600000000ULL);
  EXPECT_EQ(CodecTypeToString(CodecTypeFromString("vp9")), "vp8");
}

TEST(CodecType, UnknownNamesAndTags) {
  // The lookup is case-sensitive.
  EXPECT_EQ(CodecTypeFromString("H264"), CODEC_UNKNOWN);
  EXPECT_EQ(CodecTypeFromString(""), CODEC_UNKNOWN);
  EXPECT_EQ(CodecTypeFromString("unknown"), CODEC_UNKNOWN);
  EXPECT_EQ(CodecTypeToString(CODEC_UNKNOWN), "unknown");
  // This tag has a kind but no name of its own, so it prints the same text as the general unknown.
  EXPECT_EQ(CodecTypeToString(CODEC_VIDEO_UNKNOWN), "unknown");
  EXPECT_EQ(CodecTypeToString(0x1234), "unknown");
}

TEST(CodecType, KindIsTheTopByte) {
  EXPECT_TRUE(IsVideoCodec(CODEC_VIDEO_AV1));
  EXPECT_TRUE(IsVideoCodec(CODEC_VIDEO_UNKNOWN));
  EXPECT_TRUE(IsAudioCodec(CODEC_AUDIO_OPUS));
  // The AC3 tag has no separate kind letter, but its first byte is 0x41, the same as in the other
  // audio tags.
  EXPECT_TRUE(IsAudioCodec(CODEC_AUDIO_AC3));
  EXPECT_TRUE(IsImageCodec(CODEC_IMAGE_JPEG));
  EXPECT_FALSE(IsVideoCodec(CODEC_UNKNOWN));
}

struct rescale_case_t {
  // Ticks of a clock running at "from" per second; the expected result counts ticks of "to".
  int64_t value;
  uint32_t from;
  uint32_t to;
  int64_t expected;
};

TEST(RescaleTimestamp, RoundsHalfUpAndRefusesInvalidInput) {
  // The result is value x to / from, rounded to nearest: 45 x 1000 / 90000 = 0.5 gives 1, while
  // 3000 x 1000 / 90000 = 33.3 gives 33.
  const std::vector<rescale_case_t> cases = {
      {1, 3, 2, 1},               // 2/3 rounds up
      {5, 1000, 1000, 5},         // same rate: unchanged
      {-1, 1000, 90000, -1},      // no value
      {7, 0, 1000, -1},           // no source clock
      {7, 1000, 0, -1},           // no target clock
      {1, 90000, 1000, 0},        // 1000/90000 rounds down
      {45, 90000, 1000, 1},       // exactly half rounds up
      {3000, 90000, 1000, 33},
      {2500, 1000, 90000, 225000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RescaleTimestamp(c.value, c.from, c.to), c.expected)
        << c.value << " " << c.from << "->" << c.to;
  }
}

TEST(RescaleTimestamp, EpochMillisToNanosDoesNotOverflow) {
  // 2026-12-15 in epoch milliseconds x 10^9 is far beyond 64 bits; the
  // 64-bit intermediate wrapped here.
  const int64_t millis = 1797292800000;
  // Only the intermediate product is too large; the result, about 1.8 x 10^18, fits in int64_t.
  EXPECT_EQ(RescaleTimestamp(millis, 1000, 1000000000), millis * 1000000);
  // Epoch nanoseconds down to 90 kHz: value x 90000 also exceeded 64 bits.
  const int64_t nanos = 1797292800123456789;
  EXPECT_EQ(RescaleTimestamp(nanos, 1000000000, 90000), 161756352011111LL);
}

TEST(StreamTimestamp, RescaleAndText) {
  const stream_timestamp_t ts{90000, 90000};
  EXPECT_EQ(ts.Rescale(1000), 1000);
  EXPECT_EQ(ts.Rescale(0), -1);
  EXPECT_EQ((stream_timestamp_t{5, 0}).Rescale(1000), -1);
  EXPECT_EQ(ts.ToString(), "90000@90000(1000ms)");
  EXPECT_EQ(stream_timestamp_t{}.ToString(), "-1@0(-1ms)");
}

TEST(DtsCts, GettersInTargetRate) {
  const dts_cts_t ts{{90000, 90000}, 3000};
  EXPECT_EQ(ts.GetDts(1000), 1000);
  // The composition offset uses the decode time's clock: 90000 + 3000 = 93000 ticks at 90 kHz are
  // 1033 ms.
  EXPECT_EQ(ts.GetPts(1000), 1033);
  EXPECT_EQ(ts.GetCts(1000), 33u);
  EXPECT_EQ(ts.GetCts(90000), 3000u);
  EXPECT_EQ(ts.GetDts(0), -1);

  // A missing decode time with a valid clock gives an offset of 0. A missing clock gives the error
  // value instead, which is -1 as an unsigned 32-bit number.
  EXPECT_EQ((dts_cts_t{{-1, 90000}, 3000}).GetCts(1000), 0u);
  EXPECT_EQ((dts_cts_t{{0, 90000}, 3000}).GetCts(1000), 33u);
  EXPECT_EQ((dts_cts_t{{0, 0}, 3000}).GetCts(1000), 0xFFFFFFFFu);
  EXPECT_EQ((dts_cts_t{{0, 0}, 3000}).GetDts(1000), -1);
  EXPECT_EQ((dts_cts_t{{-1, 90000}, 0}).GetPts(1000), -1);
}

TEST(DtsCts, TextForm) {
  const dts_cts_t ts{{90000, 90000}, 3000};
  // Columns are padded to fixed widths, so the spaces are part of the expected text, including
  // those at the end. The number after each slash is the time in milliseconds.
  EXPECT_EQ(ts.ToString(),
            "CR:  90000; DTS:        90000/1000        ; CTS: 3000/33  ; PTS:        93000/1033        ");
  const dts_cts_t none;
  EXPECT_EQ(none.ToString(),
            "CR:      0; DTS:           -1/-1          ; CTS:    0/0   ; PTS:           -1/-1          ");
}

TEST(ClockSync, DefaultResetAndValidity) {
  clock_sync_t cs;
  EXPECT_EQ(cs.offset, -1);
  EXPECT_FALSE(cs.IsValid());

  // The pair is stream clock first, wall clock second. The constructor leaves the offset at -1,
  // and validity does not depend on it.
  cs = clock_sync_t(dts_cts_t{{90000, 90000}, 0}, dts_cts_t{{0, 1000}, 0});
  EXPECT_EQ(cs.offset, -1);
  EXPECT_TRUE(cs.IsValid());  // a wall clock of 0 is a value

  cs.offset = 64;
  // Reset clears both clocks but keeps the offset.
  cs.Reset();
  EXPECT_EQ(cs.offset, 64);
  EXPECT_FALSE(cs.IsValid());
  EXPECT_EQ(cs.sc.value, -1);
  EXPECT_EQ(cs.wc.clockRate, 0u);
}

TEST(ClockSync, ToWallClock) {
  const clock_sync_t cs(dts_cts_t{{90000, 90000}, 0}, dts_cts_t{{5000, 1000}, 0});
  // The stream has moved 180000 - 90000 = 90000 ticks, or 1000 ms, past the sync point, which is
  // added to the wall clock's 5000 ms. All three overloads must agree.
  EXPECT_EQ(cs.ToWallClock(stream_timestamp_t{180000, 90000}, 1000), 6000);
  EXPECT_EQ(cs.ToWallClock(180000, 90000, 1000), 6000);
  EXPECT_EQ(cs.ToWallClock(dts_cts_t{{180000, 90000}, 0}, 1000), 6000);
  EXPECT_EQ(cs.ToWallClock(stream_timestamp_t{180000, 90000}, 0), -1);
  EXPECT_EQ(cs.ToWallClock(stream_timestamp_t{-1, 90000}, 1000), -1);
  EXPECT_EQ(cs.ToWallClock(stream_timestamp_t{180000, 0}, 1000), -1);
  // Without a valid sync there is no wall clock, whatever the timestamp.
  EXPECT_EQ(clock_sync_t().ToWallClock(stream_timestamp_t{180000, 90000}, 1000), -1);
  EXPECT_EQ(cs.ToString(), "SC: 90000@90000(1000ms) -> WC: 5000@1000(5000ms)");
}

TEST(MediaFrame, NewFrameIsEmpty) {
  const media_frame_t frame;
  EXPECT_EQ(frame.codec, CODEC_UNKNOWN);
  EXPECT_EQ(frame.timestamps.dts.value, -1);
  EXPECT_EQ(frame.timestamps.dts.clockRate, 0u);
  EXPECT_EQ(frame.clockSync, nullptr);
  EXPECT_EQ(frame.source, nullptr);
  EXPECT_EQ(frame.size, 0u);
}

TEST(MediaFrame, TextForms) {
  const clock_sync_t cs(dts_cts_t{{0, 90000}, 0}, dts_cts_t{{1797292800000, 1000}, 0});
  media_frame_t frame;
  frame.tid = 7;
  frame.codec = CODEC_VIDEO_H264;
  frame.keyFrame = true;
  // The frame stores only a pointer, so the sync object must outlive its use.
  frame.clockSync = &cs;
  frame.timestamps = dts_cts_t{{450, 90000}, 3000};
  frame.offset = 64;
  frame.size = 1001;
  // By default the decode time is printed in milliseconds, 450 / 90 = 5, while cts stays in its
  // own ticks. The wall clock is the sync point plus those 5 ms.
  EXPECT_EQ(MediaFrameToString(frame),
            "V tid=7 key=1 off=64 size=1001 dts=5 cts=3000 wc=1797292800005(00:00:00.005Z)");
  // The 50 is subtracted from the decode time, 450 - 50 = 400, but not from the wall clock, which
  // still ends in 450. The last argument drops the time of day.
  EXPECT_EQ(MediaFrameToString(frame, 90000, 50, false),
            "V tid=7 key=1 off=64 size=1001 dts=400 cts=3000 wc=161756352000450");
  frame.codec = CODEC_SUBTITLE_SRT;
  frame.clockSync = nullptr;
  // Subtitles print as U, although their tags begin with S.
  EXPECT_EQ(MediaFrameToString(frame).substr(0, 2), "U ");
  EXPECT_NE(MediaFrameToString(frame).find("wc=-1"), std::string::npos);
}

}  // namespace
}  // namespace kwel::media
