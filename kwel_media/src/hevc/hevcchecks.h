// Bounds on values the H.265 parser reads from the stream. A value out of
// the codec's range, or a list longer than the data left, fails the unit
// through the exception that processNALUnit catches, like a truncated unit.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "kwel_media/hevcbitstreamreader.h"

namespace HEVC {

// A count read from the stream must stay within the codec's range; a corrupt
// one fails the unit like a truncated one instead of sizing a huge list.
inline void CheckRange(uint64_t value, uint64_t maximum, const char* name) {
  if (value > maximum) {
    throw std::out_of_range(std::string("Parser: value out of range: ") + name);
  }
}

// A list of count entries of at least minBits each cannot be longer than
// the data still to read.
inline void CheckFits(const BitstreamReader& br, uint64_t count, uint64_t minBits) {
  if (count > br.bitsLeft() / (minBits == 0 ? 1 : minBits)) {
    throw std::runtime_error("BitstreamReader: not enough data");
  }
}

// Ceil(Log2(n)), with Log2 of 0 counted as 0.
inline uint32_t CeilLog2(uint64_t n) {
  uint32_t bits = 0;
  while (bits < 64 && (uint64_t{1} << bits) < n) {
    ++bits;
  }
  return bits;
}

}  // namespace HEVC
