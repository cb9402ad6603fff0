// Stateless helpers on JPEG bytes used by the snapshot code and the image
// record of the service library. They run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kwel::media {

// Picture size from the first start-of-frame segment before the scan data.
// Both outs are 0 and the result false when the bytes are no JPEG or end
// before such a segment.
bool GetJpegDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

}  // namespace kwel::media
