/*
 * Checks the JPEG helpers on small hand-built byte streams and on one encoded still: reading frame
 * sizes, scaling boxes, writing detections as JSON, packing text into an Exif segment and
 * inserting that segment. Marker segments are shared constants that Join puts together, so a table
 * case reads as a list of segments. Both size readers have one signature and run through
 * ExpectSize. The last test follows the whole path from detections to a tagged file, then reads it
 * back with ffprobe and ffmpeg. Tests on the still need KWEL_MEDIA_TESTDATA to name its folder.
 */
#include "kwel_media/jpegutils.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace kwel::media;

struct JpegCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique there and made of letters and digits.
  const char* name;
  Bytes bytes;
  bool ok;
  uint32_t width;
  uint32_t height;
};

// SOI, then the segments named in each case; a start-of-frame body is
// precision 8, height, width (big-endian), components.
const Bytes kSoi = {0xFF, 0xD8};
// A segment's length counts its own two bytes but not the marker: here 4 is two length bytes plus
// two of payload. The reader steps over a segment by this number, so a changed payload needs a
// changed length.
const Bytes kApp0 = {0xFF, 0xE0, 0x00, 0x04, 0x4A, 0x46};
const Bytes kApp1 = {0xFF, 0xE1, 0x00, 0x05, 0x45, 0x78, 0x69};
const Bytes kDqt = {0xFF, 0xDB, 0x00, 0x03, 0x00};
const Bytes kDht = {0xFF, 0xC4, 0x00, 0x03, 0x00};
// Height 0x01E0 = 480 comes before width 0x0280 = 640, the reverse of the order in which the cases
// list them.
const Bytes kSof0 = {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x01, 0xE0, 0x02, 0x80, 0x01, 0x01, 0x11, 0x00};
// The progressive counterpart, 0x0142 = 322 wide and 0x00B2 = 178 high. The two sizes differ in
// both directions, so a result shows which header was read.
const Bytes kSof2 = {0xFF, 0xC2, 0x00, 0x0B, 0x08, 0x00, 0xB2, 0x01, 0x42, 0x01, 0x01, 0x11, 0x00};
const Bytes kSos = {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};

// Concatenates without checking anything, which lets a case build a broken stream as easily as a
// valid one.
Bytes Join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

using SizeReader = bool (*)(const uint8_t*, size_t, uint32_t&, uint32_t&);

void ExpectSize(SizeReader read, const JpegCase& c) {
  // Starting at 7, a value no case expects, shows that the reader writes both outputs even when it
  // refuses: the failing cases expect 0 and 0, not the old values.
  uint32_t width = 7, height = 7;
  EXPECT_EQ(read(c.bytes.data(), c.bytes.size(), width, height), c.ok);
  EXPECT_EQ(width, c.width);
  EXPECT_EQ(height, c.height);
}

class JpegDimensionsTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegDimensionsTest, ReadsTheFirstFrameHeader) { ExpectSize(GetJpegDimensions, GetParam()); }

// The reader stops at the first scan or end-of-image, so a frame header behind either one is not
// found. SegmentRunsPastTheEnd claims 256 bytes and has two of payload; ShortFrameHeader has
// length 6 and ends before the width. Both are refused with a zero size. FillBytesBeforeMarker
// puts two extra 0xFF bytes ahead of a marker, which have to be skipped.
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
  // The length of 100 makes the null pointer the only ground for refusal; with 0 the size check
  // alone could pass this test.
  EXPECT_FALSE(GetJpegDimensions(nullptr, 100, width, height));
  EXPECT_EQ(width, 0u);
  EXPECT_EQ(height, 0u);
}

TEST(JpegDimensionsTest, EncodedStillGivesItsSize) {
  const char* dir = std::getenv("KWEL_MEDIA_TESTDATA");
  // An unset variable fails the test instead of skipping it, and the return taken by ASSERT_NE
  // keeps the null pointer out of the std::string below.
  ASSERT_NE(dir, nullptr);
  std::ifstream in(std::string(dir) + "/still_322x178.jpg", std::ios::binary);
  ASSERT_TRUE(in.good());
  // The extra parentheses around the first iterator are needed: without them the line declares a
  // function named jpeg.
  const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t width = 0, height = 0;
  ASSERT_TRUE(GetJpegDimensions(jpeg.data(), jpeg.size(), width, height));
  EXPECT_EQ(width, 322u);
  EXPECT_EQ(height, 178u);
}

// ---- GetJpegLargestFrame

