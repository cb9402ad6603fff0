#pragma once

// Appending to a growable in-memory DataSource, which may take fewer bytes
// per PutBuffer call than offered: these helpers loop until every byte is in.
// Used by the MP4 box builders of both MP4 writers.

#include <cstdint>

namespace kwel::abstraction {
class DataSource;
}

namespace kwel::mediaformats {

// Appends all size bytes; a null or empty source appends nothing and
// succeeds. 0, the first negative result of PutBuffer, or
// MEDIAFORMATS_ERR_DATA_SOURCE_IO when the destination stops taking bytes.
int32_t AppendBufferBlocking(kwel::abstraction::DataSource* destination, const void* data, uint64_t size);
// The value big-endian.
int32_t AppendUInt32(kwel::abstraction::DataSource* destination, uint32_t value);
int32_t AppendUInt16(kwel::abstraction::DataSource* destination, uint16_t value);

}  // namespace kwel::mediaformats
