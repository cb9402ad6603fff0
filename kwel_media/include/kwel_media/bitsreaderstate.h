// MSB-first bit cursor over caller-owned bytes, used by the H.264 parameter
// set parser and the AAC configuration reader. It does not skip
// emulation-prevention bytes: callers strip them first. Every read returns a
// result code (0 on success) and leaves the cursor unchanged on failure.
#pragma once

#include <cstdint>

namespace kwel::media {

struct BitsReaderState {
  const uint8_t* data = nullptr;
  uint64_t size = 0;      // readable bits
  uint64_t position = 0;  // next bit; bit 0 is the MSB of data[0]

  BitsReaderState() = default;
  BitsReaderState(const uint8_t* bytes, uint64_t bits) : data(bytes), size(bits) {}

  uint64_t BitsLeft() const { return position < size ? size - position : 0; }

  // n bits (at most 8); the flag is 1 when any of them is set.
  int32_t ReadFlag(uint32_t n, uint8_t& value);
  int32_t ReadU8(uint32_t n, uint8_t& value);
  int32_t ReadU16(uint32_t n, uint16_t& value);
  int32_t ReadU32(uint32_t n, uint32_t& value);
  int32_t ReadUE(uint64_t& value);
  int32_t ReadSE(int64_t& value);

 private:
  int32_t ReadRaw(uint32_t n, uint32_t limit, uint64_t& value);
};

}  // namespace kwel::media
