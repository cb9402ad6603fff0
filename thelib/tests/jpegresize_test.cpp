// JpegResize against JPEG files that the system's ffmpeg makes in the test,
// its output checked with ffmpeg's own decoder and bicubic scaler.
#include "thelib/ffmpeg/jpegresize.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kwel_media/jpegutils.h"
#include "support/jpegvariants.h"
#include "support/mediastreams.h"
#include "support/tempdir.h"

namespace {

using kwel::mediaformats::testing::Bytes;
using kwel::mediaformats::testing::DecodeRaw;
using kwel::mediaformats::testing::Psnr;
using kwel::mediaformats::testing::ReadFile;
using kwel::mediaformats::testing::RunProgram;
using kwel::mediaformats::testing::WriteFile;

// Writes the test picture into the test's directory and returns its bytes. The file name carries
// the size (src_1920x1080.jpg), and the scaling test opens the file again by that name. A failed
// run is reported with EXPECT, since ASSERT cannot be used in a function that returns a value.
Bytes MakeJpeg(const kwel::testsupport::TempDir& dir, int width, int height) {
  const std::string path = dir.File("src_" + std::to_string(width) + "x" + std::to_string(height) + ".jpg");
  const auto r = RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                             "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) + ":rate=1",
                             "-frames:v", "1", "-q:v", "2", path});
  EXPECT_EQ(r.status, 0) << r.err;
  return ReadFile(path);
}

// Matches text inside a single captured line of any level, so the opening info line can satisfy it
// as well as an error line.
bool Logged(const std::string& text) {
  for (const auto& line : kwel::testsupport::CapturedLog()) {
    if (line.text.find(text) != std::string::npos) return true;
  }
  return false;
}

// Counts only lines of level 1, so the info line that JpegResize logs at the start of each call
// does not disturb the count.
size_t ErrorLines() {
  size_t n = 0;
  for (const auto& line : kwel::testsupport::CapturedLog()) n += line.level == 1 ? 1 : 0;
  return n;
}

// GoogleTest builds a new fixture for each test, so each one gets its own directory.
class JpegResizeTest : public ::testing::Test {
 protected:
  void SetUp() override { kwel::testsupport::InstallLogCapture(); }
  kwel::testsupport::TempDir dir_;
};

TEST_F(JpegResizeTest, ScalesLikeFfmpegBicubic) {
  const Bytes source = MakeJpeg(dir_, 1920, 1080);
  std::string out;
  ASSERT_TRUE(ffmpeg::JpegResize(out, source.data(), static_cast<uint32_t>(source.size()), 320, 180, 10));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(out.data()), out.size(), w, h));
  EXPECT_EQ(w, 320u);
  EXPECT_EQ(h, 180u);
  // Pins the wording of the opening log line, including the source's byte count; changing that
  // line in JpegResize breaks this test.
  EXPECT_TRUE(Logged("#-> ffmpeg::JpegResize width=320 height=180 size=" + std::to_string(source.size()) +
                     " quality=10"));

  const std::string outPath = dir_.File("out.jpg");
  WriteFile(outPath, Bytes(out.begin(), out.end()));
  const Bytes ours = DecodeRaw(outPath, "");
  const Bytes reference = DecodeRaw(dir_.File("src_1920x1080.jpg"), "scale=320:180:flags=bicubic");
  // Raw 4:2:0 takes 3/2 bytes per pixel: 57600 for luma plus two chroma planes of 160 x 90, 86400
  // in all. Another chroma layout would fail here, before the pictures are compared.
  ASSERT_EQ(ours.size(), 320u * 180u * 3 / 2);
  // Our picture has been through a lossy encode at quantiser 10 and the reference has not, so they
  // are compared by similarity and not byte for byte.
  EXPECT_GE(Psnr(ours, reference), 30.0);
}

TEST_F(JpegResizeTest, QualityPicksQuantiserOrCompressionLevel) {
  const Bytes source = MakeJpeg(dir_, 640, 360);
  std::string fine, coarse, level32, level100;
  ASSERT_TRUE(ffmpeg::JpegResize(fine, source.data(), static_cast<uint32_t>(source.size()), 320, 180, 2));
  ASSERT_TRUE(ffmpeg::JpegResize(coarse, source.data(), static_cast<uint32_t>(source.size()), 320, 180, 31));
  ASSERT_TRUE(ffmpeg::JpegResize(level32, source.data(), static_cast<uint32_t>(source.size()), 320, 180, 32));
  ASSERT_TRUE(ffmpeg::JpegResize(level100, source.data(), static_cast<uint32_t>(source.size()), 320, 180, 100));
  // A finer quantiser keeps more detail, so more bytes.
  EXPECT_GT(fine.size(), coarse.size());
  // The compression levels are only required to yield a picture; no order between their sizes is
  // asserted.
  EXPECT_FALSE(level32.empty());
  EXPECT_FALSE(level100.empty());
}

