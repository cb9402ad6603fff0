// Fuzz entry: the H.265 codec info factory over length-prefixed NAL units,
// and the parser over the same bytes read as an Annex B stream.
#include <cstddef>
#include <cstdint>

#include "kwel_media/codecinfo.h"
#include "kwel_media/hevcparser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t error = 0;
  auto* info = kwel::media::codec_info_video_h265_t::GetInstance(data, size, 90000, error);
  if (info != nullptr) {
    info->ComputeISO14496();
  }
  kwel::media::codec_info_t::Destroy(info);
  HEVC::Parser parser;
  parser.process(data, size, 0);
  parser.processNALUnit(data, size, nullptr);
  return 0;
}
