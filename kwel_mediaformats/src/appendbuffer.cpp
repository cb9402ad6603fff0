/*
 * Appends raw bytes and big-endian integers to a DataSource, repeating PutBuffer until everything
 * is taken. The integer functions go through AppendBufferBlocking and pass on its result: 0 or an
 * error code.
 */
#include "kwel_mediaformats/appendbuffer.h"

#include "kwel_abstraction/datasource.h"
#include "kwel_abstraction/errors.h"

namespace kwel::mediaformats {

// Null or empty input counts as success. After a failure, the bytes already appended are not taken
// back.
int32_t AppendBufferBlocking(kwel::abstraction::DataSource* destination, const void* data, uint64_t size) {
  if (data == nullptr || size == 0) {
    return 0;
  }
  const auto* p = static_cast<const uint8_t*>(data);
  uint64_t done = 0;
  while (done < size) {
    const int64_t n = destination->PutBuffer(p + done, size - done);
    if (n < 0) {
      return static_cast<int32_t>(n);
    }
    // A destination that takes nothing would keep this loop spinning.
    if (n == 0) {
      return KWEL_MAKE_ERROR(kwel::errors::MEDIAFORMATS_ERR_DATA_SOURCE_IO);
    }
    done += static_cast<uint64_t>(n);
  }
  return 0;
}

int32_t AppendUInt32(kwel::abstraction::DataSource* destination, uint32_t value) {
  // The most significant byte goes first: 0x01020304 becomes 01 02 03 04.
  const uint8_t b[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  return AppendBufferBlocking(destination, b, sizeof(b));
}

int32_t AppendUInt16(kwel::abstraction::DataSource* destination, uint16_t value) {
  const uint8_t b[2] = {uint8_t(value >> 8), uint8_t(value)};
  return AppendBufferBlocking(destination, b, sizeof(b));
}

}  // namespace kwel::mediaformats