// Every refusal leaves the output alone and logs exactly one line.
TEST_F(JpegResizeTest, RefusesBadArgumentsAndInput) {
  const Bytes source = MakeJpeg(dir_, 320, 240);
  // The same JPEG with a frame header that claims 9000 x 240.
  Bytes huge = source;
  // Finds the baseline frame header by its marker FF C0. After the marker come two length bytes,
  // one precision byte and two height bytes, so the width sits at i + 7 and i + 8: 9000 is stored
  // as 0x23, 0x28. The loop bound keeps both writes inside the buffer.
  for (size_t i = 0; i + 9 < huge.size(); ++i) {
    if (huge[i] == 0xFF && huge[i + 1] == 0xC0) {
      huge[i + 7] = 9000 >> 8;
      huge[i + 8] = 9000 & 0xFF;
      break;
    }
  }
  // Frames of 9000 x 9000 that the decoder makes behind a first frame
  // header of 64 x 64: one that stands in the headers, one that stands
  // after an end-of-image the decoder passes over.
  const Bytes decoy = kwel::mediaformats::testing::DecoyFrameJpeg(dir_.Path(), 9000);
  const Bytes hidden = kwel::mediaformats::testing::DecoyFrameJpeg(dir_.Path(), 9000, true);
  const Bytes notJpeg = {0x00, 0x00, 0x00, 0x01, 0x67, 0x42, 0x00, 0x1e, 0x95, 0xa8};
  struct refusal_t {
    const char* name;
    const Bytes* data;  // null: a null pointer
    uint32_t size;
    uint32_t width, height, quality;
    const char* text;
  };
  const auto n = [](const Bytes& b) { return static_cast<uint32_t>(b.size()); };
  // Each row breaks one thing and keeps the rest valid, so the expected message can come only from
  // the check meant. The null row passes size 10 for that reason. The truncated row hands over the
  // first 200 bytes of a good file. The last two rows expect just "Failed to", leaving open which
  // decoding step gives up.
  const std::vector<refusal_t> cases = {
      {"null data", nullptr, 10, 320, 180, 10, ": Null input data"},
      {"size 0", &source, 0, 320, 180, 10, ": Invalid input size"},
      {"width 0", &source, n(source), 0, 180, 10, ": Invalid dimensions"},
      {"height 0", &source, n(source), 320, 0, 10, ": Invalid dimensions"},
      {"width above 8192", &source, n(source), 8193, 180, 10, ": Invalid dimensions"},
      {"height above 8192", &source, n(source), 320, 8193, 10, ": Invalid dimensions"},
      {"quality 1", &source, n(source), 320, 180, 1, ": Invalid quality value"},
      {"quality 101", &source, n(source), 320, 180, 101, ": Invalid quality value"},
      {"source above 8192", &huge, n(huge), 320, 180, 10, ": Source image too large"},
      {"decoded frame above 8192", &decoy, n(decoy), 320, 180, 10, ": Source image too large"},
      {"decoded frame above 8192 after an early end", &hidden, n(hidden), 320, 180, 10,
       ": Source image too large"},
      {"not a JPEG", &notJpeg, n(notJpeg), 320, 180, 10, "ffmpeg::JpegResize: Failed to"},
      {"truncated JPEG", &source, 200, 320, 180, 10, "ffmpeg::JpegResize: Failed to"},
  };
  // The log is cleared for each row, otherwise the count of one error line would include earlier
  // rows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    kwel::testsupport::ClearCapturedLog();
    std::string out = "untouched";
    EXPECT_FALSE(ffmpeg::JpegResize(out, c.data ? c.data->data() : nullptr, c.size, c.width, c.height, c.quality));
    EXPECT_EQ(out, "untouched");
    // Texts that start with a colon are checked joined to the function name, which proves the two
    // stand in the same line. The other texts already contain the name, so for them the next check
    // does the work.
    EXPECT_TRUE(Logged(std::string("ffmpeg::JpegResize") + (c.text[0] == ':' ? c.text : "")));
    EXPECT_TRUE(Logged(c.text));
    EXPECT_EQ(ErrorLines(), 1u);
  }
}

// Every variant real producers make, up to 8192 x 8192, passes the caps:
// its largest frame header is its picture, and it is resized.
TEST_F(JpegResizeTest, EveryProducersVariantIsResized) {
  auto variants = kwel::mediaformats::testing::JpegVariants();
  // Copies the first variant and changes only name and size, adding a source at exactly the limit
  // on both sides. The cap refuses sides above 8192, so this one has to pass.
  auto square = variants.front();
  square.name = "baseline_8192_square";
  square.width = square.height = 8192;
  variants.push_back(square);
  for (const auto& variant : variants) {
    SCOPED_TRACE(variant.name);
    const Bytes jpeg = kwel::mediaformats::testing::MakeJpegVariant(dir_.Path(), variant);
    uint32_t w = 0, h = 0;
    // Confirms that the generated file really has the intended size; without this a wrongly made
    // variant could pass the resize unnoticed.
    ASSERT_TRUE(kwel::media::GetJpegLargestFrame(jpeg.data(), jpeg.size(), w, h));
    EXPECT_EQ(w, static_cast<uint32_t>(variant.width));
    EXPECT_EQ(h, static_cast<uint32_t>(variant.height));
    std::string out;
    ASSERT_TRUE(ffmpeg::JpegResize(out, jpeg.data(), static_cast<uint32_t>(jpeg.size()), 64, 48, 10));
    ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(out.data()), out.size(), w, h));
    EXPECT_EQ(w, 64u);
    EXPECT_EQ(h, 48u);
  }
}

// The accepted edge of the target range, next to the 8193 refused above. It also enlarges the
// width 128 times while cutting the height to a third, and uses 31, the last quality that means a
// fixed quantiser.
TEST_F(JpegResizeTest, TargetOf8192IsAccepted) {
  const Bytes source = MakeJpeg(dir_, 64, 48);
  std::string out;
  ASSERT_TRUE(ffmpeg::JpegResize(out, source.data(), static_cast<uint32_t>(source.size()), 8192, 16, 31));
  uint32_t w = 0, h = 0;
  ASSERT_TRUE(kwel::media::GetJpegDimensions(reinterpret_cast<const uint8_t*>(out.data()), out.size(), w, h));
  EXPECT_EQ(w, 8192u);
  EXPECT_EQ(h, 16u);
}

}  // namespace
