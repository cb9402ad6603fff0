#pragma once

// Removing the ADTS header in front of an AAC frame: MP4 samples carry raw
// AAC. Shared by the fragmented MP4 writer and the export tool's MP4 writer,
// and, in its readers' form, by the check of the records a chunk may bring
// into a container file.

#include <cstdint>

namespace kwel::mediaformats {

// A frame shorter than 7 bytes or not starting with 0xFF is raw AAC and comes
// back unchanged. An MPEG-4 ADTS frame loses its 7-byte header (9 with CRC):
// the result points past it and *size shrinks. A frame holding several ADTS
// frames is not split. A malformed header (another version or layer, a frame
// length beyond the size) gives null with *error set to
// MEDIAFORMATS_ERR_INVALID_PARAMETERS and the error information "size",
// "adtsSize" (length case), "pData" and "first10BytesOfData".
// The rule of StripAdtsHeader on its own: the header length (7 or 9) of an
// ADTS frame of `size` bytes, 0 for raw AAC, -1 for a malformed header.
// Reads at most the first 7 bytes.
int AdtsHeaderSize(const uint8_t* data, uint64_t size);

// What a reader needs of an ADTS frame to find its way through it: the
// 12-bit syncword and a frame length (and CRC) within the `size` bytes.
// Version and layer are read as they come, so an MPEG-2 frame passes. The
// same results as AdtsHeaderSize otherwise.
int AdtsFrameHeaderSize(const uint8_t* data, uint64_t size);

const uint8_t* StripAdtsHeader(const uint8_t* data, uint64_t* size, int32_t* error);

}  // namespace kwel::mediaformats
