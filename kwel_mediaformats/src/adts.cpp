/*
 * Recognises the ADTS header that may precede an AAC frame and measures or removes it.
 * StripAdtsHeader asks AdtsHeaderSize, which refuses a header starting with 0xFF that is not
 * MPEG-4 with layer 0 and leaves the length checks to AdtsFrameHeaderSize. A result of 0 means raw
 * data without a header, -1 a malformed header.
 */
#include "kwel_mediaformats/adts.h"

#include <algorithm>
#include <sstream>
#include <string>

#include "common/crypto.h"
#include "kwel_abstraction/errors.h"

namespace kwel::mediaformats {

namespace {

constexpr uint64_t kAdtsHeaderSize = 7;
constexpr uint64_t kAdtsCrcSize = 2;

void AddFrameInfo(const uint8_t* data, uint64_t size) {
  std::ostringstream pointer;
  pointer << static_cast<const void*>(data);
  kwel::errors::AddErrorInfo("pData", pointer.str());
  kwel::errors::AddErrorInfo("first10BytesOfData",
                             bytesToHex(data, static_cast<uint32_t>(std::min<uint64_t>(size, 10))));
}

// Syncword low nibble 0xF, MPEG-4 (version bit 0), layer 0.
bool IsMpeg4Sync(const uint8_t* data) { return (data[1] >> 3) == 0x1E && (data[1] & 0x06) == 0; }

// The 13-bit frame length of an ADTS header, header included.
uint64_t FrameLength(const uint8_t* data) {
  // The length straddles three bytes: for 0x80 0x2F 0xFF 0xFC it is 0x2F * 8 + 7 = 383.
  const uint32_t word = (uint32_t{data[3]} << 24) | (uint32_t{data[4]} << 16) | (uint32_t{data[5]} << 8) | data[6];
  return (word >> 13) & 0x1FFF;
}

}  // namespace

int AdtsHeaderSize(const uint8_t* data, uint64_t size) {
  if (size >= kAdtsHeaderSize && data[0] == 0xFF && !IsMpeg4Sync(data)) {
    return -1;
  }
  return AdtsFrameHeaderSize(data, size);
}

int AdtsFrameHeaderSize(const uint8_t* data, uint64_t size) {
  if (size < kAdtsHeaderSize || data[0] != 0xFF) {
    return 0;
  }
  if ((data[1] & 0xF0) != 0xF0) {
    return -1;
  }
  // Bit 0 set means that no CRC follows: 0xF1 gives 7 bytes, 0xF0 gives 9.
  const uint64_t header = (data[1] & 0x01) ? kAdtsHeaderSize : kAdtsHeaderSize + kAdtsCrcSize;
  // A header longer than the frame (a 7- or 8-byte frame announcing a CRC)
  // would leave a negative sample size.
  if (FrameLength(data) > size || header > size) {
    return -1;
  }
  return static_cast<int>(header);
}

// Data without a header comes back with pointer and *size unchanged. On failure *size also keeps
// its value, and the result is null.
const uint8_t* StripAdtsHeader(const uint8_t* data, uint64_t* size, int32_t* error) {
  *error = 0;
  const int header = AdtsHeaderSize(data, *size);
  if (header < 0) {
    *error = KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_INVALID_PARAMETERS);
    kwel::errors::AddErrorInfo("size", std::to_string(*size));
    if (IsMpeg4Sync(data)) {
      kwel::errors::AddErrorInfo("adtsSize", std::to_string(FrameLength(data)));
    }
    AddFrameInfo(data, *size);
    return nullptr;
  }
  *size -= static_cast<uint64_t>(header);
  return data + header;
}

}  // namespace kwel::mediaformats
