#include "kwel_media/jpegutils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using kwel::media::GetJpegDimensions;

struct JpegCase {
  const char* name;
  Bytes bytes;
  bool ok;
  uint32_t width;
  uint32_t height;
};

// SOI, then the segments named in each case; a start-of-frame body is
// precision 8, height, width (big-endian), components.
const Bytes kSoi = {0xFF, 0xD8};
const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
const Bytes kApp1 = {0xFF, 0xE1, 0x00, 0x05, 0x45, 0x78, 0x69};
const Bytes kDqt = {0xFF, 0xDB, 0x00, 0x03, 0x00};
const Bytes kDht = {0xFF, 0xC4, 0x00, 0x03, 0x00};
const Bytes kSof0 = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x01, 0x01, 0x11, 0x00};
const Bytes kSof2 = {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0xB2, 0x01, 0x42, 0x01, 0x01, 0x11, 0x00};
const Bytes kSos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};

Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class JpegDimensionsTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegDimensionsTest, ReadsTheFirstFrameHeader) {
  const JpegCase& c = GetParam();
  uint32_t width = 7, height = 7;
  EXPECT_EQ(GetJpegDimensions(c.bytes.data(), c.bytes.size(), width, height), c.ok);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JpegDimensionsTest,
    ::testing::Values(
        JpegCase{"BaselineAfterAppAndTables", Join({kSoi, kApp0, kApp1, kDqt, kDht, kSof0, kSos}), true, 640, 480},
        JpegCase{"Progressive", Join({kSoi, kApp0, kSof2, kSos}), true, 322, 178},
        JpegCase{"FillBytesBeforeMarker", Join({kSoi, {0xFF, 0xFF}, kSof0}), true, 640, 480},
        JpegCase{"FrameHeaderAfterScan", Join({kSoi, kApp0, kSos, kSof0}), false, 0, 0},
        JpegCase{"EndOfImageFirst", Join({kSoi, {0xFF, 0xD9, 0x00, 0x00}, kSof0}), false, 0, 0},
        JpegCase{"SegmentRunsPastTheEnd", Join({kSoi, {0xFF, 0xE0, 0x01, 0x00, 0x00, 0x00}}), false, 0, 0},
        JpegCase{"ShortFrameHeader", Join({kSoi, {0xFF, 0xC0, 0x00, 0x06, 0x08, 0x00, 0x10, 0x00}}), false, 0, 0},
        JpegCase{"NoStartOfImage", Join({{0x89, 0x50, 0x4E, 0x47}, kSof0}), false, 0, 0},
        JpegCase{"TooShort", Bytes{0xFF, 0xD8, 0xFF}, false, 0, 0}),
    [](const ::testing::TestParamInfo<JpegCase>& info) { return std::string(info.param.name); });

TEST(JpegDimensionsTest, NullDataIsRefused) {
  uint32_t width = 1, height = 1;
  EXPECT_FALSE(GetJpegDimensions(nullptr, 100, width, height));
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(height, 0u);
}

TEST(JpegDimensionsTest, EncodedStillGivesItsSize) {
  const char* dir = std::getenv("KWEL_MEDIA_TESTDATA");
  ASSERT_NE(dir, nullptr);
  std::ifstream in(std::string(dir) + "/still_322x178.jpg", std::ios::binary);
  ASSERT_TRUE(in.good());
  const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(GetJpegDimensions(jpeg.data(), jpeg.size(), width, height));
  EXPECT_EQ(width, 322u);
  EXPECT_EQ(height, 178u);
}

}  // namespace
