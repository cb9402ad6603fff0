// Fuzz entry: the JPEG helpers of the snapshot code over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "kwel_media/jpegutils.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint32_t width = 0, height = 0;
  kwel::media::GetJpegDimensions(data, size, width, height);
  kwel::media::GetJpegLargestFrame(data, size, width, height);
  static const uint8_t kText[] = "{\"objects\":[],\"version\":1}";
  static const auto kSegment = kwel::media::BuildExifUserComment(sizeof kText - 1, kText);
  std::string out;
  kwel::media::InsertJpegSegment(data, size, kSegment, out);
  return 0;
}
