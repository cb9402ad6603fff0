// Bit reader of the H.265 parser. It reads a NAL unit as it stands in the
// stream and steps over emulation-prevention bytes while reading, so no RBSP
// copy is made. Running out of data throws std::runtime_error and an
// over-long Exp-Golomb prefix std::range_error; HEVC::Parser catches both.
#pragma once

#include <cstdint>

namespace HEVC {

class BitstreamReader {
 public:
  BitstreamReader(const uint8_t* data, uint64_t size) : data_(data), size_(size) {}

  uint32_t readBit();
  // n from 0 to 32; the first bit read is the most significant.
  uint32_t readBits(uint32_t n);
  uint32_t readUE();
  int32_t readSE();
  uint64_t bitsLeft() const;
  void skipBits(uint64_t n);
  uint32_t peekBits(uint32_t n);
  uint64_t bitsToNextStartCode() const;

 private:
  // Moves to the next byte, stepping over an emulation-prevention byte.
  void advanceByte();

  const uint8_t* data_;
  uint64_t size_;
  uint64_t bytePos_ = 0;
  uint64_t bitIndex_ = 7;
};

}  // namespace HEVC
