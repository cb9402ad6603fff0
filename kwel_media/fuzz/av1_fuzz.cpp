// Fuzz entry: the AV1 codec info factory, a State fed the input twice (so
// the reference slots of the first pass meet the second), and StripAV1.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kwel_media/av1obu.h"
#include "kwel_media/codecinfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int32_t error = 0;
  kwel::media::codec_info_t::Destroy(kwel::media::codec_info_video_av1_t::GetInstance(data, size, 90000, error));
  qv::media::av1::State state;
  for (int pass = 0; pass < 2; ++pass) {
    state.frameHeader = {};
    state.frameHeaderSeen = 0;
    state.Parse(data, size);
  }
  std::vector<uint8_t> out;
  qv::media::av1::StripAV1(data, size, out);
  return 0;
}