// A frame header of one component: marker, then precision 8, height, width.
Bytes Frame(uint8_t marker, uint16_t width, uint16_t height) {
  // The length 0x000B = 11 covers two length bytes, precision, two each for height and width, the
  // component count and three bytes for one component. Sizes are split high byte first, so 16000
  // becomes 0x3E 0x80.
  return {0xFF, marker, 0x00, 0x0B, 0x08, static_cast<uint8_t>(height >> 8), static_cast<uint8_t>(height),
          static_cast<uint8_t>(width >> 8), static_cast<uint8_t>(width), 0x01, 0x01, 0x11, 0x00};
}

// Entropy-coded data with a stuffed 0xFF, a restart marker and fill: none of
// them ends the scan.
const Bytes kScanData = {0x12, 0xFF, 0x00, 0x34, 0xFF, 0xD3, 0x56, 0xFF, 0xFF, 0x00, 0x78};
const Bytes kEoi = {0xFF, 0xD9};

class JpegLargestFrameTest : public ::testing::TestWithParam<JpegCase> {};

TEST_P(JpegLargestFrameTest, ReadsEveryFrameHeaderADecoderMeets) { ExpectSize(GetJpegLargestFrame, GetParam()); }

// The APP1 of a camera with a thumbnail inside: its own start-of-image,
// frame header and end-of-image are the segment's bytes, not the stream's.
Bytes App1WithThumbnail(const Bytes& thumbnail) {
  // Two length bytes, six for "Exif" and its two zeros, then the thumbnail. A 17-byte thumbnail
  // gives 25. The field holds 16 bits, so the thumbnail may have at most 65527 bytes.
  const size_t length = 2 + 6 + thumbnail.size();
  Bytes out = {0xFF, 0xE1, static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length), 'E', 'x', 'i', 'f', 0, 0};
  out.insert(out.end(), thumbnail.begin(), thumbnail.end());
  return out;
}

// A header segment whose length runs over another one behind its own
// fields.
Bytes Hiding(Bytes header, const Bytes& hidden) {
  // The marker's two bytes are not counted. A 13-byte frame header hiding another gives 13 - 2 +
  // 13 = 24, so a parser that trusts the length steps over both. The header is taken by value,
  // which leaves shared constants such as kSos unchanged.
  const size_t length = header.size() - 2 + hidden.size();
  header[2] = static_cast<uint8_t>(length >> 8);
  header[3] = static_cast<uint8_t>(length);
  header.insert(header.end(), hidden.begin(), hidden.end());
  return header;
}

// Unlike GetJpegDimensions, this reader goes on after a scan. Width and height are maximised
// separately: 322x178 followed by 16000x100 gives 16000x178, a size neither frame has. An
// end-of-image stops the search only after the scan of a frame that counts as decoded; before
// that, or after a 0xCD frame's scan, reading continues through the junk. A following
// start-of-image also continues it, other trailing bytes do not. A frame height of 0 is filled in
// from the later 0xFFDC segment, 0x3E80 = 16000.
INSTANTIATE_TEST_SUITE_P(
    Cases, JpegLargestFrameTest,
    ::testing::Values(
        JpegCase{"OneFrame", Join({kSoi, kApp0, kDqt, kDht, kSof0, kSos, kScanData, kEoi}), true, 640, 480},
        JpegCase{"SkippedCodingBeforeTheDecodedOne", Join({kSoi, Frame(0xCD, 64, 64), Frame(0xC0, 16000, 16000), kSos}),
                 true, 16000, 16000},
        JpegCase{"FrameAfterAScan", Join({kSoi, kApp0, kSos, kScanData, kSof0}), true, 640, 480},
        JpegCase{"SecondImageAfterTheFirst",
                 Join({kSoi, kSof2, kSos, kScanData, kEoi, kSoi, Frame(0xC0, 16000, 100), kSos, kScanData, kEoi}),
                 true, 16000, 178},
        JpegCase{"TrailerAfterTheImageIsNotRead",
                 Join({kSoi, kSof0, kSos, kScanData, kEoi, {'t', 'r'}, Frame(0xC0, 16000, 16000)}), true, 640, 480},
        JpegCase{"EndBeforeAnyScanIsPassed",
                 Join({kSoi, Frame(0xCD, 64, 64), kEoi, {'j', 'u', 'n', 'k'}, Frame(0xC0, 16000, 16000), kSos}), true,
                 16000, 16000},
        JpegCase{"EndAfterASkippedCodingsScanIsPassed",
                 Join({kSoi, Frame(0xCD, 64, 64), kSos, kScanData, kEoi, {'j'}, Frame(0xC0, 16000, 16000), kSos}),
                 true, 16000, 16000},
        JpegCase{"SegmentRunningPastTheEndIsSearched",
                 Join({kSoi, kSof0, {0xFF, 0xE0, 0x10, 0x00, 'J', 'F'}, Frame(0xC0, 16000, 16000)}), true, 16000,
                 16000},
        JpegCase{"ExifThumbnailIsNotTheStreams",
                 Join({kSoi, App1WithThumbnail(Join({kSoi, Frame(0xC0, 9000, 9000), kEoi})), kSof0, kSos}), true, 640,
                 480},
        JpegCase{"FrameHiddenInAFrameHeadersTail", Join({kSoi, Hiding(Frame(0xCD, 64, 64), Frame(0xC0, 16000, 16000)), kSos}),
                 true, 16000, 16000},
        JpegCase{"FrameHiddenInAScanHeadersTail", Join({kSoi, kSof0, Hiding(kSos, Frame(0xC0, 16000, 16000)), kScanData}),
                 true, 16000, 16000},
        JpegCase{"HeightFromNumberOfLines",
                 Join({kSoi, Frame(0xC0, 640, 0), kSos, kScanData, {0xFF, 0xDC, 0x00, 0x04, 0x3E, 0x80}}), true, 640,
                 16000},
        JpegCase{"JpegLs", Join({kSoi, Frame(0xF7, 64, 48), kSos}), true, 64, 48},
        JpegCase{"NoFrameHeader", Join({kSoi, kApp0, kSos, kScanData, kEoi}), false, 0, 0},
        JpegCase{"NoStartOfImage", Join({{0x89, 0x50, 0x4E, 0x47}, kSof0}), false, 0, 0}),
    [](const ::testing::TestParamInfo<JpegCase>& info) { return std::string(info.param.name); });

