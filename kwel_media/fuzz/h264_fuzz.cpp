// Fuzz entry: the H.264 codec info factory over length-prefixed NAL units,
// and the SPS and PPS parsers over one unit.
#include <cstddef>
#include <cstdint>

#include "kwel_media/codecinfo.h"
#include "kwel_media/h264parametersets.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t error = 0;
  kwel::media::codec_info_t::Destroy(kwel::media::codec_info_video_h264_t::GetInstance(data, size, 90000, error));
  kwel::media::h264_sps_t sps;
  kwel::media::ParseSPS(data, size, sps);
  kwel::media::h264_pps_t pps;
  kwel::media::ParsePPS(data, size, pps);
  return 0;
}
