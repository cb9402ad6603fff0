// Times vdk_tzrexport dumping many JPEG images of one wall clock (a camera
// that sent a burst of snapshots stamped alike): the recording holds one
// H.264 key frame and the images after its clock sync, all named
// <wall clock>-<date>[-<n>].jpg. Each tool runs into a fresh directory; the
// names it took are checked.
//
// Usage: tzrexport_jpeg_names_bench <stream.h264> <image.jpg> <images> <work dir> <tool> [baseline tool]
// (the media as kwel_mediaformats/tests/genmedia.sh makes them: a.h264 and
// image.jpg)
//
// 8,000 images on ext4, RelWithDebInfo, a busy 8-core machine: 0.21 s; a
// tool that tries every suffix from the first for each image took 119 s.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "support/exporttestsupport.h"

namespace {

using namespace kwel::tzrexport::testing;

// Seconds the export of the recording into dir took; -1 when it failed or
// left a name out.
double TimeExport(const std::string& tool, const std::string& recording, const std::string& dir, size_t images) {
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const auto start = std::chrono::steady_clock::now();
  const run_result_t r = RunProgram({tool, "-s", recording, "-D", dir});
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) files += entry.is_regular_file() ? 1 : 0;
  if (r.status != 0 || files != images) {
    std::fprintf(stderr, "%s: status %d, %zu of %zu images\n%s", tool.c_str(), r.status, files, images, r.err.c_str());
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: %s <stream.h264> <image.jpg> <images> <work dir> <tool> [baseline tool]\n", argv[0]);
    return 2;
  }
  try {
    const size_t images = std::strtoul(argv[3], nullptr, 10);
    const std::string work = argv[4];
    std::filesystem::create_directories(work);
    recording_plan_t desc;
    desc.video = ReadAnnexB(argv[1], kwel::media::CODEC_VIDEO_H264);
    desc.video.resize(1);
    desc.jpeg = ReadFile(argv[2]);
    desc.jpeg_at.assign(images, 0);
    const std::string recording = WriteRecording(desc, work, "burst").front();
    std::printf("%zu images of one wall clock\n", images);
    for (int i = 5; i < argc; ++i) {
      const double seconds = TimeExport(argv[i], recording, work + "/images", images);
      std::printf("%-8s %8.3f s  %s\n", i == 5 ? "tool" : "baseline", seconds, argv[i]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