TEST(JpegLargestFrameTest, EncodedStillGivesItsSize) {
  const char* dir = std::getenv("KWEL_MEDIA_TESTDATA");
  ASSERT_NE(dir, nullptr);
  std::ifstream in(std::string(dir) + "/still_322x178.jpg", std::ios::binary);
  const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  uint32_t width = 0, height = 0;
  // A still that cannot be opened leaves jpeg empty, and the test then fails here.
  ASSERT_TRUE(GetJpegLargestFrame(jpeg.data(), jpeg.size(), width, height));
  EXPECT_EQ(width, 322u);
  EXPECT_EQ(height, 178u);
  EXPECT_FALSE(GetJpegLargestFrame(nullptr, 100, width, height));
}

// ---- ScaleBoundingBox

struct ScaleCase {
  const char* name;
  bounding_box_t box;
  // Origin and size of the area the box was measured in. The origin is subtracted before scaling:
  // x 110 in an area starting at 100 and 100 wide, mapped to a width of 200, gives (110 - 100) x 2
  // = 20.
  reference_frame_t frame;
  int32_t targetWidth;
  int32_t targetHeight;
  // Written as {} where nothing of the box is left or an input size is not positive.
  bounding_box_t expected;
};

class ScaleBoundingBoxTest : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(ScaleBoundingBoxTest, MapsOntoTarget) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(ScaleBoundingBox(c.box, c.frame, c.targetWidth, c.targetHeight), c.expected);
}

// Boxes are clipped to the target: 150 doubled is 300 and the width 100 becomes 200, but the image
// ends at 400, so 100 remains. A box from -50 with width 40 ends at -20 after doubling and
// vanishes. NoExtremeOverflow needs arithmetic wider than 32 bits, since 2147483000 + 2147483000 =
// 4294966000 is the distance from the origin alone.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleBoundingBoxTest,
    ::testing::Values(
        ScaleCase{"DoubledOntoTarget", {0, 0, 100, 100}, {0, 0, 200, 200}, 400, 400, {0, 0, 200, 200}},
        ScaleCase{"LeftOfTheOriginIsEmpty", {-50, 10, 40, 40}, {0, 0, 200, 200}, 400, 400, {}},
        ScaleCase{"CutAtTheImageBorder", {150, 150, 100, 100}, {0, 0, 200, 200}, 400, 400, {300, 300, 100, 100}},
        ScaleCase{"ShiftedReferenceOrigin", {110, 60, 20, 10}, {100, 50, 100, 100}, 200, 100, {20, 10, 40, 10}},
        // 1 x 1.5 = 1.5 rounds away from zero to 2; the width 3 x 1.5 = 4.5 to 5.
        ScaleCase{"HalvesAwayFromZero", {1, 1, 3, 3}, {0, 0, 200, 200}, 300, 300, {2, 2, 5, 5}},
        ScaleCase{"ShrunkBelowHalfAPixelIsEmpty", {0, 0, 1, 1}, {0, 0, 1000, 1000}, 100, 100, {}},
        ScaleCase{"NoExtremeOverflow", {2147483000, 0, 2147483000, 10}, {-2147483000, 0, 100, 100}, 100, 100, {}},
        ScaleCase{"ZeroBoxWidth", {0, 0, 0, 10}, {0, 0, 10, 10}, 10, 10, {}},
        ScaleCase{"NegativeReferenceHeight", {0, 0, 5, 5}, {0, 0, 10, -10}, 10, 10, {}},
        ScaleCase{"ZeroTargetWidth", {0, 0, 5, 5}, {0, 0, 10, 10}, 0, 10, {}}),
    [](const ::testing::TestParamInfo<ScaleCase>& info) { return std::string(info.param.name); });

