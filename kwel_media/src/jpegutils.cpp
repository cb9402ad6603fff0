#include "kwel_media/jpegutils.h"

namespace kwel::media {

namespace {

uint32_t BigEndian16(const uint8_t* p) { return (static_cast<uint32_t>(p[0]) << 8) | p[1]; }

// Start-of-frame markers; C4 (huffman tables), C8 (reserved) and CC
// (arithmetic conditioning) share the range but carry no frame header.
bool IsStartOfFrame(uint8_t marker) {
  return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

}  // namespace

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

}  // namespace kwel::media
