/*
 * Computes the reflected CRC-32 with polynomial 0xEDB88320, one table look-up per byte.
 */
#include "kwel_abstraction/crc32.h"

#include <array>

namespace kwel::abstraction {

namespace {

// Built at compile time, so first calls from several threads need no guard.
constexpr std::array<uint32_t, 256> MakeTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) value = (value & 1) != 0 ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    table[i] = value;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kTable = MakeTable();

}  // namespace

uint32_t crc32Update(uint32_t previous, const void* bytes, uint64_t length) {
  if (bytes == nullptr || length == 0) return previous;
  const auto* p = static_cast<const uint8_t*>(bytes);
  // The register is inverted on entry and again on return, so the two cancel between calls:
  // passing the result for "ab" as previous with "c" gives the CRC of "abc". A new sum starts from
  // 0.
  uint32_t reg = ~previous;
  for (uint64_t i = 0; i < length; ++i) reg = kTable[(reg ^ p[i]) & 0xFF] ^ (reg >> 8);
  return ~reg;
}

uint32_t crc32Update(const std::string& text) { return crc32Update(0, text.data(), text.size()); }

}  // namespace kwel::abstraction
