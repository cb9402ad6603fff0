#include "kwel_media/jpegutils.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

namespace kwel::media {

namespace {

uint32_t BigEndian16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Start-of-frame markers; C4 (huffman tables), C8 (reserved) and CC
// (arithmetic conditioning) share the range but carry no frame header.
bool IsStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// JPEG-LS frame header: the same layout as the others, and a coding the
// decoders of this system take.
constexpr uint8_t kSof55 = 0xF7;
// Define-number-of-lines: the picture height when the frame header gives 0.
constexpr uint8_t kDnl = 0xDC;
constexpr uint8_t kSos = 0xDA;
constexpr uint8_t kEoi = 0xD9;

// Markers without a length: TEM, the restart markers and SOI.
bool IsStandalone(uint8_t marker) { return marker == 0x01 || (marker >= 0xD0 && marker <= 0xD8); }

// The end of the entropy-coded data that starts at i: the first 0xFF that
// is neither a stuffed byte, a restart marker nor fill before a marker.
size_t SkipEntropyCoded(const uint8_t* data, size_t size, size_t i) {
  while (i < size) {
    const void* ff = std::memchr(data + i, 0xFF, size - i);
    if (ff == nullptr) return size;
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - data);
    if (i + 1 >= size) return size;
    const uint8_t next = data[i + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      i += 2;
    } else if (next == 0xFF) {
      ++i;
    } else {
      return i;
    }
  }
  return size;
}

void PutLittle16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

void PutLittle32(std::vector<uint8_t>& out, uint32_t v) {
  PutLittle16(out, v & 0xFFFF);
  PutLittle16(out, v >> 16);
}

// EXIF header, TIFF header, IFD0 with the Exif IFD pointer and the Exif IFD
// with the UserComment entry: everything of the segment after its length
// field up to the character-code prefix.
constexpr size_t kExifOverhead = 60;

void AppendJsonString(std::string& out, const std::string& bytes) {
  static const char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char ch : bytes) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == '"') {
      out += "\\\"";
    } else if (b == '\\') {
      out += "\\\\";
    } else if (b < 0x20) {
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else {
      out += ch;  // 0x7F and above are copied as they are
    }
  }
  out += '"';
}

// Two decimals at most, trailing zero dropped: 1.0, 0.5, 0.05, 0.87. The
// product stays in float, the detector's own precision, so a decimal half
// such as 0.145 rounds up as written.
void AppendConfidence(std::string& out, float confidence) {
  float c = confidence;
  if (!(c > 0)) {  // NaN, negative values and minus infinity
    c = 0;
  } else if (c > 1) {
    c = 1;
  }
  const auto hundredths = static_cast<int>(std::round(c * 100.0f));
  out += std::to_string(hundredths / 100);
  out += '.';
  const int fraction = hundredths % 100;
  if (fraction == 0) {
    out += '0';
    return;
  }
  out += static_cast<char>('0' + fraction / 10);
  if (fraction % 10 != 0) {
    out += static_cast<char>('0' + fraction % 10);
  }
}

}  // namespace

bounding_box_t ScaleBoundingBox(const bounding_box_t& box, const reference_frame_t& frame, int32_t targetWidth,
                                int32_t targetHeight) {
  if (box.width <= 0 || box.height <= 0 || frame.width <= 0 || frame.height <= 0 || targetWidth <= 0 ||
      targetHeight <= 0) {
    return {};
  }
  const double sx = static_cast<double>(targetWidth) / frame.width;
  const double sy = static_cast<double>(targetHeight) / frame.height;
  // In double throughout: x + width - x0 can leave the int32 range.
  const double x = box.x, y = box.y, x0 = frame.x0, y0 = frame.y0;
  const double left = std::clamp((x - x0) * sx, 0.0, static_cast<double>(targetWidth));
  const double top = std::clamp((y - y0) * sy, 0.0, static_cast<double>(targetHeight));
  const double right = std::clamp((x + box.width - x0) * sx, 0.0, static_cast<double>(targetWidth));
  const double bottom = std::clamp((y + box.height - y0) * sy, 0.0, static_cast<double>(targetHeight));
  bounding_box_t out;
  out.x = static_cast<int32_t>(std::round(left));
  out.y = static_cast<int32_t>(std::round(top));
  out.width = static_cast<int32_t>(std::round(right - left));
  out.height = static_cast<int32_t>(std::round(bottom - top));
  if (out.width <= 0 || out.height <= 0) {
    return {};
  }
  return out;
}

std::string DetectionsToJson(const std::vector<detection_t>& detections) {
  if (detections.empty()) {
    return {};
  }
  std::string out = "{\"objects\":[";
  for (size_t i = 0; i < detections.size(); ++i) {
    const detection_t& d = detections[i];
    if (i > 0) {
      out += ',';
    }
    out += "{\"bbox\":{\"height\":" + std::to_string(d.height) + ",\"width\":" + std::to_string(d.width) +
           ",\"x\":" + std::to_string(d.x) + ",\"y\":" + std::to_string(d.y) + "},\"class\":";
    AppendJsonString(out, d.className);
    out += ",\"confidence\":";
    AppendConfidence(out, d.confidence);
    out += '}';
  }
  out += "],\"version\":1}";
  return out;
}

