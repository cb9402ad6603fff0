// Pieces of the timelapse tests: short clips encoded by ffmpeg at test time
// as the recorder stores their frames, and the chunk files a stream
// receiver would write from them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/mediastreams.h"

namespace qv::vdk::timelapsetest {

using Frames = std::vector<kwel::mediaformats::testing::es_frame_t>;

// A testsrc2 clip encoded by ffmpeg ("h264", "h265" or "av1"), without
// B-frames and with a key frame every gop frames; H.264 and H.265 frames
// as 4-byte length-prefixed NAL units, AV1 as temporal units. The
// elementary stream is kept in dir. Empty (with a test failure) when
// ffmpeg fails.
Frames EncodeClip(const std::string& dir, const std::string& codec, int frames, int gop, int width = 320,
                  int height = 240, int fps = 25);

// Chunk files of a recording of the frames at fps starting at the wall
// clock start_ms, each holding frames_per_chunk frames (a multiple of the
// GOP, so that every chunk starts with a key frame); dir/<name>_<n>.tzr.
std::vector<std::string> WriteChunks(const Frames& frames, kwel::media::codec_type_t codec, uint32_t fps,
                                     int64_t start_ms, size_t frames_per_chunk, const std::string& dir,
                                     const std::string& name);

// Checks a recorded timelapse file the way a user would see it: the export
// tool turns it into out_prefix + "_0.mp4", which ffmpeg decodes without a
// word and ffprobe counts every frame of (test failures otherwise). Gives
// the wall-clock times (ms) of the file's frames, in order.
std::vector<int64_t> ExportAndDecode(const std::string& file, const std::string& out_prefix);

}  // namespace qv::vdk::timelapsetest
