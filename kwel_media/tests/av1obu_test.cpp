// AV1 OBU splitting, temporal-delimiter stripping and the State over
// generated and hand-built temporal units.
#include "kwel_media/av1obu.h"

#include <gtest/gtest.h>

#include <memory>

#include "kwel_media/codecinfo.h"
#include "support/testmedia.h"

namespace qv::media::av1 {
namespace {

using namespace kwel::media::test;

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used directly in
// the test body, before the first sample file is read.
#define REQUIRE_MEDIA()                                            \
  if (TestMediaDir().empty()) {                                    \
    GTEST_SKIP() << "KWEL_MEDIA_TESTDATA not set (run via ctest)"; \
  }

std::vector<uint8_t> FirstUnit() { return SplitTemporalUnits(ReadFile(TestMediaDir() + "/av1_8bit.obu"))[0]; }

// OBU with a one-byte size field (payloads below 128 bytes).
std::vector<uint8_t> Obu(int type, const std::vector<uint8_t>& payload) {
  // The type sits above three low bits, of which 0x02 says that a size field follows: type 1 gives
  // 0x0A. From 128 on, the size byte would have its top bit set and announce another byte.
  std::vector<uint8_t> out = {static_cast<uint8_t>((type << 3) | 0x02), static_cast<uint8_t>(payload.size())};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// 10-bit 4:2:0 profile-0 sequence header of 1920x1080 at the given level,
// without timing information.
std::vector<uint8_t> SequenceHeaderPayload(uint32_t level) {
  // Several of these flags decide which fields a parser expects next, here and in the frame
  // headers that follow, so KeyFramePayload has to change together with them.
  BitWriter w;
  w.u(3, 0), w.u(1, 0), w.u(1, 0);  // profile, still, reduced
  w.u(1, 0), w.u(1, 0);             // timing info, initial display delay
  w.u(5, 0), w.u(12, 0), w.u(5, level);
  // The tier bit is coded for levels above 7 only. Written for level 5, it would shift the later
  // fields by one bit.
  if (level > 7) {
    w.u(1, 0);  // seq_tier
  }
  // 15 stands for sizes of 15 + 1 = 16 bits, and the sizes are stored minus one: 1919 means 1920.
  // KeyFramePayload writes its explicit size with the same 16 bits.
  w.u(4, 15), w.u(4, 15), w.u(16, 1919), w.u(16, 1079);
  w.u(1, 0);                                   // frame ids
  w.u(3, 0);                                   // sb128, filter intra, intra edge
  w.u(5, 0);                                   // interintra, masked, warped, dual, order hint
  w.u(1, 0), w.u(1, 0);                        // screen content tools: forced off
  w.u(3, 0);                                   // superres, cdef, restoration
  w.u(1, 1), w.u(1, 0), w.u(1, 0), w.u(1, 0);  // high bitdepth, mono, colour description, range
  w.u(2, 0), w.u(1, 0);                        // chroma sample position, separate uv
  w.u(1, 0);                                   // film grain
  w.trailing();
  return w.bytes();
}

// Frame header of a shown key frame; with a size, an explicit frame size.
std::vector<uint8_t> KeyFramePayload(uint32_t width = 0, uint32_t height = 0) {
  BitWriter w;
  // A shown key frame implies error resilience and a refresh of all eight slots, so neither is
  // coded. ShowExistingFrameTakesTypeAndSizeFromItsSlot relies on that refresh.
  w.u(1, 0), w.u(2, KEY_FRAME), w.u(1, 1);  // show_existing, type, show
  w.u(1, 0);                                // disable_cdf_update
  w.u(1, width != 0);                       // frame_size_override_flag
  if (width != 0) {
    w.u(16, width - 1), w.u(16, height - 1);
  }
  w.u(1, 0);  // render size
  w.u(16, 0);  // what would follow: not read
  return w.bytes();
}

std::vector<uint8_t> ShowExistingPayload(uint32_t slot) {
  BitWriter w;
  // With frame ids and timing information off in the sequence header, the slot number is the last
  // field of such a header.
  w.u(1, 1), w.u(3, slot);
  w.trailing();
  return w.bytes();
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) {
    out.insert(out.end(), p.begin(), p.end());
  }
  return out;
}

// Type 2 with the size flag, (2 << 3) | 0x02 = 0x12, and a payload of 0 bytes.
const std::vector<uint8_t> kTemporalDelimiter = {0x12, 0x00};

TEST(Av1ObuTest, SplitsAndStripsTemporalDelimiter) {
  REQUIRE_MEDIA();
  const auto unit = FirstUnit();
  std::vector<ParsedObu> obus;
  ASSERT_TRUE(ParseObus(unit.data(), unit.size(), obus));
  ASSERT_EQ(obus.size(), 3u);
  EXPECT_EQ(obus[0].type, OBU_TEMPORAL_DELIMITER);
  EXPECT_EQ(obus[1].type, OBU_SEQUENCE_HEADER);
  EXPECT_EQ(obus[2].type, OBU_FRAME);
  EXPECT_EQ(obus[2].start + obus[2].headerSize + obus[2].payloadSize, unit.data() + unit.size());
  std::vector<uint8_t> stripped;
  ASSERT_TRUE(StripAV1(unit.data(), unit.size(), stripped));
  // The delimiter takes two bytes; what follows must come out byte for byte, size fields included.
  EXPECT_EQ(stripped, std::vector<uint8_t>(unit.begin() + 2, unit.end()));
}

TEST(Av1ObuTest, LastObuWithoutSizeFieldRunsToTheEnd) {
  const auto frame = KeyFramePayload();
  std::vector<uint8_t> unsized = {static_cast<uint8_t>(OBU_FRAME << 3)};
  unsized.insert(unsized.end(), frame.begin(), frame.end());
  const auto buffer = Cat({kTemporalDelimiter, Obu(OBU_SEQUENCE_HEADER, SequenceHeaderPayload(8)), unsized});
  std::vector<ParsedObu> obus;
  ASSERT_TRUE(ParseObus(buffer.data(), buffer.size(), obus));
  ASSERT_EQ(obus.size(), 3u);
  EXPECT_EQ(obus[2].hasSizeField, 0);
  EXPECT_EQ(obus[2].payloadSize, frame.size());
  std::vector<uint8_t> stripped;
  ASSERT_TRUE(StripAV1(buffer.data(), buffer.size(), stripped));
  // The tail is compared because stripping must leave the last OBU without a size field, not add
  // one.
  EXPECT_EQ(std::vector<uint8_t>(stripped.end() - unsized.size(), stripped.end()), unsized);
}

TEST(Av1ObuTest, OversizedObuFailsEverywhere) {
  const std::vector<uint8_t> buffer = {0x12, 0x00, 0x0A, 0x20, 0x00, 0x00};  // sequence header claims 32 bytes
  std::vector<ParsedObu> obus;
  EXPECT_FALSE(ParseObus(buffer.data(), buffer.size(), obus));
  // The delimiter in front is well formed, yet a failure further on leaves no partial list.
  EXPECT_TRUE(obus.empty());
  State state;
  EXPECT_FALSE(state.Parse(buffer.data(), buffer.size()));
  std::vector<uint8_t> stripped = {1, 2, 3};
  EXPECT_FALSE(StripAV1(buffer.data(), buffer.size(), stripped));
  EXPECT_TRUE(stripped.empty());
  const std::vector<uint8_t> reservedType = {0x48, 0x00};  // type 9
  EXPECT_FALSE(ParseObus(reservedType.data(), reservedType.size(), obus));
}

TEST(Av1ObuTest, FrameHeaderNeedsSequenceHeaderSeenBefore) {
  const auto seq = Obu(OBU_SEQUENCE_HEADER, SequenceHeaderPayload(8));
  const auto frame = Obu(OBU_FRAME, KeyFramePayload());
  State fresh;
  EXPECT_FALSE(fresh.Parse(frame.data(), frame.size()));
  State state;
  ASSERT_TRUE(state.Parse(seq.data(), seq.size()));
  // The sequence header came in an earlier call. The State keeps it, which is why the same frame
  // bytes failed on the fresh one.
  ASSERT_TRUE(state.Parse(frame.data(), frame.size()));
  EXPECT_EQ(state.frameHeaderSeen, 1);
  const size_t before = state.obus.size();
  // Empty input fails and must leave the OBU list at the length it had.
  EXPECT_FALSE(state.Parse(frame.data(), 0));
  EXPECT_EQ(state.obus.size(), before);
  EXPECT_FALSE(state.Parse(nullptr, 4));
}

TEST(Av1ObuTest, ShowExistingFrameTakesTypeAndSizeFromItsSlot) {
  // 640x360 differs from the 1920x1080 of the sequence header, so the size found later can come
  // from the slot alone.
  const auto buffer = Cat({Obu(OBU_SEQUENCE_HEADER, SequenceHeaderPayload(8)), Obu(OBU_FRAME, KeyFramePayload(640, 360))});
  State state;
  ASSERT_TRUE(state.Parse(buffer.data(), buffer.size()));
  const auto show = Cat({kTemporalDelimiter, Obu(OBU_FRAME_HEADER, ShowExistingPayload(5))});
  // Clears what the first Parse left, so that the values checked below are not leftovers. Slot 5
  // was filled by the key frame, like the other seven.
  state.frameHeader = {};
  state.frameHeaderSeen = 0;
  ASSERT_TRUE(state.Parse(show.data(), show.size()));
  EXPECT_EQ(state.frameHeader.show_existing_frame, 1);
  EXPECT_EQ(state.frameHeader.frame_type, KEY_FRAME);
  EXPECT_EQ(state.frameHeader.FrameWidth, 640u);
  EXPECT_EQ(state.frameHeader.FrameHeight, 360u);
}

struct av1_info_case_t {
  const char* what;
  uint32_t level;
  uint32_t width, height;  // explicit frame size, 0: none
  const char* codec;
  uint32_t expectWidth, expectHeight;
};

class Av1HandBuiltInfoTest : public ::testing::TestWithParam<av1_info_case_t> {};

TEST_P(Av1HandBuiltInfoTest, CodecStringSizeAndRate) {
  const auto& c = GetParam();
  const auto buffer = Cat({kTemporalDelimiter, Obu(OBU_SEQUENCE_HEADER, SequenceHeaderPayload(c.level)),
                           Obu(OBU_FRAME, KeyFramePayload(c.width, c.height))});
  int32_t error = -1;
  std::unique_ptr<kwel::media::codec_info_video_av1_t> info(
      kwel::media::codec_info_video_av1_t::GetInstance(buffer.data(), buffer.size(), 90000, error));
  ASSERT_TRUE(info) << std::hex << error;
  EXPECT_EQ(info->rfc6381Codec, c.codec);
  EXPECT_EQ(info->_width, c.expectWidth);
  EXPECT_EQ(info->_height, c.expectHeight);
  EXPECT_EQ(info->_frameRateNominator, 30u);  // no timing information
  EXPECT_EQ(info->_frameRateDenominator, 1u);
  // 81, profile 0 | level, 10-bit 4:2:0 (high_bitdepth, subsampling x and y), no delay
  const uint8_t expected[4] = {0x81, static_cast<uint8_t>(c.level), 0x4C, 0x00};
  ASSERT_EQ(info->GetCodecBytesSize(), 4u);
  EXPECT_EQ(std::vector<uint8_t>(info->GetCodecBytes(), info->GetCodecBytes() + 4),
            std::vector<uint8_t>(expected, expected + 4));
}

// Levels 8 and 12 carry a tier bit and level 5 does not. The last case also shows that an explicit
// frame size wins over 1920x1080.
INSTANTIATE_TEST_SUITE_P(Cases, Av1HandBuiltInfoTest,
                         ::testing::Values(av1_info_case_t{"Level8", 8, 0, 0, "av01.0.08M.10", 1920, 1080},
                                           av1_info_case_t{"Level12", 12, 0, 0, "av01.0.12M.10", 1920, 1080},
                                           av1_info_case_t{"ExplicitSize", 5, 640, 360, "av01.0.05M.10", 640, 360}),
                         [](const auto& info) { return std::string(info.param.what); });

TEST(Av1ObuTest, Leb128AndAggregatedElements) {
  uint64_t value = 0, length = 0;
  // Seven bits per byte, lowest first: 0x65 + (0x0E << 7) + (0x26 << 14) = 101 + 1792 + 622592.
  const uint8_t twoBytes[] = {0xE5, 0x8E, 0x26};
  ASSERT_TRUE(ParseLeb128Size(twoBytes, 3, value, length));
  EXPECT_EQ(value, 624485u);
  EXPECT_EQ(length, 3u);
  const uint8_t unfinished[] = {0x80, 0x80};
  EXPECT_FALSE(ParseLeb128Size(unfinished, 2, value, length));
  // A value may take eight bytes at most; here the eighth still asks for another.
  const uint8_t nineBytes[] = {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01};
  EXPECT_FALSE(ParseLeb128Size(nineBytes, 9, value, length));

  // Aggregation of two elements (W = 2): the first has a length, the last
  // takes the rest.
  const uint8_t aggregate[] = {0x02, 0xAA, 0xBB, 0xCC, 0xDD};
  uint64_t size = 0, field = 0;
  bool last = false;
  ASSERT_TRUE(FindElementInfo(aggregate, 5, 0x20, 0, size, last, field));
  EXPECT_EQ(size, 2u);
  EXPECT_EQ(field, 1u);
  EXPECT_FALSE(last);
  // Index 1 is the last of the two. It starts after the first element's length byte and two data
  // bytes and has no length of its own.
  ASSERT_TRUE(FindElementInfo(aggregate + 3, 2, 0x20, 1, size, last, field));
  EXPECT_EQ(size, 2u);
  EXPECT_TRUE(last);
  // With W = 0 each element has a length, and 9 exceeds the one byte left.
  const uint8_t tooLong[] = {0x09, 0xAA};
  EXPECT_FALSE(FindElementInfo(tooLong, 2, 0x00, 0, size, last, field));
  // The first element would use up the buffer and leave nothing for the second one that W
  // announces.
  const uint8_t noRoom[] = {0x01, 0xAA};
  EXPECT_FALSE(FindElementInfo(noRoom, 2, 0x20, 0, size, last, field));

  EXPECT_STREQ(ObuTypeName(OBU_PADDING), "OBU_PADDING");
  EXPECT_STREQ(ObuTypeName(9), "Unknown OBPOBUType");
  EXPECT_STREQ(FrameTypeName(SWITCH_FRAME), "SWITCH_FRAME");
}

// A stream with hidden frames and show-existing frames: every frame header
// read on one State agrees with ffmpeg's trace, and every frame, shown from
// a slot or coded, has the stream's size.
TEST(Av1ObuTest, FrameHeadersOfWholeStreamMatchTrace) {
  REQUIRE_MEDIA();
  const auto units = SplitTemporalUnits(ReadFile(TestMediaDir() + "/av1_gop.obu"));
  std::vector<std::pair<std::string, int64_t>> expected;
  for (const auto& [name, value] : ReadTraceSequence(TestMediaDir() + "/av1_gop.trace")) {
    if (name == "show_existing_frame" || name == "frame_type" || name == "frame_to_show_map_idx") {
      expected.emplace_back(name, value);
    }
  }
  std::vector<std::pair<std::string, int64_t>> seen;
  int showExisting = 0;
  State state;
  for (const auto& tu : units) {
    std::vector<ParsedObu> obus;
    ASSERT_TRUE(ParseObus(tu.data(), tu.size(), obus));
    for (const auto& obu : obus) {
      // Parsing one OBU per call on a cleared header ties each result to its OBU. The sequence
      // header and the slots are kept elsewhere in the State and carry over.
      state.frameHeader = {};
      state.frameHeaderSeen = 0;
      ASSERT_TRUE(state.Parse(obu.start, obu.headerSize + obu.payloadSize)) << state.errorText;
      if (obu.type != OBU_FRAME && obu.type != OBU_FRAME_HEADER) {
        continue;
      }
      const FrameHeader& fh = state.frameHeader;
      seen.emplace_back("show_existing_frame", fh.show_existing_frame);
      if (fh.show_existing_frame) {
        seen.emplace_back("frame_to_show_map_idx", fh.frame_to_show_map_idx);
        ++showExisting;
      } else {
        // A show-existing header codes no frame type. The State fills it in from the slot, so
        // adding it there would not match the trace.
        seen.emplace_back("frame_type", fh.frame_type);
      }
      EXPECT_EQ(fh.FrameWidth, 320u);
      EXPECT_EQ(fh.FrameHeight, 240u);
    }
  }
  // Guards against a sample without such frames, for which the branch above would go untested.
  EXPECT_GT(showExisting, 0);
  EXPECT_EQ(seen, expected);
}

}  // namespace
}  // namespace qv::media::av1
