// Stateless helpers on JPEG bytes used by the snapshot code (detections
// embedded as an EXIF comment) and the image record of the service library.
// They run on the caller's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kwel::media {

// A rectangle in pixels; x and y are the top-left corner.
struct bounding_box_t {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const bounding_box_t&) const = default;
};

// The rectangle, in the coordinates of a box, that maps onto the whole
// target image.
struct reference_frame_t {
  int32_t x0 = 0;
  int32_t y0 = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// One detected object, its box already mapped onto the output image.
struct detection_t {
  std::string className;  // bytes as the detector named them
  float confidence = 0;   // nominally 0 to 1
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// Maps a box from the detector's frame onto a target image, cut at the image
// border; the empty box (all 0) when nothing of it remains.
bounding_box_t ScaleBoundingBox(const bounding_box_t& box, const reference_frame_t& frame, int32_t targetWidth,
                                int32_t targetHeight);

// One compact JSON object with the detections in list order; empty for an
// empty list.
std::string DetectionsToJson(const std::vector<detection_t>& detections);

// A complete APP1 segment holding the text as the EXIF UserComment; empty
// when the text does not fit a segment (more than 65475 bytes).
std::vector<uint8_t> BuildExifUserComment(size_t length, const uint8_t* text);

// out = start-of-image, the segment, then the rest of the JPEG. False, with
// out untouched, when the bytes do not start a JPEG or the segment is empty.
bool InsertJpegSegment(const uint8_t* jpeg, size_t size, const std::vector<uint8_t>& segment, std::string& out);

// Picture size from the first start-of-frame segment before the scan data.
// Both outs are 0 and the result false when the bytes are no JPEG or end
// before such a segment.
bool GetJpegDimensions(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

// The largest width and the largest height over every frame header of the
// stream (each image of several in a row, headers of codings a decoder
// skips, a height given by a DNL segment), for caps on what a decoder would
// allocate. Headers inside APP segments (EXIF thumbnails) are not counted.
// False, both outs 0, when the bytes are no JPEG or hold no frame header.
bool GetJpegLargestFrame(const uint8_t* data, size_t size, uint32_t& width, uint32_t& height);

}  // namespace kwel::media
