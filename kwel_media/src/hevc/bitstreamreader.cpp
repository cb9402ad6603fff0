/*
 * Reads an HEVC NAL unit from the most significant bit down, dropping emulation prevention bytes
 * as it goes. bytePos_ and bitIndex_ form the cursor, with 7 as the first bit of a byte. The value
 * readers all build on readBit, which throws at the end of the data.
 */
#include "kwel_media/hevcbitstreamreader.h"

#include <stdexcept>

namespace HEVC {

void BitstreamReader::advanceByte() {
  const uint64_t b = bytePos_;
  bytePos_ = b + 1;
  // In 00 00 03 the last byte is not payload, so leaving the second zero jumps over it.
  if (b >= 1 && b + 1 < size_ && data_[b - 1] == 0x00 && data_[b] == 0x00 && data_[b + 1] == 0x03) {
    bytePos_ = b + 2;
  }
}

uint32_t BitstreamReader::readBit() {
  if (bytePos_ >= size_) {
    throw std::runtime_error("BitstreamReader: not enough data");
  }
  const uint32_t bit = (data_[bytePos_] >> bitIndex_) & 1;
  if (bitIndex_ == 0) {
    bitIndex_ = 7;
    advanceByte();
  } else {
    --bitIndex_;
  }
  return bit;
}

uint32_t BitstreamReader::readBits(uint32_t n) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < n && i < 32; ++i) {
    value = (value << 1) | readBit();
  }
  return value;
}

uint32_t BitstreamReader::readUE() {
  uint32_t zeros = 0;
  while (readBit() == 0) {
    ++zeros;
  }
  // Bits 00101 give 2 zeros, prefix 3 and a remainder of 1, so 4. With 32 zeros the value would
  // not fit.
  if (zeros >= 32) {
    throw std::range_error("Golomb: size of value more then 32 bits");
  }
  const uint32_t prefix = static_cast<uint32_t>((1ULL << zeros) - 1);
  return prefix + readBits(zeros);
}

int32_t BitstreamReader::readSE() {
  const uint32_t k = readUE();
  // Odd codes are positive, even ones negative or zero: 3 gives 2 and 4 gives -2.
  if (k & 1) {
    return static_cast<int32_t>((k >> 1) + 1);
  }
  return -static_cast<int32_t>(k >> 1);
}

uint64_t BitstreamReader::bitsLeft() const {
  if (bytePos_ >= size_) {
    return 0;
  }
  return (size_ - bytePos_) * 8 - (7 - bitIndex_);
}

void BitstreamReader::skipBits(uint64_t n) {
  if (bytePos_ > 1 && bytePos_ < size_ && data_[bytePos_ - 2] == 0x00 && data_[bytePos_ - 1] == 0x00 &&
      data_[bytePos_] == 0x03) {
    ++bytePos_;
  }
  for (uint64_t i = 0; i < n / 8; ++i) {
    advanceByte();
  }
  const uint64_t r = n % 8;
  if (r > bitIndex_) {
    ++bytePos_;
    bitIndex_ = bitIndex_ + 8 - r;
  } else {
    bitIndex_ -= r;
  }
}

uint32_t BitstreamReader::peekBits(uint32_t n) {
  const uint64_t savedByte = bytePos_;
  const uint64_t savedBit = bitIndex_;
  uint32_t value = 0;
  // Looking ahead must leave the cursor unchanged, even when the data runs out.
  try {
    value = readBits(n);
  } catch (...) {
    bytePos_ = savedByte;
    bitIndex_ = savedBit;
    throw;
  }
  bytePos_ = savedByte;
  bitIndex_ = savedBit;
  return value;
}

uint64_t BitstreamReader::bitsToNextStartCode() const {
  // A start code must begin at or after the next whole byte.
  for (uint64_t i = bitIndex_ == 7 ? bytePos_ : bytePos_ + 1; i + 2 < size_; ++i) {
    if (data_[i] == 0 && data_[i + 1] == 0 && (data_[i + 2] == 1 || (i + 3 < size_ && data_[i + 2] == 0 && data_[i + 3] == 1))) {
      const uint64_t bits = (i - bytePos_) * 8;
      // Takes off the bits of the current byte that were already read.
      return bits - (7 - bitIndex_);
    }
  }
  return bitsLeft();
}

}  // namespace HEVC
