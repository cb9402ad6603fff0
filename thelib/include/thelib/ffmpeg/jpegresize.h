// In-process JPEG scaling for the snapshot resize operation: one decode, one
// bicubic scale to YUV 4:2:0 and one encode. Stateless and re-entrant, so
// several image-pool threads may call it at once.
#pragma once

#include <cstdint>
#include <string>

namespace ffmpeg {

// Largest accepted width or height, of the target and of the source.
constexpr uint32_t kMaxJpegSide = 8192;

// Replaces output with a JPEG of width x height made from the JPEG in data.
// quality 2..31 is a fixed quantiser, 32..100 the encoder's compression
// level. False, with output untouched, on any failure (logged once).
bool JpegResize(std::string& output, const uint8_t* data, uint32_t size, uint32_t width, uint32_t height,
                uint32_t quality);

}  // namespace ffmpeg