std::vector<uint8_t> BuildExifUserComment(size_t length, const uint8_t* text) {
  if (length > 0xFFFF - kExifOverhead || (length > 0 && text == nullptr)) {
    return {};
  }
  std::vector<uint8_t> out;
  out.reserve(62 + length);
  const auto segmentLength = static_cast<uint32_t>(length + kExifOverhead);
  out.insert(out.end(), {0xFF, 0xE1});
  out.push_back(static_cast<uint8_t>(segmentLength >> 8));
  out.push_back(static_cast<uint8_t>(segmentLength));
  out.insert(out.end(), {'E', 'x', 'i', 'f', 0, 0});
  // TIFF part, little-endian; its offsets count from the byte order mark.
  out.insert(out.end(), {'I', 'I'});
  PutLittle16(out, 42);
  PutLittle32(out, 8);       // IFD0
  PutLittle16(out, 1);       // one entry
  PutLittle16(out, 0x8769);  // ExifIFDPointer
  PutLittle16(out, 4);       // LONG
  PutLittle32(out, 1);
  PutLittle32(out, 26);      // the Exif IFD follows IFD0
  PutLittle32(out, 0);       // no next IFD
  PutLittle16(out, 1);       // one entry
  PutLittle16(out, 0x9286);  // UserComment
  PutLittle16(out, 7);       // UNDEFINED
  PutLittle32(out, static_cast<uint32_t>(length + 8));
  PutLittle32(out, 44);      // value right after this IFD
  PutLittle32(out, 0);       // no next IFD
  out.insert(out.end(), {'A', 'S', 'C', 'I', 'I', 0, 0, 0});
  if (length > 0) {
    out.insert(out.end(), text, text + length);
  }
  return out;
}

bool InsertJpegSegment(const uint8_t* jpeg, size_t size, const std::vector<uint8_t>& segment, std::string& out) {
  if (jpeg == nullptr || size < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8 || segment.empty()) {
    return false;
  }
  std::string result;
  result.reserve(size + segment.size());
  result.append(reinterpret_cast<const char*>(jpeg), 2);
  result.append(reinterpret_cast<const char*>(segment.data()), segment.size());
  result.append(reinterpret_cast<const char*>(jpeg) + 2, size - 2);
  out = std::move(result);
  return true;
}

bool GetJpegDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  width = 0;
  height = 0;
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  size_t i = 2;
  while (i + 3 < size && data[i] == 0xFF) {
    while (i < size && data[i] == 0xFF) ++i;
    if (i >= size) return false;
    const uint8_t marker = data[i++];
    if (marker == 0xD9 || marker == 0xDA || i + 1 >= size) return false;
    const size_t length = BigEndian16(data + i);
    if (length <= 1 || i + length > size) return false;
    if (IsStartOfFrame(marker)) {
      if (length <= 6 || i + 7 >= size) return false;
      height = BigEndian16(data + i + 3);
      width = BigEndian16(data + i + 5);
      return true;
    }
    i += length;
  }
  return false;
}

// A decoder takes every frame header it meets, not only the first: a header
// of a coding it skips can stand before the one it decodes, and a second
// image can follow the first. So the walk goes over the whole stream as a
// decoder's marker search does: segments by their length (markers inside
// APP segments, such as an EXIF thumbnail's, are not the stream's), frame
// and scan headers by their own size (a longer length can hide a header the
// decoder finds), the scan data up to the next marker, and bytes where a
// marker belongs, or of a segment that runs past the end, up to the next
// one. An end-of-image after a scan of a coding the decoders make (Huffman
// DCT, lossless, JPEG-LS) ends the image; after it only a marker goes on,
// other bytes are a trailer that no decoder reads. An earlier end-of-image
// is passed over, as decoders do.
bool GetJpegLargestFrame(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height) {
  width = 0;
  height = 0;
  if (data == nullptr || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
  bool found = false;
  bool decodable = false;  // this image has a frame header decoders make
  bool scanned = false;    // and a scan after it
  bool ended = false;
  size_t i = 2;
  while (i < size) {
    if (data[i] != 0xFF) {
      if (ended) break;
      ++i;
      continue;
    }
    while (i < size && data[i] == 0xFF) ++i;
    if (i >= size) break;
    const uint8_t marker = data[i++];
    if (marker == 0x00) continue;  // a stuffed byte out of place
    if (marker == kEoi) {
      ended = decodable && scanned;
      if (ended) decodable = scanned = false;
      continue;
    }
    ended = false;
    if (IsStandalone(marker)) continue;
    if (i + 2 > size) break;
    const size_t length = BigEndian16(data + i);
    if (length < 2 || i + length > size) continue;
    if (IsStartOfFrame(marker) || marker == kSof55) {
      if (length < 8) continue;
      height = std::max(height, BigEndian16(data + i + 3));
      width = std::max(width, BigEndian16(data + i + 5));
      found = true;
      if (marker <= 0xC3 || marker == kSof55) decodable = true;
      i += std::min(length, 8 + 3 * size_t{data[i + 7]});
      continue;
    }
    if (marker == kSos) {
      if (length < 3) continue;
      scanned = scanned || decodable;
      i = SkipEntropyCoded(data, size, i + std::min(length, 6 + 2 * size_t{data[i + 2]}));
      continue;
    }
    if (marker == kDnl && length >= 4) height = std::max(height, BigEndian16(data + i + 2));
    i += length;
  }
  return found;
}

}  // namespace kwel::media
