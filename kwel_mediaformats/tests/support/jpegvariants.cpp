/*
 * Makes test JPEGs by running ffmpeg on its test pattern, optionally re-coding the result with
 * jpegtran, and splicing marker segments in right after the start-of-image marker. The variant
 * table is only a description; the programs run when a variant is made. Lengths and sizes in JPEG
 * segments are big-endian while the TIFF data inside the EXIF segment is little-endian, so the
 * 16-bit helper takes the byte order. Intermediate files are left in the caller's directory.
 */
#include "jpegvariants.h"

#include <stdexcept>
#include <utility>

#include "mediastreams.h"

namespace kwel::mediaformats::testing {

namespace {

void Put16(Bytes& out, uint32_t v, bool big_endian) {
  if (big_endian) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
  } else {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
  }
}

void Put32(Bytes& out, uint32_t v) {  // little-endian, as the TIFF header says
  Put16(out, v & 0xFFFF, false);
  Put16(out, v >> 16, false);
}

// One IFD entry of a single SHORT or LONG value.
void PutEntry(Bytes& out, uint16_t tag, uint16_t type, uint32_t value) {
  Put16(out, tag, false);
  Put16(out, type, false);
  Put32(out, 1);
  // An entry is 12 bytes for either type: tag 2, type 2, count 4, value 4. Type 3 is a SHORT,
  // which fills the first two bytes of the value field and is padded to four; another type is
  // written as a LONG.
  if (type == 3) {
    Put16(out, value, false);
    Put16(out, 0, false);
  } else {
    Put32(out, value);
  }
}

// The image is taken from the output file, not from captured stdout, and only after the program
// has exited with 0.
Bytes Run(const std::vector<std::string>& argv, const std::string& output) {
  const run_result_t run = RunProgram(argv);
  if (run.status != 0) throw std::runtime_error(argv[0] + " failed: " + run.err);
  return ReadFile(output);
}

Bytes Ffmpeg(const std::string& path, int width, int height, const std::vector<std::string>& codec) {
  std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + std::to_string(width) + "x" + std::to_string(height) +
                                       ":rate=1",
                                   "-frames:v", "1"};
  // ffmpeg applies options to the next file named, so the codec options have to stand after the
  // input and before the output path.
  argv.insert(argv.end(), codec.begin(), codec.end());
  argv.insert(argv.end(), {"-f", "image2", path});
  return Run(argv, path);
}

// SOI, the segment, then the rest of the JPEG.
Bytes AfterStartOfImage(const Bytes& jpeg, const Bytes& segment) {
  // SOI is two bytes long. The segment has to bring its own marker and length.
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  out.insert(out.end(), segment.begin(), segment.end());
  out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
  return out;
}

}  // namespace

std::vector<jpeg_variant_t> JpegVariants() {
  const auto variant = [](std::string name, int width, int height, std::string pix_fmt,
                          std::string encoder = "mjpeg", std::vector<std::string> recode = {},
                          bool exif_thumbnail = false) {
    return jpeg_variant_t{std::move(name), width,  height, std::move(pix_fmt), std::move(encoder),
                          std::move(recode), exif_thumbnail};
  };
  const std::vector<std::string> progressive = {"-progressive"};
  // Rows name only what departs from a plain mjpeg encode. 322 x 178 is even but not a whole
  // number of the 16 x 16 units of 4:2:0 coding (322 = 20 * 16 + 2), so the last column and row of
  // units are partly filled.
  return {
      variant("baseline_420_odd", 322, 178, "yuvj420p"),
      variant("baseline_422", 640, 480, "yuvj422p"),
      variant("baseline_444", 98, 62, "yuvj444p"),
      variant("grey", 176, 144, "yuvj420p", "mjpeg", {"-grayscale"}),
      variant("baseline_exif", 1920, 1080, "yuvj420p", "mjpeg", {}, true),
      variant("progressive_420", 1280, 720, "yuvj420p", "mjpeg", progressive),
      variant("progressive_444_exif", 640, 360, "yuvj444p", "mjpeg", progressive, true),
      variant("progressive_grey", 320, 240, "yuvj422p", "mjpeg", {"-grayscale", "-progressive"}),
      variant("lossless_rgb", 64, 48, "bgr24", "ljpeg"),
      variant("lossless_420", 66, 50, "yuvj420p", "ljpeg"),
      variant("jpegls_rgb", 64, 48, "rgb24", "jpegls"),
      variant("strip_8192_wide", 8192, 16, "yuvj420p"),
      variant("strip_8192_high", 16, 8192, "yuvj422p"),
  };
}

Bytes MakeJpegVariant(const std::string& dir, const jpeg_variant_t& variant) {
  const std::string path = dir + "/" + variant.name + ".jpg";
  std::vector<std::string> codec = {"-c:v", variant.encoder, "-pix_fmt", variant.pix_fmt};
  // -q:v sets the quantiser of the lossy mjpeg encoder; ljpeg codes without loss.
  if (variant.encoder == "mjpeg") codec.insert(codec.end(), {"-q:v", "4"});
  Bytes jpeg = Ffmpeg(path, variant.width, variant.height, codec);
  if (!variant.recode.empty()) {
    const std::string recoded = dir + "/" + variant.name + "_recoded.jpg";
    std::vector<std::string> argv = {"/usr/bin/jpegtran", "-copy", "all"};
    argv.insert(argv.end(), variant.recode.begin(), variant.recode.end());
    argv.insert(argv.end(), {"-outfile", recoded, path});
    jpeg = Run(argv, recoded);
  }
  // The EXIF segment goes in after any re-coding, so jpegtran never sees or rewrites it.
  if (variant.exif_thumbnail) {
    const Bytes thumbnail = Ffmpeg(dir + "/" + variant.name + "_thumbnail.jpg", 160, 120,
                                   {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "8"});
    jpeg = AfterStartOfImage(jpeg, ExifWithThumbnail(thumbnail));
  }
  return jpeg;
}

