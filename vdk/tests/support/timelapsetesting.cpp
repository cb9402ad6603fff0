/*
 * Makes the input of timelapse tests and checks their output. Frames from EncodeClip go into
 * WriteChunks, which can cut files only at key frames, so the clip's GOP and frames_per_chunk have
 * to agree. ExportAndDecode works at the other end, on a finished recording. The tools run as
 * child processes, and problems are reported as non-fatal gtest expectations, so the calling test
 * goes on with an empty or short result.
 */
#include "support/timelapsetesting.h"

#include <gtest/gtest.h>

#include "kwel_mediaformats/readerkwel.h"
#include "support/recordingplan.h"

namespace qv::vdk::timelapsetest {

namespace mt = kwel::mediaformats::testing;

Frames EncodeClip(const std::string& dir, const std::string& codec, int frames, int gop, int width, int height,
                  int fps) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  std::vector<std::string> args = {"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
                                   "testsrc2=size=" + size + ":rate=" + std::to_string(fps), "-frames:v",
                                   std::to_string(frames), "-pix_fmt", "yuv420p", "-g", std::to_string(gop)};
  std::string path;
  if (codec == "h264") {
    // The name holds only the size, and -y overwrites, so a second clip of the same codec and size
    // in dir replaces the first.
    path = dir + "/clip_" + size + ".h264";
    // An equal minimum and maximum key interval with scene-cut detection off puts key frames at
    // exact multiples of gop, which the chunk cuts rely on.
    args.insert(args.end(), {"-c:v", "libx264", "-bf", "0", "-preset", "ultrafast", "-keyint_min",
                             std::to_string(gop), "-sc_threshold", "0", "-f", "h264"});
  } else if (codec == "h265") {
    path = dir + "/clip_" + size + ".h265";
    args.insert(args.end(), {"-c:v", "libx265", "-preset", "ultrafast", "-x265-params",
                             "bframes=0:keyint=" + std::to_string(gop) + ":min-keyint=" + std::to_string(gop) +
                                 ":scenecut=0:log-level=error",
                             "-f", "hevc"});
  } else {
    path = dir + "/clip_" + size + ".obu";
    args.insert(args.end(), {"-c:v", "libaom-av1", "-cpu-used", "8", "-usage", "realtime", "-lag-in-frames", "0",
                             "-keyint_min", std::to_string(gop), "-f", "obu"});
  }
  args.push_back(path);
  const mt::run_result_t made = mt::RunProgram(args);
  EXPECT_EQ(made.status, 0) << made.err;
  if (made.status != 0) return {};
  if (codec == "av1") return mt::ReadObus(path);
  return mt::ReadAnnexB(path, codec == "h264" ? kwel::media::CODEC_VIDEO_H264 : kwel::media::CODEC_VIDEO_H265);
}

std::vector<std::string> WriteChunks(const Frames& frames, kwel::media::codec_type_t codec, uint32_t fps,
                                     int64_t start_ms, size_t frames_per_chunk, const std::string& dir,
                                     const std::string& name) {
  mt::recording_plan_t plan;
  plan.video_codec = codec;
  plan.video = frames;
  plan.fps = fps;
  plan.start_wall_ms = start_ms;
  // One partition per key frame: a chunk starts at every partition that
  // begins a new group of frames_per_chunk frames.
  size_t partition = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].key && i != 0) continue;
    // With 30 frames, a key frame every 10 and 20 frames per chunk, the key frames 0, 10 and 20
    // are partitions 0, 1 and 2; only 20 divides evenly, so new_file_at is {2}. Frame 0 needs no
    // entry, as it opens the first file anyway.
    if (i != 0 && i % frames_per_chunk == 0) plan.new_file_at.push_back(partition);
    ++partition;
  }
  return mt::WriteRecording(plan, dir, name);
}

std::vector<int64_t> ExportAndDecode(const std::string& file, const std::string& out_prefix) {
  std::vector<int64_t> times;
  const auto made = mt::RunProgram({TZREXPORT_TOOL, "-s", file, "-d", out_prefix});
  EXPECT_EQ(made.status, 0) << made.err << made.out;
  const std::string mp4 = out_prefix + "_0.mp4";
  // At this log level ffmpeg prints errors only, so an empty stderr means that it decoded the
  // export without complaint; the null muxer throws the pictures away.
  const auto decoded = mt::RunProgram({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", mp4, "-f", "null", "-"});
  EXPECT_EQ(decoded.status, 0) << mp4;
  EXPECT_EQ(decoded.err, "") << mp4;
  int32_t result = 0;
  auto reader = kwel::mediaformats::ReaderKWEL::Create(nullptr, file.c_str(), 1, 0, -1, result);
  EXPECT_TRUE(reader) << file;
  if (!reader) return times;
  while (auto* frame = reader->ReadFrame(result)) {
    EXPECT_NE(frame->clockSync, nullptr) << file;
    if (frame->clockSync == nullptr) return times;
    times.push_back(frame->clockSync->ToWallClock(frame->timestamps.dts, 1000));
  }
  // The loop also ends when ReadFrame fails, and only result tells that from the end of the file.
  EXPECT_EQ(result, 0) << file;
  const auto counted = mt::RunProgram({"/usr/bin/ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                                       "-show_entries", "stream=nb_read_frames", "-of", "csv=p=0", mp4});
  EXPECT_EQ(counted.out, std::to_string(times.size()) + "\n") << mp4;
  return times;
}

}  // namespace qv::vdk::timelapsetest
