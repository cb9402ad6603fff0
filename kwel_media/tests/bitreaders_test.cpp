// The two bit readers: BitsReaderState (H.264, AAC; RBSP input, result
// codes) and HEVC::BitstreamReader (NAL bytes with emulation prevention
// skipped on the fly, exceptions).
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "kwel_media/bitsreaderstate.h"
#include "kwel_media/hevcbitstreamreader.h"

namespace kwel::media {
namespace {

// 0 means success; these codes have the top bit set and are negative as int32_t.
constexpr int32_t kInvalidParameters = static_cast<int32_t>(0x80010002);
constexpr int32_t kRangeNotAvailable = static_cast<int32_t>(0x80010003);

TEST(BitsReaderStateTest, ReadsMsbFirstWithinTargetLimits) {
  const uint8_t data[] = {0xA5, 0x0F, 0xFF, 0x00, 0x12};
  BitsReaderState r(data, sizeof(data) * 8);
  uint8_t flag = 0, u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  EXPECT_EQ(r.ReadFlag(3, flag), 0);  // 101
  EXPECT_EQ(flag, 1);
  EXPECT_EQ(r.ReadU8(5, u8), 0);  // 00101
  EXPECT_EQ(u8, 5);
  EXPECT_EQ(r.ReadU16(12, u16), 0);
  EXPECT_EQ(u16, 0x0FF);
  // Nine bits do not fit a uint8_t, nor 33 a uint32_t. Both refusals leave the position alone, so
  // the next read still gets the 20 bits F 00 12.
  EXPECT_EQ(r.ReadU8(9, u8), kInvalidParameters);
  EXPECT_EQ(r.ReadU32(33, u32), kInvalidParameters);
  EXPECT_EQ(r.ReadU32(20, u32), 0);
  EXPECT_EQ(u32, 0xF0012u);
  EXPECT_EQ(r.ReadFlag(1, flag), kRangeNotAvailable);
  // The failed read at the end does not move the position past 5 * 8 bits.
  EXPECT_EQ(r.position, 40u);
}

TEST(BitsReaderStateTest, ExpGolombCodes) {
  struct ue_case_t {
    std::vector<uint8_t> bytes;
    uint64_t bits;
    int32_t code;
    uint64_t value;
  };
  // 010 is one zero, the marker and suffix 0: 2^1 - 1 + 0 = 1. A run of 63 zeros is still a valid
  // length and fails for want of data, while 64 zeros are refused as a code.
  const ue_case_t cases[] = {
      {{0x80}, 8, 0, 0},
      {{0x40}, 8, 0, 1},              // 010
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80}, 72, kInvalidParameters, 0},  // 64 zeros
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}, 72, kRangeNotAvailable, 0},  // suffix cut off
      {{0x02}, 8, kRangeNotAvailable, 0},  // 6 zeros, 1, then only one bit of 6
  };
  for (const auto& c : cases) {
    BitsReaderState r(c.bytes.data(), c.bits);
    uint64_t v = 99;
    EXPECT_EQ(r.ReadUE(v), c.code);
    if (c.code == 0) {
      EXPECT_EQ(v, c.value);
    }
  }
  // se(v) of codes 1, 2, 3, 4: 010 011 00100 00101
  const uint8_t se[] = {0x4C, 0x85, 0x00};
  BitsReaderState r(se, 24);
  int64_t s = 0;
  // Odd codes k give (k + 1) / 2, even ones -k / 2.
  for (int64_t expected : {1, -1, 2, -2}) {
    ASSERT_EQ(r.ReadSE(s), 0);
    EXPECT_EQ(s, expected);
  }
}

TEST(HevcBitstreamReaderTest, SkipsEmulationPreventionBytes) {
  const uint8_t data[] = {0x00, 0x00, 0x03, 0x01};
  HEVC::BitstreamReader br(data, sizeof(data));
  EXPECT_EQ(br.readBits(16), 0u);
  EXPECT_EQ(br.readBits(8), 0x01u);
  // The three remaining bytes hold 24 bits, all read; the skipped one is not counted as left.
  EXPECT_EQ(br.bitsLeft(), 0u);

  // A skipped 03 does not count as a zero for the next test.
  const uint8_t twice[] = {0x00, 0x00, 0x03, 0x00, 0x03};
  HEVC::BitstreamReader b2(twice, sizeof(twice));
  EXPECT_EQ(b2.readBits(24), 0u);
  EXPECT_EQ(b2.readBits(8), 0x03u);
}

TEST(HevcBitstreamReaderTest, ExpGolombAndErrors) {
  const uint8_t one[] = {0x80};
  HEVC::BitstreamReader br(one, 1);
  EXPECT_EQ(br.readUE(), 0u);
  try {
    // The seven zero bits left end before any marker.
    br.readUE();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "BitstreamReader: not enough data");
  }

  // std::range_error is a std::runtime_error too, so catching the derived type tells this case
  // from the lack of data above.
  const uint8_t zeros32[] = {0, 0, 0, 0, 0x80};
  HEVC::BitstreamReader b2(zeros32, sizeof(zeros32));
  try {
    b2.readUE();
    FAIL() << "no exception";
  } catch (const std::range_error& e) {
    EXPECT_STREQ(e.what(), "Golomb: size of value more then 32 bits");
  }

  // 31 zeros, 1, 31 ones: the largest value.
  const uint8_t largest[] = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
  HEVC::BitstreamReader b3(largest, sizeof(largest));
  // 2^31 - 1 from the prefix plus 2^31 - 1 from the suffix is 2^32 - 2.
  EXPECT_EQ(b3.readUE(), 4294967294u);

  const uint8_t se[] = {0x4C, 0x85, 0x00};
  HEVC::BitstreamReader b4(se, sizeof(se));
  for (int32_t expected : {1, -1, 2, -2}) {
    EXPECT_EQ(b4.readSE(), expected);
  }
}

TEST(HevcBitstreamReaderTest, BitsLeftAndSkip) {
  const uint8_t data[] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  HEVC::BitstreamReader br(data, sizeof(data));
  EXPECT_EQ(br.bitsLeft(), 40u);
  // Takes nothing: after the single bit below, 39 of the 40 are left.
  EXPECT_EQ(br.readBits(0), 0u);
  br.readBit();
  EXPECT_EQ(br.bitsLeft(), 39u);
  br.skipBits(7);  // to the byte boundary
  br.skipBits(8);  // exactly one byte
  EXPECT_EQ(br.readBits(8), 0x56u);
  // Peeking does not advance, so the skip of 7 starts at the top bit of 0x78 and stops before its
  // lowest.
  EXPECT_EQ(br.peekBits(4), 0x7u);
  br.skipBits(7);  // from bitIndex 7: stays in the byte
  EXPECT_EQ(br.readBit(), 0u);  // 0x78 bit 0
  br.skipBits(8);
  EXPECT_EQ(br.bitsLeft(), 0u);
}

}  // namespace
}  // namespace kwel::media