// ---- DetectionsToJson

TEST(DetectionsToJsonTest, OneDetectionCharacterForCharacter) {
  const std::vector<detection_t> one = {{"person", 0.87f, 10, 20, 30, 40}};
  // The whole text is compared, so key order matters: keys come out alphabetically, height before
  // width and x, although the struct lists x, y, width, height.
  EXPECT_EQ(DetectionsToJson(one),
            R"({"objects":[{"bbox":{"height":40,"width":30,"x":10,"y":20},"class":"person","confidence":0.87}],)"
            R"("version":1})");
  // An empty list gives an empty string, not an object with an empty array.
  EXPECT_EQ(DetectionsToJson({}), "");
}

TEST(DetectionsToJsonTest, ListOrderAndNegativeCoordinates) {
  const std::vector<detection_t> two = {{"car", 1.0f, -1, 0, 5, 6}, {"dog", 0.5f, 1, 2, 3, 4}};
  EXPECT_EQ(DetectionsToJson(two),
            R"({"objects":[{"bbox":{"height":6,"width":5,"x":-1,"y":0},"class":"car","confidence":1.0},)"
            R"({"bbox":{"height":4,"width":3,"x":1,"y":2},"class":"dog","confidence":0.5}],"version":1})");
}

std::string ConfidenceText(float confidence) {
  const std::string json = DetectionsToJson({{"a", confidence, 0, 0, 1, 1}});
  // 13 is the length of "confidence": with its quotes and colon. The number runs to the next
  // closing brace because confidence is the last key of its object.
  const auto start = json.find("\"confidence\":") + 13;
  return json.substr(start, json.find('}', start) - start);
}

TEST(DetectionsToJsonTest, ConfidenceClampedAndRounded) {
  // NaN and negative values become 0.0, values above 1 become 1.0, and a whole number keeps one
  // decimal. The float nearest to 0.145 is about 0.144999996: its exact hundredfold would round to
  // 14, while a float product comes to 14.5 and gives the expected 0.15. A change of precision in
  // the rounding therefore shows up here.
  const std::vector<std::pair<float, std::string>> cases = {
      {1.0f, "1.0"},   {0.5f, "0.5"}, {0.05f, "0.05"},
      {0.125f, "0.13"},  // halves away from zero
      {0.999f, "1.0"}, {std::numeric_limits<float>::quiet_NaN(), "0.0"},
      {-1.0f, "0.0"},  {2.0f, "1.0"}, {std::numeric_limits<float>::infinity(), "1.0"},
      {-std::numeric_limits<float>::infinity(), "0.0"}, {0.0f, "0.0"}, {0.1f, "0.1"}, {0.01f, "0.01"},
      {0.145f, "0.15"}, {0.285f, "0.29"}, {0.994f, "0.99"}, {0.995f, "1.0"}};
  for (const auto& [confidence, text] : cases) {
    EXPECT_EQ(ConfidenceText(confidence), text) << confidence;
  }
}

std::string ClassText(const std::string& name) {
  const std::string json = DetectionsToJson({{name, 1.0f, 0, 0, 1, 1}});
  const auto start = json.find("\"class\":") + 8;
  // The end is found by the next key rather than by a closing quote, since the class name may
  // contain quotes itself. The surrounding quotes stay in the result.
  return json.substr(start, json.find(",\"confidence\"") - start);
}

