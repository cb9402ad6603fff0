#pragma once

// Client JPEGs for the tests of the size cap on images the recorder
// decodes: the variants real producers make (ffmpeg's encoders at each
// chroma subsampling and coding, libjpeg's jpegtran for progressive and
// one-component grey ones, an EXIF segment with a thumbnail as cameras
// write it), made at test time, and the image of a hostile client whose
// first frame header is not the frame a decoder makes.

#include <cstdint>
#include <string>
#include <vector>

namespace kwel::mediaformats::testing {

using Bytes = std::vector<uint8_t>;

struct jpeg_variant_t {
  std::string name;
  int width = 0;
  int height = 0;
  std::string pix_fmt;            // ffmpeg's pixel format for the encoder
  std::string encoder = "mjpeg";  // "mjpeg", "ljpeg" (lossless) or "jpegls"
  std::vector<std::string> recode;  // jpegtran's options, when it re-codes the image
  bool exif_thumbnail = false;    // an EXIF APP1 with a thumbnail right after SOI
};

// The variants every cap must take: odd sizes, 4:2:0, 4:2:2, 4:4:4,
// one-component grey, progressive, lossless, JPEG-LS, EXIF thumbnails, and
// strips of 8192 on one side. (8192 x 8192 costs the encoder half a gigabyte; a test that
// needs it adds it.)
std::vector<jpeg_variant_t> JpegVariants();
// The variant made into dir; throws when a program fails.
Bytes MakeJpegVariant(const std::string& dir, const jpeg_variant_t& variant);

// An EXIF APP1 segment as a camera writes it: TIFF header, IFD0 with the
// orientation, IFD1 naming the thumbnail that follows inside the segment.
Bytes ExifWithThumbnail(const Bytes& thumbnail);

// The hostile image: ffmpeg's side x 16 strip whose frame header claims
// side x side, with comment segments that make it as long as a decoder
// wants a frame that size to be, behind a 64 x 64 header of a hierarchical
// coding (SOF13) that decoders skip. With behind_early_end, the 64 x 64
// header also has a scan and an end-of-image, followed by bytes up to the
// real image, all of which decoders pass over to reach it.
Bytes DecoyFrameJpeg(const std::string& dir, int side, bool behind_early_end = false);

}  // namespace kwel::mediaformats::testing
