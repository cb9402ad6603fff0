/*
 * Checks that an image is made only from bytes that are present, with a width and height above
 * zero, that a JPEG's size comes from its frame header, and that the bytes are kept unchanged.
 * Print streams the shared pointer itself, not the image behind it, so a null pointer can be
 * printed too.
 */
#include "qvcommon/image.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

namespace qv {
namespace {

std::string Print(const std::shared_ptr<Image>& image) {
  std::ostringstream os;
  os << image;
  return os.str();
}

TEST(ImageTest, CreateRefusesEmptyDataOrZeroDimension) {
  EXPECT_EQ(CreateImage(std::string(), 640, 360), nullptr);
  EXPECT_EQ(CreateImage(std::string("x"), 0, 360), nullptr);
  EXPECT_EQ(CreateImage(std::string("x"), 640, 0), nullptr);
  EXPECT_EQ(CreateImage(nullptr, 5, 640, 360), nullptr);
  const char bytes[] = "abc";
  EXPECT_EQ(CreateImage(bytes, 0, 640, 360), nullptr);
  EXPECT_EQ(CreateImage(bytes, 3, 0, 360), nullptr);
}

TEST(ImageTest, FromJpegTakesTheFrameHeaderSize) {
  // SOI, APP0, SOF0 with height 0x00B2 (178) and width 0x0142 (322).
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x4A\x46"
                         "\xFF\xC0\x00\x0B\x08\x00\xB2\x01\x42\x01\x01\x11\x00", 21);
  // A copy is handed over so that jpeg stays intact for the comparison of the bytes below.
  auto image = CreateImageFromJpeg(std::string(jpeg));
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width, 322u);
  EXPECT_EQ(image->height, 178u);
  EXPECT_EQ(image->data, jpeg);
  EXPECT_EQ(CreateImageFromJpeg(std::string("\x89PNG\r\n\x1A\n", 8)), nullptr);
  EXPECT_EQ(CreateImageFromJpeg(std::string()), nullptr);
}

TEST(ImageTest, CreateTakesOverOrCopiesBytes) {
  std::string data(23817, '\xAB');
  // Taken before the move. At 23817 bytes the string lives on the heap, so an unchanged address
  // proves that the buffer itself changed hands.
  const char* buffer = data.data();
  auto taken = CreateImage(std::move(data), 640, 360);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->data.data(), buffer);  // moved, not copied
  EXPECT_EQ(Print(taken), "Image(640x360 size=23817)");

  const unsigned char raw[] = {0xFF, 0xD8, 0x00};
  auto copied = CreateImage(raw, sizeof(raw), 2, 1);
  ASSERT_TRUE(copied);
  EXPECT_EQ(copied->data, std::string("\xFF\xD8\x00", 3));
  EXPECT_EQ(Print(copied), "Image(2x1 size=3)");
}

TEST(ImageTest, PrintsNullPointer) {
  EXPECT_EQ(Print(nullptr), "Image(nullptr)");
}

}  // namespace
}  // namespace qv