TEST(DetectionsToJsonTest, ClassNameEscapedBytewise) {
  // Control bytes below 0x20 take the four-digit form with lowercase hex, even a tab, while 0x7F
  // is copied. The explicit length on "nul\0x" keeps the zero byte, where the plain constructor
  // would stop at it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a\tb", "\"a\\u0009b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {std::string("\x7f\x1f\x01", 3), "\"\x7f\\u001f\\u0001\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},  // UTF-8 bytes copied
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"", "\"\""}};
  for (const auto& [name, text] : cases) {
    EXPECT_EQ(ClassText(name), text);
  }
}

// ---- BuildExifUserComment

Bytes FromHex(const std::string& hex) {
  Bytes out;
  std::istringstream in(hex);
  std::string byte;
  // Tokens are split at whitespace, which is why each continued literal below begins with a space.
  // Without it "3C" and "45" would merge into one token and a byte would be lost.
  while (in >> byte) {
    out.push_back(static_cast<uint8_t>(std::stoul(byte, nullptr, 16)));
  }
  return out;
}

TEST(BuildExifUserCommentTest, EmptyTextGivesTheBareSegment) {
  // Offsets inside the segment count from "II", which is byte 10. IFD0 at 8 takes 2 + 12 + 4 = 18
  // bytes, so the next directory starts at 26 and its value at 26 + 18 = 44. Eight bytes of
  // character code end at 52, making 62 bytes in all, or 60 without the marker.
  const Bytes expected = FromHex(
      "FF E1 00 3C"                          // APP1, length 60
      " 45 78 69 66 00 00"                   // "Exif" 00 00
      " 49 49 2A 00 08 00 00 00"             // "II", 42, IFD0 at 8
      " 01 00 69 87 04 00 01 00 00 00 1A 00 00 00 00 00 00 00"  // ExifIFDPointer -> 26
      " 01 00 86 92 07 00 08 00 00 00 2C 00 00 00 00 00 00 00"  // UserComment, 8 bytes at 44
      " 41 53 43 49 49 00 00 00");           // "ASCII" 00 00 00
  EXPECT_EQ(BuildExifUserComment(0, nullptr), expected);
  const uint8_t empty[1] = {0};
  EXPECT_EQ(BuildExifUserComment(0, empty), expected);
}

TEST(BuildExifUserCommentTest, TextAppendedAndCountsFollowIt) {
  const std::string text = "{\"a\":1}";
  const Bytes seg = BuildExifUserComment(text.size(), reinterpret_cast<const uint8_t*>(text.data()));
  ASSERT_EQ(seg.size(), 62 + text.size());
  EXPECT_EQ(seg[2] * 256 + seg[3], 60 + static_cast<int>(text.size()));
  // Byte 42 is the comment's count field: 10 to reach "II", 26 to the directory, 2 for its entry
  // count, 4 for tag and type. It is little-endian, unlike the segment length above. For this
  // 7-byte text the count is 15 and the length 67.
  EXPECT_EQ(seg[42] | (seg[43] << 8), 8 + static_cast<int>(text.size()));
  EXPECT_EQ(std::string(seg.begin() + 62, seg.end()), text);
}

TEST(BuildExifUserCommentTest, LongestTextFitsOneSegment) {
  // The length field ends at 65535 and 60 of that is fixed, which leaves 65475 for text. One byte
  // more gives an empty result instead of a truncated comment.
  const Bytes text(65476, 'x');
  const Bytes longest = BuildExifUserComment(65475, text.data());
  ASSERT_EQ(longest.size(), 65475u + 62u);
  EXPECT_EQ(longest[2], 0xFF);
  EXPECT_EQ(longest[3], 0xFF);
  EXPECT_TRUE(BuildExifUserComment(65476, text.data()).empty());
}

// ---- InsertJpegSegment

TEST(InsertJpegSegmentTest, RefusesWhatIsNoJpeg) {
  const Bytes png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
  const Bytes segment = {0xFF, 0xFE, 0x00, 0x03, 'x'};
  // Every refusal must leave the output alone, so it starts with a text that is checked after all
  // four calls.
  std::string out = "untouched";
  EXPECT_FALSE(InsertJpegSegment(png.data(), png.size(), segment, out));
  EXPECT_FALSE(InsertJpegSegment(nullptr, 10, segment, out));
  EXPECT_FALSE(InsertJpegSegment(kSoi.data(), 1, segment, out));
  EXPECT_FALSE(InsertJpegSegment(kSoi.data(), kSoi.size(), {}, out));
  EXPECT_EQ(out, "untouched");
}

