// Turns an Annex B or AV1 OBU video stream (and optionally an ADTS audio
// stream) into a TZR recording with the container writer, one partition per
// key frame.
// Usage: tzrexport_mktzr <h264|h265|av1> <video> <audio or -> <fps> <out dir> <name>
// Prints the path of every file written.

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "support/exporttestsupport.h"

int main(int argc, char** argv) {
  using namespace kwel::tzrexport::testing;
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <h264|h265|av1> <video> <audio or -> <fps> <out dir> <name>\n", argv[0]);
    return 2;
  }
  try {
    recording_plan_t desc;
    const std::string codec = argv[1];
    desc.video_codec = codec == "h265"  ? kwel::media::CODEC_VIDEO_H265
                       : codec == "av1" ? kwel::media::CODEC_VIDEO_AV1
                                        : kwel::media::CODEC_VIDEO_H264;
    desc.video = ReadVideo(argv[2], desc.video_codec);
    if (std::string(argv[3]) != "-") desc.audio = ReadAdts(argv[3]);
    desc.fps = static_cast<uint32_t>(std::atoi(argv[4]));
    for (const auto& path : WriteRecording(desc, argv[5], argv[6])) std::printf("%s\n", path.c_str());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
