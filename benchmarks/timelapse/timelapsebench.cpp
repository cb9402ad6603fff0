// Drives the recorder's timelapse transcoder as the transcoding thread
// does: a recording cut into 2-second chunk files, each chunk a rotating
// segment fed with the step -4900, one H.264 output 640 wide, the
// transcoding service at the given URI (the FFmpeg test peer as its own
// process in the benchmark script). Prints the wall and CPU time of this
// process, the per-segment times (p50, p95) and the frame counts, and
// writes the key frames the output took, in order, as an Annex B stream, so
// that ffmpeg can do the same work on exactly those frames.
//
// Usage: timelapse_bench <stream.h264> <transcoder uri> <work dir> <fed.h264> <bitrate> <gop>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "kwel_abstraction/log.h"
#include "support/mediastreams.h"
#include "support/recordingplan.h"
#include "transcoder/transcoder.h"
#include "vdk/segment.h"

namespace {

namespace mt = kwel::mediaformats::testing;
using qv::vdk::Transcoder;

constexpr int64_t kStart = 1765850000000;
constexpr uint32_t kFps = 25;

// Remembers the source times the output wanted.
class BenchTranscoder : public Transcoder {
 public:
  bool ShouldTranscode(const void* userData, const kwel::media::dts_cts_t* ts, bool force) override {
    const bool wanted = Transcoder::ShouldTranscode(userData, ts, force);
    if (wanted) taken.push_back(ts->dts.value);
    return wanted;
  }
  std::vector<int64_t> taken;
};

double CpuMillis() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// 4-byte length-prefixed NAL units to Annex B with 4-byte start codes.
void AppendAnnexB(const std::vector<uint8_t>& frame, std::vector<uint8_t>& out) {
  for (size_t at = 0; at + 4 <= frame.size();) {
    const size_t length = (size_t{frame[at]} << 24) | (size_t{frame[at + 1]} << 16) | (size_t{frame[at + 2]} << 8) |
                          frame[at + 3];
    at += 4;
    if (length > frame.size() - at) break;
    out.insert(out.end(), {0, 0, 0, 1});
    out.insert(out.end(), frame.begin() + static_cast<long>(at), frame.begin() + static_cast<long>(at + length));
    at += length;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7) {
    std::fprintf(stderr, "usage: %s <stream.h264> <transcoder uri> <work dir> <fed.h264> <bitrate> <gop>\n", argv[0]);
    return 2;
  }
  const std::string uri = argv[2], work = argv[3], fed_path = argv[4];
  const auto frames = mt::ReadAnnexB(argv[1], kwel::media::CODEC_VIDEO_H264);
  if (frames.empty()) return 1;
  // Chunks of two key-frame partitions, as a 2-second chunk with one key
  // frame per second holds.
  mt::recording_plan_t plan;
  plan.video = frames;
  plan.fps = kFps;
  plan.start_wall_ms = kStart;
  size_t partition = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    if (!frames[i].key && i != 0) continue;
    if (partition != 0 && partition % 2 == 0) plan.new_file_at.push_back(partition);
    ++partition;
  }
  const auto chunks = mt::WriteRecording(plan, work, "chunk");

  uint64_t encoded = 0, gops = 0;
  qv::vdk::TranscoderOpenParams params;
  params.uri = uri;
  params.codecType = kwel::media::CODEC_VIDEO_H264;
  params.codecName = "h264";
  params.clientType = 1;
  params.clientName = "bench";
  qv::vdk::stream_params_t stream;
  stream.dest_channel = qv::StreamChannel::LQ;
  stream.settings.encoder.codecName = "h264";
  stream.settings.encoder.bitrate = static_cast<uint32_t>(std::atoi(argv[5]));
  stream.settings.encoder.gopSize = static_cast<uint8_t>(std::atoi(argv[6]));
  stream.settings.encoder.profile = "main";
  stream.settings.encoder.preset = "fast";
  stream.settings.rescaler.targetResolution.w = 640;
  stream.settings.rescaler.algorithm = 4;  // bicubic
  stream.on_frames_available = [&](uint64_t, uint64_t, std::shared_ptr<qv::vdk::gops_transcoded> g) {
    for (const auto& chunk : g->gops) encoded += chunk->frames_count_;
  };
  stream.on_gops_available = [&](uint64_t, uint64_t, bool flush, std::shared_ptr<qv::vdk::gops_transcoded> g) {
    for (const auto& chunk : g->gops) gops += chunk->complete_gop_ || flush;
  };
  params.streams.push_back(stream);

  std::vector<double> per_segment;
  const double cpu0 = CpuMillis();
  const auto t0 = std::chrono::steady_clock::now();
  BenchTranscoder transcoder;
  if (transcoder.Init(params, "bench") != 0) {
    std::fprintf(stderr, "Init failed\n");
    return 1;
  }
  for (size_t i = 0; i < chunks.size(); ++i) {
    qv::StreamInfo info("bench", qv::StreamChannel::HQ, qv::StreamType::ROTATING, "bench", "AABBCCDDEEFF");
    const int64_t start = kStart + 2000 * static_cast<int64_t>(i);
    // The segment deletes its chunk file when released.
    auto segment = std::make_shared<qv::vdk::Segment>(info, chunks[i], i, start, start + 1960, 0, 0, 1, nullptr, 1);
    qv::vdk::TranscoderFeedParams feed;
    feed.start = start;
    feed.end = start + 1960;
    feed.step = -4900;
    const auto s0 = std::chrono::steady_clock::now();
    const uint32_t rc = transcoder.Transcode(segment, feed);
    per_segment.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0).count());
    if (rc != 0) {
      std::fprintf(stderr, "segment %zu failed: %u\n", i, rc);
      return 1;
    }
  }
  transcoder.Close();
  const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = CpuMillis() - cpu0;

  std::vector<uint8_t> fed;
  for (const int64_t t : transcoder.taken) {
    const auto index = static_cast<size_t>((t - kStart) * kFps / 1000);
    if (index < frames.size()) AppendAnnexB(frames[index].data, fed);
  }
  mt::WriteFile(fed_path, fed);
  std::sort(per_segment.begin(), per_segment.end());
  const auto pct = [&](double p) { return per_segment[static_cast<size_t>(p * (per_segment.size() - 1) + 0.5)]; };
  std::printf("segments=%zu frames_fed=%zu frames_encoded=%llu gops=%llu wall_ms=%.0f cpu_ms=%.0f p50_ms=%.2f "
              "p95_ms=%.2f\n",
              chunks.size(), transcoder.taken.size(), static_cast<unsigned long long>(encoded),
              static_cast<unsigned long long>(gops), wall, cpu, pct(0.5), pct(0.95));
  return 0;
}