TEST(InsertJpegSegmentTest, SegmentGoesRightAfterStartOfImage) {
  const Bytes segment = {0xFF, 0xFE, 0x00, 0x03, 'x'};
  std::string out;
  ASSERT_TRUE(InsertJpegSegment(kSoi.data(), kSoi.size(), segment, out));
  // The length 7 is given because the segment contains a zero byte, at which a plain C string
  // would end.
  EXPECT_EQ(out, std::string("\xFF\xD8\xFF\xFE\x00\x03x", 7));
  const Bytes jpeg = Join({kSoi, kApp0, kSof0});
  // The output still holds the first result, so this call also shows that it is replaced and not
  // appended to.
  ASSERT_TRUE(InsertJpegSegment(jpeg.data(), jpeg.size(), segment, out));
  EXPECT_EQ(Bytes(out.begin(), out.end()), Join({kSoi, segment, kApp0, kSof0}));
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is dropped, so callers have to judge the text itself.
std::string RunCommand(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return output;
  }
  char buffer[4096];
  size_t n = 0;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
    output.append(buffer, n);
  }
  pclose(pipe);
  return output;
}

// The decimal byte list ffprobe prints for an UNDEFINED tag.
Bytes ParseByteList(const std::string& text) {
  Bytes out;
  std::string number;
  // The added comma ends the last number, which would otherwise never be stored. Every non-digit
  // separates, so spaces and line breaks need no handling: "65, 83" gives the bytes 65 and 83.
  for (const char ch : text + ",") {
    if (ch >= '0' && ch <= '9') {
      number += ch;
    } else if (!number.empty()) {
      out.push_back(static_cast<uint8_t>(std::stoi(number)));
      number.clear();
    }
  }
  return out;
}

TEST(InsertJpegSegmentTest, EncodedStillCarriesTheCommentAndTheSamePicture) {
  const char* dir = std::getenv("KWEL_MEDIA_TESTDATA");
  ASSERT_NE(dir, nullptr);
  const std::string stillPath = std::string(dir) + "/still_322x178.jpg";
  std::ifstream in(stillPath, std::ios::binary);
  const Bytes jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(jpeg.empty());

  const std::string json = DetectionsToJson({{"person", 0.87f, 10, 20, 30, 40}, {"car", 0.5f, 1, 2, 3, 4}});
  const Bytes segment = BuildExifUserComment(json.size(), reinterpret_cast<const uint8_t*>(json.data()));
  std::string tagged;
  ASSERT_TRUE(InsertJpegSegment(jpeg.data(), jpeg.size(), segment, tagged));
  // Named per process: several test runs may share the temporary directory.
  const std::string taggedPath =
      ::testing::TempDir() + "/kwel_media_exif_still_" + std::to_string(::getpid()) + ".jpg";
  // The stream is a temporary, destroyed at the end of this statement. That flushes and closes the
  // file before ffprobe opens it.
  std::ofstream(taggedPath, std::ios::binary).write(tagged.data(), static_cast<std::streamsize>(tagged.size()));

  const std::string probe = RunCommand("ffprobe -v error -show_frames -of json '" + taggedPath + "'");
  const auto key = probe.find("\"UserComment\": \"");
  ASSERT_NE(key, std::string::npos) << probe;
  // 16 is the length of the search text, up to and including the quote that opens the value.
  const auto start = key + 16;
  const Bytes comment = ParseByteList(probe.substr(start, probe.find('"', start) - start));
  // The tag's value includes the eight-byte character code ahead of the text, so the comparison
  // needs it too.
  Bytes expected = {'A', 'S', 'C', 'I', 'I', 0, 0, 0};
  expected.insert(expected.end(), json.begin(), json.end());
  EXPECT_EQ(comment, expected);

  const auto frameMd5 = [](const std::string& path) {
    const std::string out = RunCommand("ffmpeg -nostdin -v error -i '" + path + "' -f framemd5 -");
    // Each output line ends in a comma, a space and the frame's hash. The last comma therefore
    // leads to the last frame's 32 hex digits, two characters further on.
    const auto comma = out.rfind(',');
    return comma == std::string::npos ? std::string() : out.substr(comma + 2, 32);
  };
  const std::string original = frameMd5(stillPath);
  // Without this check, two failed ffmpeg runs would give two empty strings and the comparison
  // below would pass.
  EXPECT_EQ(original.size(), 32u) << original;
  EXPECT_EQ(frameMd5(taggedPath), original);
  std::remove(taggedPath.c_str());
}

}  // namespace