Bytes ExifWithThumbnail(const Bytes& thumbnail) {
  // TIFF offsets count from the TIFF header, not from the start of the segment. IFD1 is at 26
  // (header 8, entry count 2, one entry 12, link 4) and the thumbnail at 26 + 42 = 68.
  constexpr uint32_t kIfd1 = 8 + 2 + 12 + 4;          // after IFD0's one entry
  constexpr uint32_t kThumbnail = kIfd1 + 2 + 36 + 4;  // after IFD1's three entries
  Bytes tiff = {'I', 'I', 42, 0};
  Put32(tiff, 8);
  Put16(tiff, 1, false);
  PutEntry(tiff, 0x0112, 3, 1);  // Orientation: top-left
  // The link after IFD0's entry leads readers to IFD1, which describes the thumbnail.
  Put32(tiff, kIfd1);
  Put16(tiff, 3, false);
  PutEntry(tiff, 0x0103, 3, 6);  // Compression: JPEG
  PutEntry(tiff, 0x0201, 4, kThumbnail);
  PutEntry(tiff, 0x0202, 4, static_cast<uint32_t>(thumbnail.size()));
  // A zero link ends the IFD chain. The buffer is now exactly 68 bytes long, which is kThumbnail;
  // adding an entry to either IFD means changing the constants too.
  Put32(tiff, 0);
  tiff.insert(tiff.end(), thumbnail.begin(), thumbnail.end());
  Bytes segment = {0xFF, 0xE1};
  // The length counts its own two bytes and the six of the signature but not the marker: a
  // 5000-byte thumbnail gives 2 + 6 + 5068 = 5076.
  Put16(segment, static_cast<uint32_t>(2 + 6 + tiff.size()), true);
  segment.insert(segment.end(), {'E', 'x', 'i', 'f', 0, 0});
  segment.insert(segment.end(), tiff.begin(), tiff.end());
  // Put16 keeps only the low 16 bits, so an oversized length would have been written wrapped. The
  // limit is 65535 plus the two marker bytes, which leaves room for a thumbnail of 65459 bytes.
  if (segment.size() > 0xFFFF + 2) throw std::runtime_error("thumbnail too large for one APP1 segment");
  return segment;
}

Bytes DecoyFrameJpeg(const std::string& dir, int side, bool behind_early_end) {
  Bytes strip = Ffmpeg(dir + "/decoy_strip_" + std::to_string(side) + ".jpg", side, 16,
                       {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "31"});
  // The strip's own frame header, found segment by segment, claims the
  // square.
  size_t i = 2;
  // Starts behind SOI and steps by the marker's two bytes plus the segment length, up to the
  // baseline frame header (0xC0). The i + 9 bound keeps the size fields inside the strip.
  while (i + 9 < strip.size() && strip[i] == 0xFF && strip[i + 1] != 0xC0) {
    i += 2 + ((static_cast<size_t>(strip[i + 2]) << 8) | strip[i + 3]);
  }
  if (i + 9 >= strip.size() || strip[i] != 0xFF) throw std::runtime_error("no baseline frame header in the strip");
  // The height follows marker, length and precision (2 + 2 + 1 bytes). The width already equals
  // `side`, so only the height is patched: 8192 becomes 0x20 0x00.
  strip[i + 5] = static_cast<uint8_t>(side >> 8);
  strip[i + 6] = static_cast<uint8_t>(side);

  // Decoders refuse a frame whose 8 x 8 blocks are more than four per byte
  // of the image; comments make up the length.
  const size_t blocks = static_cast<size_t>((side + 7) / 8) * static_cast<size_t>((side + 7) / 8);
  Bytes head = {0xFF, 0xCD, 0x00, 0x0B, 0x08, 0x00, 0x40, 0x00, 0x40, 0x01, 0x01, 0x11, 0x00};
  if (behind_early_end) {
    head.insert(head.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00, 0x12, 0x34, 0xFF, 0xD9});
    head.insert(head.end(), {'e', 'n', 'd', 's', ' ', 'h', 'e', 'r', 'e'});
  }
  // A comment segment carries at most 65533 bytes, since its length field of 65535 counts itself.
  // For side 8192 there are 1048576 blocks, so the target is 262144 + 65536 = 327680 and the loop
  // adds six segments.
  for (size_t padded = 0; padded < blocks / 4 + 65536; padded += 65533) {
    head.insert(head.end(), {0xFF, 0xFE, 0xFF, 0xFF});
    head.insert(head.end(), 65533, 0);
  }
  // `head` lands between SOI and the strip's own segments, so its 64 x 64 header is the first one
  // met.
  return AfterStartOfImage(strip, head);
}

}  // namespace kwel::mediaformats::testing
