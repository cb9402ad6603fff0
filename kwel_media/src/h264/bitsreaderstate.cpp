/*
 * Reads fixed-width and Exp-Golomb numbers from a byte array, most significant bit first,
 * advancing one shared bit position. The fixed-width readers go through ReadRaw, and ReadSE maps
 * the result of ReadUE. A failed read leaves both the position and the caller's value as they
 * were.
 */
#include "kwel_media/bitsreaderstate.h"

#include "kwel_abstraction/errors.h"

namespace kwel::media {

using namespace kwel::errors;

int32_t BitsReaderState::ReadRaw(uint32_t n, uint32_t limit, uint64_t& value) {
  if (n > limit) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
  }
  if (BitsLeft() < n) {
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i < n; ++i) {
    // Bit position 10 is in byte 1 and is shifted down by 5.
    const uint64_t bit = (data[position >> 3] >> (7 - (position & 7))) & 1;
    v = (v << 1) | bit;
    ++position;
  }
  value = v;
  return 0;
}

int32_t BitsReaderState::ReadFlag(uint32_t n, uint8_t& value) {
  uint64_t v = 0;
  const int32_t rc = ReadRaw(n, 8, v);
  if (rc == 0) {
    // Several bits collapse into one flag: any set bit among the n gives 1.
    value = v != 0 ? 1 : 0;
  }
  return rc;
}

int32_t BitsReaderState::ReadU8(uint32_t n, uint8_t& value) {
  uint64_t v = 0;
  const int32_t rc = ReadRaw(n, 8, v);
  if (rc == 0) {
    value = static_cast<uint8_t>(v);
  }
  return rc;
}

int32_t BitsReaderState::ReadU16(uint32_t n, uint16_t& value) {
  uint64_t v = 0;
  const int32_t rc = ReadRaw(n, 16, v);
  if (rc == 0) {
    value = static_cast<uint16_t>(v);
  }
  return rc;
}

int32_t BitsReaderState::ReadU32(uint32_t n, uint32_t& value) {
  uint64_t v = 0;
  const int32_t rc = ReadRaw(n, 32, v);
  if (rc == 0) {
    value = static_cast<uint32_t>(v);
  }
  return rc;
}

int32_t BitsReaderState::ReadUE(uint64_t& value) {
  const uint64_t start = position;
  uint32_t zeros = 0;
  for (;;) {
    if (BitsLeft() == 0) {
      position = start;
      return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
    }
    if ((data[position >> 3] >> (7 - (position & 7))) & 1) {
      break;
    }
    ++position;
    // 63 leading zeros is the limit, since the number then takes 64 bits and just fits.
    if (++zeros == 64) {
      position = start;
      return KWEL_MAKE_ERROR(ABSTRACTION_ERR_INVALID_PARAMETERS);
    }
  }
  // The k + 1 bits from the 1 bit on, read as one number (at most 64 bits).
  if (BitsLeft() < zeros + 1ULL) {
    position = start;
    return KWEL_MAKE_ERROR(ABSTRACTION_ERR_RANGE_NOT_AVAILABLE);
  }
  uint64_t v = 0;
  for (uint32_t i = 0; i <= zeros; ++i) {
    v = (v << 1) | ((data[position >> 3] >> (7 - (position & 7))) & 1);
    ++position;
  }
  // v starts with a 1 bit, so the subtraction cannot wrap. The bits 00101 have two zeros, then 101
  // = 5, giving 4.
  value = v - 1;
  return 0;
}

int32_t BitsReaderState::ReadSE(int64_t& value) {
  uint64_t k = 0;
  const int32_t rc = ReadUE(k);
  if (rc != 0) {
    return rc;
  }
  // Odd codes are positive and even ones zero or negative: 1, 2, 3, 4 become 1, -1, 2, -2.
  if (k & 1) {
    value = static_cast<int64_t>((k >> 1) + 1);
  } else {
    value = -static_cast<int64_t>(k >> 1);
  }
  return 0;
}

}  // namespace kwel::media
